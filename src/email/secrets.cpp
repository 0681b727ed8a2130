/*
 * Converts mailbox secrets to and from their JSON text and keeps that text in the credential
 * store, one entry per account. Saving serializes first and then opens and writes the entry;
 * loading opens, reads and then runs the strict reader, which finds the variant from its tag
 * before it decodes the three fields. Failures travel as strings in std::expected, with store
 * errors prefixed by the step that failed. The overloads without a store argument forward to the
 * same logic on the process's credential store.
 */
#include "email/secrets.hpp"

#include "common/arg_decode.hpp"
#include "common/json.hpp"
#include "common/strict_json.hpp"

#include <array>
#include <set>
#include <vector>

namespace quorvane::email {
namespace {
using common::Json;

constexpr std::size_t kMaxDepth = 128;
// These three phrases complete the "expected …" part of the reader's messages.
constexpr const char* kWhole = "internally tagged enum EmailSecret";
constexpr const char* kImapVariant = "struct variant EmailSecret::Imap";
constexpr const char* kGraphVariant = "struct variant EmailSecret::Graph";

// " at line L column C" of the last character of the value (line and column from 1).
std::string position_of_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + common::decode::describe(v) + ", expected " + std::string(expected);
}

enum class Kind { Imap, Graph };

// Matches the tag exactly, including case. The text serves only to work out the position for the
// error message.
std::expected<Kind, std::string> read_tag(const Json& v, std::string_view text) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier") + position_of_end(text));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "imap") return Kind::Imap;
  if (s == "graph") return Kind::Graph;
  return std::unexpected("unknown variant `" + s + "`, expected `imap` or `graph`" + position_of_end(text));
}

// The variant's three fields, each a value in declared order.
std::expected<EmailSecret, std::string> build(Kind kind, const std::array<const Json*, 3>& f) {
  // Fields are decoded in declared order and the first failure is returned, so with several bad
  // fields the earliest one decides the message. The pointers must not be null; both callers make
  // sure of that before the call.
  if (kind == Kind::Imap) {
    ImapSecret s;
    auto u = common::decode::text(*f[0]);
    if (!u) return std::unexpected(u.error());
    auto p = common::decode::text(*f[1]);
    if (!p) return std::unexpected(p.error());
    auto h = common::decode::text(*f[2]);
    if (!h) return std::unexpected(h.error());
    s.username = std::move(*u);
    s.password = std::move(*p);
    s.host = std::move(*h);
    return EmailSecret{std::move(s)};
  }
  GraphSecret s;
  auto r = common::decode::text(*f[0]);
  if (!r) return std::unexpected(r.error());
  auto a = common::decode::text(*f[1]);
  if (!a) return std::unexpected(a.error());
  auto e = common::decode::integer(*f[2]);
  if (!e) return std::unexpected(e.error());
  s.refresh_token = std::move(*r);
  s.access_token = std::move(*a);
  s.expires_at = *e;
  return EmailSecret{std::move(s)};
}

// The order here must match the positions build reads: index 0 of the Graph list is the refresh
// token and index 2 the expiry. Changing one without the other would put values into the wrong
// fields.
constexpr std::array<const char*, 3> kImapFields = {"username", "password", "host"};
constexpr std::array<const char*, 3> kGraphFields = {"refresh_token", "access_token", "expires_at"};

// Returns a view into the argument, so callers copy it into a string while the message is still
// alive. Text without a leading "[" or without a "] " comes back unchanged.
std::string_view strip_exception_tag(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at …": the bracketed tag is noise.
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return what;
}

std::string credential_failure(std::string_view phrase, const platform::CredentialError& e) {
  return std::string(phrase) + e.text();
}
}  // namespace

std::expected<std::string, std::string> serialize_email_secret(const EmailSecret& secret) {
  Json j = Json::object();
  if (const auto* imap = std::get_if<ImapSecret>(&secret)) {
    j["kind"] = "imap";
    j["username"] = imap->username;
    j["password"] = imap->password;
    j["host"] = imap->host;
  } else {
    const auto& graph = std::get<GraphSecret>(secret);
    j["kind"] = "graph";
    j["refresh_token"] = graph.refresh_token;
    j["access_token"] = graph.access_token;
    j["expires_at"] = graph.expires_at;
  }
  try {
    // dump throws on a string that is not valid UTF-8; the catch turns that into an error value,
    // so callers need no exception handling for it.
    return j.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(strip_exception_tag(e.what())));
  }
}

std::expected<EmailSecret, std::string> deserialize_email_secret(std::string_view text) {
  // The library keeps the last of two equal keys silently; a stored secret with a repeated
  // member of its top-level object is refused instead.
  auto parsed = common::parse_json_noting_repeats(text, {.max_depth = kMaxDepth + 1});
  if (!parsed) {
    // Excess depth gets its own message with a position; other parse errors pass on the parser's
    // message without its tag.
    if (parsed.error().kind == common::JsonError::Kind::TooDeep)
      return std::unexpected("recursion limit exceeded" + position_of_end(text));
    return std::unexpected(std::string(strip_exception_tag(parsed.error().message)));
  }
  const std::string duplicate = parsed->repeated_top_key.value_or("");
  const Json& j = parsed->value;

  if (j.is_array()) {
    // Element 0 is the tag, so an empty array has nothing to choose a variant by and must be
    // refused before j[0] is read.
    if (j.empty()) return std::unexpected("invalid length 0, expected " + std::string(kWhole) + position_of_end(text));
    auto kind = read_tag(j[0], text);
    if (!kind) return std::unexpected(kind.error());
    const char* variant = *kind == Kind::Imap ? kImapVariant : kGraphVariant;
    // The tag is not counted: ["imap","u","p"] has two fields and is reported as invalid length 2.
    const std::size_t fields = j.size() - 1;
    if (fields < 3)
      return std::unexpected("invalid length " + std::to_string(fields) + ", expected " + variant + " with 3 elements");
    if (fields > 3)
      return std::unexpected("invalid length " + std::to_string(fields) + ", expected fewer elements in array");
    // Position alone gives the meaning here, so the elements must follow the variant's declared
    // field order.
    return build(*kind, {&j[1], &j[2], &j[3]});
  }
  if (!j.is_object()) return std::unexpected(invalid_type(j, kWhole) + position_of_end(text));
  // Tested before the lookup, because the parsed object holds just one of the repeated values and
  // the tag would otherwise be taken from it.
  if (duplicate == "kind") return std::unexpected("duplicate field `kind`" + position_of_end(text));
  auto tag = j.find("kind");
  if (tag == j.end()) return std::unexpected("missing field `kind`" + position_of_end(text));
  auto kind = read_tag(*tag, text);
  if (!kind) return std::unexpected(kind.error());
  const auto& names = *kind == Kind::Imap ? kImapFields : kGraphFields;
  // Has to wait for the tag, since the variant decides which names are fields. A repeated "host"
  // is an error for an IMAP secret, while for a Graph one it is just an unknown key.
  for (const char* name : names)
    if (duplicate == name) return std::unexpected("duplicate field `" + std::string(name) + "`");
  std::array<const Json*, 3> values{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto it = j.find(names[i]);
    if (it == j.end()) return std::unexpected("missing field `" + std::string(names[i]) + "`");
    // Points into the parsed document, which stays alive until build has returned.
    values[i] = &*it;
  }
  return build(*kind, values);
}

std::expected<std::optional<EmailSecret>, std::string> load_mailbox_secret(platform::CredentialStore& store,
                                                                          std::string_view account_id) {
  auto entry = store.open(kEmailCredentialService, account_id);
  if (!entry) return std::unexpected(credential_failure("failed to open secure storage: ", entry.error()));
  auto text = entry->read();
  if (!text) return std::unexpected(credential_failure("failed to read mailbox secret: ", text.error()));
  // A successful read without a text means the account has no entry, which is an empty result and
  // not an error.
  if (!*text) return std::optional<EmailSecret>{};
  auto secret = deserialize_email_secret(**text);
  if (!secret) return std::unexpected(secret.error());
  return std::optional<EmailSecret>{std::move(*secret)};
}

std::expected<void, std::string> store_mailbox_secret(platform::CredentialStore& store, std::string_view account_id,
                                                      const EmailSecret& secret) {
  // Serializing comes before the store is opened, so a secret that cannot be written as JSON
  // leaves an existing entry untouched.
  auto text = serialize_email_secret(secret);
  if (!text) return std::unexpected(text.error());
  auto entry = store.open(kEmailCredentialService, account_id);
  if (!entry) return std::unexpected(credential_failure("failed to open secure storage: ", entry.error()));
  if (auto w = entry->write(*text); !w) return std::unexpected(credential_failure("failed to save mailbox secret: ", w.error()));
  return {};
}

std::expected<void, std::string> delete_mailbox_secret(platform::CredentialStore& store, std::string_view account_id) {
  auto entry = store.open(kEmailCredentialService, account_id);
  if (!entry) return std::unexpected(credential_failure("failed to open secure storage: ", entry.error()));
  if (auto r = entry->remove(); !r) return std::unexpected(credential_failure("failed to delete mailbox secret: ", r.error()));
  return {};
}

std::expected<SecretPresence, std::string> mailbox_secret_presence(std::string_view account_id) {
  auto entry = platform::credential_store().open(kEmailCredentialService, account_id);
  if (!entry) return std::unexpected(credential_failure("failed to open secure storage: ", entry.error()));
  auto text = entry->read();
  // The locked case must be picked out before the general error check below, which would report it
  // as a read failure.
  if (!text && text.error().kind == platform::CredentialError::Kind::Locked) return SecretPresence::Locked;
  if (!text) return std::unexpected(credential_failure("failed to read mailbox secret: ", text.error()));
  // The text is not parsed, so an entry that the strict reader would refuse still counts as
  // present.
  return *text ? SecretPresence::Present : SecretPresence::Absent;
}

// Callers that must work on a particular store, rather than the process's own, use the overload
// that takes one.
std::expected<std::optional<EmailSecret>, std::string> load_mailbox_secret(std::string_view account_id) {
  return load_mailbox_secret(platform::credential_store(), account_id);
}
std::expected<void, std::string> store_mailbox_secret(std::string_view account_id, const EmailSecret& secret) {
  return store_mailbox_secret(platform::credential_store(), account_id, secret);
}
std::expected<void, std::string> delete_mailbox_secret(std::string_view account_id) {
  return delete_mailbox_secret(platform::credential_store(), account_id);
}

}  // namespace quorvane::email
