#pragma once
// The lawyer's portal log-in and the one portal preference, kept in the credential store
// (service "tech.tessary.quorvane.citius", entries "credentials" and "preferences") and
// nowhere else. Nothing is cached: every caller reads the entry afresh.
#include "citius/error.hpp"
#include "platform/credentials.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::citius {

inline constexpr std::string_view CITIUS_CREDENTIAL_SERVICE = "tech.tessary.quorvane.citius";

struct CitiusCredentials {
  std::string username;  // exactly as given, untrimmed
  std::string password;
};

struct CitiusPreferences {
  bool fetch_unread = false;  // stored as `fetchUnread`
};

// Stored forms: {"username":"…","password":"…"} and {"fetchUnread":false}.
std::expected<std::string, std::string> serialize_citius_credentials(const CitiusCredentials& c);
std::expected<CitiusCredentials, std::string> parse_citius_credentials(std::string_view text);
std::string serialize_citius_preferences(const CitiusPreferences& p);
std::expected<CitiusPreferences, std::string> parse_citius_preferences(std::string_view text);

// Every failure is unexpected_response with a fixed phrase before the cause.
CitiusResult<std::optional<CitiusCredentials>> load_citius_credentials(platform::CredentialStore& store);
CitiusResult<void> store_citius_credentials(platform::CredentialStore& store, const CitiusCredentials& c);
CitiusResult<void> delete_citius_credentials(platform::CredentialStore& store);
CitiusResult<CitiusPreferences> load_citius_preferences(platform::CredentialStore& store);
CitiusResult<void> store_citius_preferences(platform::CredentialStore& store, const CitiusPreferences& p);

}  // namespace quorvane::citius
