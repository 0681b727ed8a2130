#pragma once
// Mailbox secrets in the credential store: one entry per account (service
// "tech.tessary.quorvane.email", user name the account id) whose text is the JSON form of
// EmailSecret: {"kind":"imap","username":…,"password":…,"host":…} or
// {"kind":"graph","refresh_token":…,"access_token":…,"expires_at":…}, compact, kind first.
#include "email/secret.hpp"
#include "platform/credentials.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::email {

inline constexpr std::string_view kEmailCredentialService = "tech.tessary.quorvane.email";
inline constexpr std::string_view kSecretMissing = "mailbox secret is missing";

// The stored form. Fails only on text that is not valid UTF-8 (the JSON writer's message).
std::expected<std::string, std::string> serialize_email_secret(const EmailSecret& secret);

// The strict reader: exactly one JSON value (white space around it only), the object form
// with `kind` anywhere and unknown keys ignored, or the array form [tag, f1, f2, f3]. A key
// given twice, a field of the wrong type, an `expires_at` that is not an integer in the
// signed 64-bit range, or a value nested deeper than 128 levels is refused.
std::expected<EmailSecret, std::string> deserialize_email_secret(std::string_view text);

// None when the account has no entry. Errors: "failed to open secure storage: …",
// "failed to read mailbox secret: …", or the reader's message.
std::expected<std::optional<EmailSecret>, std::string> load_mailbox_secret(platform::CredentialStore& store,
                                                                          std::string_view account_id);
// Creates or replaces the entry. Errors: "failed to open secure storage: …",
// "failed to save mailbox secret: …" (a text over the store's limit among them).
std::expected<void, std::string> store_mailbox_secret(platform::CredentialStore& store, std::string_view account_id,
                                                      const EmailSecret& secret);
// A missing entry is no error. Errors: "failed to open secure storage: …",
// "failed to delete mailbox secret: …".
std::expected<void, std::string> delete_mailbox_secret(platform::CredentialStore& store, std::string_view account_id);

// Whether the account's entry holds a secret, without reading it as one; Locked when the
// keyring stayed locked, which says nothing either way. Errors as load_mailbox_secret's.
enum class SecretPresence { Present, Absent, Locked };
std::expected<SecretPresence, std::string> mailbox_secret_presence(std::string_view account_id);

// The same on the process's credential store.
std::expected<std::optional<EmailSecret>, std::string> load_mailbox_secret(std::string_view account_id);
std::expected<void, std::string> store_mailbox_secret(std::string_view account_id, const EmailSecret& secret);
std::expected<void, std::string> delete_mailbox_secret(std::string_view account_id);

}  // namespace quorvane::email
