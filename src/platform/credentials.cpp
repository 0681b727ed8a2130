/*
 * Reads, writes and removes secrets in the desktop's Secret Service through libsecret.
 * CredentialStore::open checks the two names, makes sure the store answers and hands out a
 * CredentialEntry, whose calls check the secret text and then go to the do_ methods of the store
 * that made it. The Secret Service store keeps no state of its own between calls. Errors from
 * libsecret become a CredentialError, with a locked keyring kept apart from other failures, and
 * small owner types release the library's objects on early returns.
 */
#include "platform/credentials.hpp"

#include "common/atomic_file.hpp"
#include "common/text/hex.hpp"
#include "common/os_error.hpp"
#include "common/seams.hpp"

#include <libsecret/secret.h>
#include <unicode/utf8.h>

#include <memory>

namespace quorvane::platform {

// BadEncoding and Locked have a fixed text and leave detail out, so their makers pass an empty
// one.
std::string CredentialError::text() const {
  switch (kind) {
    case Kind::TooLong: return "too long for the credential store: " + detail;
    case Kind::Invalid: return "invalid credential name: " + detail;
    case Kind::BadEncoding: return "stored secret is not valid UTF-8";
    case Kind::NoStorageAccess: return "cannot reach the credential store: " + detail;
    case Kind::PlatformFailure: return "credential store failure: " + detail;
    case Kind::Locked: return std::string(kKeyringLocked);
  }
  return detail;
}

std::optional<std::size_t> utf16_units(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  std::size_t units = 0;
  // U8_NEXT moves i past the sequence it reads, which is why the loop header has no increment;
  // ill-formed input gives a negative c.
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) return std::nullopt;
    // Code points from U+10000 up take a surrogate pair: "a" followed by U+1F600 is 5 bytes of
    // UTF-8 but 3 units.
    units += c >= 0x10000 ? 2 : 1;
  }
  return units;
}

namespace {
CredentialError error(CredentialError::Kind kind, std::string detail) { return CredentialError{kind, std::move(detail)}; }
}  // namespace

// The checks on the names need no store, so a bad name is reported even when the store cannot be
// reached. The entry's constructor is private, so an entry from here carries a key that has passed
// them all.
std::expected<CredentialEntry, CredentialError> CredentialStore::open(std::string_view service, std::string_view user) {
  using K = CredentialError::Kind;
  if (service.empty()) return std::unexpected(error(K::Invalid, "the service name is empty"));
  auto service_units = utf16_units(service);
  if (!service_units) return std::unexpected(error(K::Invalid, "the service name is not valid UTF-8"));
  auto user_units = utf16_units(user);
  if (!user_units) return std::unexpected(error(K::Invalid, "the user name is not valid UTF-8"));
  // The names go to libsecret as C strings; a NUL would cut them short and address another entry.
  if (service.find('\0') != std::string_view::npos || user.find('\0') != std::string_view::npos)
    return std::unexpected(error(K::Invalid, "a name contains a NUL character"));
  if (*user_units > kCredentialUserMaxUnits)
    return std::unexpected(
        error(K::TooLong, "the user name exceeds " + std::to_string(kCredentialUserMaxUnits) + " UTF-16 units"));
  // The 1 is the dot of "{user}.{service}". With a user name of 512 units, the service name may
  // have at most 32767 - 513 = 32254.
  if (*user_units + 1 + *service_units > kCredentialTargetMaxUnits)
    return std::unexpected(
        error(K::TooLong, "the target name exceeds " + std::to_string(kCredentialTargetMaxUnits) + " UTF-16 units"));
  if (auto r = reach(); !r) return std::unexpected(r.error());
  return CredentialEntry(this, CredentialKey{std::string(service), std::string(user)});
}

std::expected<std::optional<std::string>, CredentialError> CredentialEntry::read() const {
  auto r = store_->do_read(key_);
  if (!r) return std::unexpected(r.error());
  // A missing entry passes through as nullopt. A stored empty text is valid and stays distinct
  // from a missing one.
  if (*r && !utf16_units(**r)) return std::unexpected(error(CredentialError::Kind::BadEncoding, {}));
  return r;
}

std::expected<void, CredentialError> CredentialEntry::write(std::string_view secret) const {
  using K = CredentialError::Kind;
  auto units = utf16_units(secret);
  if (!units) return std::unexpected(error(K::Invalid, "the secret is not valid UTF-8"));
  // do_write hands the secret over as a C string, so text after a NUL would be lost without an
  // error.
  if (secret.find('\0') != std::string_view::npos)
    return std::unexpected(error(K::Invalid, "the secret contains a NUL character"));
  if (*units > kCredentialSecretMaxUnits)
    return std::unexpected(error(K::TooLong, "the secret is " + std::to_string(*units) +
                                                 " UTF-16 units long; at most " +
                                                 std::to_string(kCredentialSecretMaxUnits) + " (2560 bytes) fit"));
  return store_->do_write(key_, secret);
}

std::expected<bool, CredentialError> CredentialEntry::remove() const { return store_->do_remove(key_); }

// ---- Secret Service ----

namespace {
// Built once and kept for the life of the process, so the pointer stays good for libsecret. The
// schema name and attribute names are part of how items are found again: after a change to them,
// entries stored earlier no longer match. The zeroed rest of the attribute array marks its end.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "tech.tessary.quorvane.Credential";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "service";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    v.attributes[1].name = "username";
    v.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

// unique_ptr calls this for a non-null error only, which g_error_free requires.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Copies the message, so the text outlives the GError it came from.
std::string message_of(GError* e) { return e && e->message ? std::string(e->message) : std::string("unknown error"); }
}  // namespace

std::expected<void, CredentialError> SecretServiceCredentialStore::reach() {
  GError* raw = nullptr;
  // Opening a session proves that the bus and a Secret Service answer, so an unreachable
  // store shows up when the entry is opened, not at its first use.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (!service) return std::unexpected(error(CredentialError::Kind::NoStorageAccess, message_of(err.get())));
  // Only the answer matters here; later operations get their own reference.
  g_object_unref(service);
  return {};
}

namespace {
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

// Owns the list and one reference to each item in it. Pass it by reference: a copy would free the
// same list twice. Items taken from it are borrowed and must not be used after it goes.
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// libsecret maps the service's IsLocked answer to its own code on some calls; on others the
// D-Bus error comes through as it is.
bool is_locked_error(const GError* e) {
  if (!e) return false;
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return true;
  // Only a remote error carries a D-Bus error name. The name is a fresh string, compared before it
  // is freed.
  if (!g_dbus_error_is_remote_error(e)) return false;
  gchar* name = g_dbus_error_get_remote_error(e);
  const bool locked = name && std::string_view(name) == "org.freedesktop.Secret.Error.IsLocked";
  g_free(name);
  return locked;
}

// Keeps Locked apart from PlatformFailure, so that a caller can tell a refused unlock from a
// broken store. A null error gives PlatformFailure with "unknown error".
CredentialError failure_of(const GError* e) {
  if (is_locked_error(e)) return error(CredentialError::Kind::Locked, {});
  return error(CredentialError::Kind::PlatformFailure, message_of(const_cast<GError*>(e)));
}

// The caller owns the returned reference. A failure here means the store is out of reach, not that
// the entry is missing.
std::expected<ServicePtr, CredentialError> open_service() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (!service) return std::unexpected(error(CredentialError::Kind::NoStorageAccess, message_of(err.get())));
  return ServicePtr(service);
}

// The items of one entry; locked ones are offered to the service to unlock (its prompt)
// and stay in the list, locked, when that is refused.
std::expected<void, CredentialError> search(SecretService* service, const CredentialKey& key, SecretSearchFlags flags,
                                            ItemList& out) {
  std::unique_ptr<GHashTable, HashUnref> attributes(
      secret_attributes_build(schema(), "service", key.service.c_str(), "username", key.user.c_str(), nullptr));
  GError* raw = nullptr;
  out.items = secret_service_search_sync(service, schema(), attributes.get(),
                                         static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK), nullptr, &raw);
  ErrorPtr err(raw);
  // The error decides, not the list: a null list without an error means that nothing matched.
  if (err) return std::unexpected(failure_of(err.get()));
  return {};
}
}  // namespace

// Three outcomes must stay distinct: no matching item gives nullopt, an item that stays locked
// gives Locked, and a secret that cannot be loaded gives PlatformFailure. Without
// SECRET_SEARCH_ALL the search yields one item at most, so the first is the one to read.
std::expected<std::optional<std::string>, CredentialError> SecretServiceCredentialStore::do_read(
    const CredentialKey& key) {
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  ItemList found;
  if (auto s = search(service->get(), key, SECRET_SEARCH_LOAD_SECRETS, found); !s) return std::unexpected(s.error());
  if (!found.items) return std::optional<std::string>{};
  auto* item = static_cast<SecretItem*>(found.items->data);
  SecretValue* value = secret_item_get_secret(item);
  if (!value) {
    // Not loaded with the search: either still locked, or unlocked by the prompt after the
    // item's state was read. The service's own answer decides.
    GError* raw = nullptr;
    const gboolean loaded = secret_item_load_secret_sync(item, nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return std::unexpected(failure_of(err.get()));
    // A load that reports neither success nor an error leaves value null, and the item's lock
    // state then chooses the error.
    value = loaded ? secret_item_get_secret(item) : nullptr;
    if (!value) {
      if (secret_item_get_locked(item)) return std::unexpected(error(CredentialError::Kind::Locked, {}));
      return std::unexpected(error(CredentialError::Kind::PlatformFailure, "the entry's secret cannot be read"));
    }
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The length comes from the service, so the copy does not depend on a terminating NUL. It must
  // be made before the unref below, since bytes belongs to value.
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return std::optional<std::string>{std::move(text)};
}

std::expected<void, CredentialError> SecretServiceCredentialStore::do_write(const CredentialKey& key,
                                                                            std::string_view secret) {
  GError* raw = nullptr;
  // The label is only what keyring programs display; the entry is found by its two attributes, and
  // storing with the same pair replaces the earlier secret.
  const std::string label = key.user + "." + key.service;
  // A string_view need not end in a NUL, but the call below takes a C string.
  const std::string text(secret);
  // A locked collection is offered to unlock (its prompt) before the store gives up.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                           &raw, "service", key.service.c_str(), "username", key.user.c_str(), nullptr);
  ErrorPtr err(raw);
  if (!ok || err) {
    if (err) return std::unexpected(failure_of(err.get()));
    return std::unexpected(error(CredentialError::Kind::PlatformFailure, "unknown error"));
  }
  return {};
}

// Removes every item that matches the pair, not just the first. The first failure ends the loop,
// and items deleted before it stay deleted. An empty list gives false.
std::expected<bool, CredentialError> SecretServiceCredentialStore::do_remove(const CredentialKey& key) {
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  ItemList found;
  if (auto s = search(service->get(), key, SECRET_SEARCH_ALL, found); !s) return std::unexpected(s.error());
  bool removed = false;
  for (GList* l = found.items; l; l = l->next) {
    GError* raw = nullptr;
    const gboolean deleted = secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw);
    ErrorPtr err(raw);
    // A locked item is still there: never report it as removed or as absent.
    if (err) return std::unexpected(failure_of(err.get()));
    removed = removed || deleted;
  }
  return removed;
}

// The test store is asked for on each call and wins. Otherwise the static store is made at first
// use and lives until the process ends, as entries need, since they keep a bare pointer to it.
CredentialStore& credential_store() {
  if (CredentialStore* chosen = test_credential_store()) return *chosen;
  static SecretServiceCredentialStore store;
  return store;
}

}  // namespace quorvane::platform
