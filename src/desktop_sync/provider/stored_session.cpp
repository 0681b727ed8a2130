/*
 * Turns text from the credential store into a Session, and deletes the entry on request. Loading
 * goes through one path: open the entry, read its text, parse it, with each store failure logged
 * and turned into a DesktopSyncError. A missing entry is a success without a session, while text
 * that does not parse is an error, so the two stay distinct for callers.
 */
#include "desktop_sync/provider/stored_session.hpp"

#include "common/log.hpp"
#include "common/strict_json.hpp"
#include "common/text/uuid.hpp"
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/provider/desktop_entries.hpp"

namespace quorvane::desktop_sync {

using common::Json;

std::optional<Session> parse_stored_session(std::string_view text) {
  common::JsonLimits limits;
  limits.max_bytes = 64 * 1024;
  limits.max_depth = 4;
  auto tree = common::parse_json(text, limits);
  if (!tree) return std::nullopt;
  if (tree->is_object()) {
    // "origin" is required here, unlike in the service's own answer.
    if (!tree->contains("origin")) return std::nullopt;
    // Reached with "origin" known to be present, so an object lacking it never gets as far as
    // deserialize_session.
    auto session = deserialize_session(*tree);
    if (!session) return std::nullopt;
    return *session;
  }
  // The array form is positional: tenant and user are elements 1 and 2 and must parse as UUIDs.
  // The size test comes first so that the indexes below are in range.
  if (!tree->is_array() || tree->size() != 4) return std::nullopt;
  const Json& a = *tree;
  if (!a[0].is_string() || !a[1].is_string() || !a[2].is_string() || !a[3].is_string()) return std::nullopt;
  auto tenant = common::parse_uuid(a[1].get<std::string>());
  auto user = common::parse_uuid(a[2].get<std::string>());
  if (!tenant || !user) return std::nullopt;
  return Session{a[0].get<std::string>(), *tenant, *user, a[3].get<std::string>()};
}

namespace {
auto log() { return common::logger("quorvane::desktop_sync"); }

// The store's own words go to the log, naming the store that was tried; the error keeps
// the text the web interface knows. A locked keyring is said as it is: the session may be
// stored, and nothing may act as if it were gone.
DesktopSyncError store_failure(const platform::CredentialStore& store, const platform::CredentialError& e,
                               const char* text) {
  log()->debug("Desktop sync credential in {}: {}", store.name(), e.text());
  if (e.kind == platform::CredentialError::Kind::Locked)
    return DesktopSyncError::local_message(std::string(platform::kKeyringLocked));
  return DesktopSyncError::local_message(text);
}
}  // namespace

std::expected<platform::CredentialEntry, DesktopSyncError> open_session_entry(platform::CredentialStore& store) {
  auto entry = store.open(kSessionService, kSessionUser);
  if (!entry) {
    // Kept in a local so that the pointer passed on stays valid through the call. For a locked
    // store this text is dropped in favour of the keyring message.
    const std::string text = "failed to open secure storage: " + entry.error().text();
    return std::unexpected(store_failure(store, entry.error(), text.c_str()));
  }
  return *entry;
}

std::expected<std::optional<Session>, DesktopSyncError> load_stored_session(platform::CredentialStore& store) {
  auto entry = open_session_entry(store);
  if (!entry) return std::unexpected(entry.error());
  auto text = entry->read();
  if (!text) return std::unexpected(store_failure(store, text.error(), "Could not read desktop sync credential"));
  // No stored text means no session, which is not an error.
  if (!*text) return std::optional<Session>{};
  auto session = parse_stored_session(**text);
  if (!session) return std::unexpected(DesktopSyncError::invalid_data());
  return std::optional<Session>(std::move(*session));
}

std::expected<void, DesktopSyncError> forget_stored_session(const ProviderEnvironment& env) {
  // Called before the store is opened, so a locked or failing store returns its error with this
  // step already done.
  set_autostart(env, false);
  auto entry = open_session_entry(*env.credentials);
  if (!entry) return std::unexpected(entry.error());
  if (auto removed = entry->remove(); !removed)
    return std::unexpected(store_failure(*env.credentials, removed.error(), "Could not delete desktop sync credential"));
  return {};
}

}  // namespace quorvane::desktop_sync
