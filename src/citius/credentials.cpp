/*
 * Turns the portal log-in and the preference into JSON text and back, and moves that text through
 * the credential store. A load opens the entry, reads it and parses it; a store serializes first,
 * then opens and writes. The inner helpers fail with plain strings, which the load, store and
 * delete functions wrap into a CitiusError with a phrase for the step that failed. An entry that
 * holds nothing is no error: it loads as no credentials, or as default preferences.
 */
#include "citius/credentials.hpp"

#include "common/strict_json.hpp"
#include "common/text/text.hpp"

namespace quorvane::citius {
namespace {

// Adds no separator of its own, so each phrase must end in ": ".
CitiusError failure(std::string_view phrase, const std::string& cause) {
  return new_citius_error(CitiusErrorCode::UnexpectedResponse, std::string(phrase) + cause);
}

// One JSON object, through the bounded reader; a top-level key given twice is refused (the
// reader would otherwise keep the last one silently). White space around the value is
// allowed, anything else not.
std::expected<common::Json, std::string> parse_object(std::string_view text) {
  auto parsed = common::parse_json_noting_repeats(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->value.is_object()) return std::unexpected(std::string("expected a JSON object"));
  // For example, {"username":"a","username":"b"} fails here with "duplicate field `username`"
  // instead of signing in as "b".
  if (parsed->repeated_top_key) return std::unexpected("duplicate field `" + *parsed->repeated_top_key + "`");
  return std::move(parsed->value);
}

// Keeps an absent key apart from a wrong type: {} gives "missing field", while {"username":null}
// gives "invalid type".
std::expected<std::string, std::string> string_field(const common::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return std::unexpected("invalid type for `" + std::string(key) + "`: expected a string");
  return it->get<std::string>();
}

// Hands back the store's error as bare text, because the callers name the storage differently
// ("secure storage" or "preferences storage").
std::expected<platform::CredentialEntry, std::string> open_entry(platform::CredentialStore& store,
                                                                 std::string_view user) {
  auto e = store.open(CITIUS_CREDENTIAL_SERVICE, user);
  if (!e) return std::unexpected(e.error().text());
  return *e;
}
}  // namespace

std::expected<std::string, std::string> serialize_citius_credentials(const CitiusCredentials& c) {
  try {
    common::Json j = common::Json::object();
    j["username"] = c.username;
    j["password"] = c.password;
    return j.dump();
  } catch (const std::exception& e) {
    // dump() throws on a string that is not valid UTF-8, which a typed user name or password could
    // be; the catch turns that into an error value.
    return std::unexpected(std::string(e.what()));
  }
}

// Keys other than these two are ignored. Empty strings pass here; the rule against them is applied
// when storing.
std::expected<CitiusCredentials, std::string> parse_citius_credentials(std::string_view text) {
  auto obj = parse_object(text);
  if (!obj) return std::unexpected(obj.error());
  auto username = string_field(*obj, "username");
  if (!username) return std::unexpected(username.error());
  auto password = string_field(*obj, "password");
  if (!password) return std::unexpected(password.error());
  return CitiusCredentials{std::move(*username), std::move(*password)};
}

std::string serialize_citius_preferences(const CitiusPreferences& p) {
  common::Json j = common::Json::object();
  j["fetchUnread"] = p.fetch_unread;
  return j.dump();
}

// A missing key keeps the default, so {} parses as fetch_unread = false; a present key of another
// type, such as "true" in quotes, is refused.
std::expected<CitiusPreferences, std::string> parse_citius_preferences(std::string_view text) {
  auto obj = parse_object(text);
  if (!obj) return std::unexpected(obj.error());
  CitiusPreferences p;
  if (auto it = obj->find("fetchUnread"); it != obj->end()) {
    if (!it->is_boolean()) return std::unexpected(std::string("invalid type for `fetchUnread`: expected a boolean"));
    p.fetch_unread = it->get<bool>();
  }
  return p;
}

// Callers must tell three outcomes apart: an error, success without credentials, and success with
// them.
CitiusResult<std::optional<CitiusCredentials>> load_citius_credentials(platform::CredentialStore& store) {
  auto entry = open_entry(store, "credentials");
  if (!entry) return std::unexpected(failure("failed to open secure storage: ", entry.error()));
  auto text = entry->read();
  if (!text) return std::unexpected(failure("failed to read credentials: ", text.error().text()));
  if (!*text) return std::optional<CitiusCredentials>{};
  auto creds = parse_citius_credentials(**text);
  if (!creds) return std::unexpected(failure("failed to parse stored credentials: ", creds.error()));
  return std::optional<CitiusCredentials>{std::move(*creds)};
}

CitiusResult<void> store_citius_credentials(platform::CredentialStore& store, const CitiusCredentials& c) {
  // Trimming serves this check alone: " ana " is stored with its spaces, a user name of nothing
  // but white space is refused, and a password of spaces is accepted. Refusing before the entry is
  // opened leaves what is stored untouched.
  if (common::trim_unicode(c.username).empty() || c.password.empty())
    return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse, "username and password are required"));
  auto text = serialize_citius_credentials(c);
  if (!text) return std::unexpected(failure("failed to serialize credentials: ", text.error()));
  auto entry = open_entry(store, "credentials");
  if (!entry) return std::unexpected(failure("failed to open secure storage: ", entry.error()));
  if (auto w = entry->write(*text); !w) return std::unexpected(failure("failed to save credentials: ", w.error().text()));
  return {};
}

// A failed removal must come back as an error: citius_clear_credentials clears the client's
// session only after this succeeds.
CitiusResult<void> delete_citius_credentials(platform::CredentialStore& store) {
  auto entry = open_entry(store, "credentials");
  if (!entry) return std::unexpected(failure("failed to open secure storage: ", entry.error()));
  if (auto r = entry->remove(); !r) return std::unexpected(failure("failed to clear credentials: ", r.error().text()));
  return {};
}

CitiusResult<CitiusPreferences> load_citius_preferences(platform::CredentialStore& store) {
  auto entry = open_entry(store, "preferences");
  if (!entry) return std::unexpected(failure("failed to open preferences storage: ", entry.error()));
  auto text = entry->read();
  if (!text) return std::unexpected(failure("failed to read preferences: ", text.error().text()));
  if (!*text) return CitiusPreferences{};
  auto prefs = parse_citius_preferences(**text);
  if (!prefs) return std::unexpected(failure("failed to parse stored preferences: ", prefs.error()));
  return *prefs;
}

// The text is built from the struct alone, without merging what is stored, so a new preference has
// to be added to both the serializer and the parser.
CitiusResult<void> store_citius_preferences(platform::CredentialStore& store, const CitiusPreferences& p) {
  const std::string text = serialize_citius_preferences(p);
  auto entry = open_entry(store, "preferences");
  if (!entry) return std::unexpected(failure("failed to open preferences storage: ", entry.error()));
  if (auto w = entry->write(text); !w) return std::unexpected(failure("failed to save preferences: ", w.error().text()));
  return {};
}

}  // namespace quorvane::citius
