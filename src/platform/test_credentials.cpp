/*
 * Provides two credential stores for tests and picks between them by the CREDENTIALS seam. One
 * keeps its entries in a map and takes the mutex in each operation on the map or the faults; the
 * other turns each key into a file name and works on that file. Both report a missing entry as a
 * normal result and keep errors for real or injected failures. Without QUORVANE_TEST_SEAMS only a
 * selector that returns null is compiled.
 */
#include "platform/test_credentials.hpp"

#include "common/atomic_file.hpp"
#include "common/text/hex.hpp"
#include "common/os_error.hpp"
#include "common/seams.hpp"

namespace quorvane::platform {

#if defined(QUORVANE_TEST_SEAMS)

namespace {
CredentialError error(CredentialError::Kind kind, std::string detail) { return CredentialError{kind, std::move(detail)}; }
}  // namespace

// ---- in memory ----

void MemoryCredentialStore::set_faults(Faults faults) {
  // The whole set is replaced: setting only a read fault also clears an earlier write fault.
  std::lock_guard l(mu_);
  faults_ = std::move(faults);
}

// Works on the map directly, so an injected write fault does not stop it. An existing entry is
// overwritten.
void MemoryCredentialStore::put_raw(const CredentialKey& key, std::string secret) {
  std::lock_guard l(mu_);
  entries_[key] = std::move(secret);
}

// Ignores an injected read fault, so a test can look at what is stored while reads fail. The
// result is a copy and stays valid after the lock is released.
std::optional<std::string> MemoryCredentialStore::peek(const CredentialKey& key) const {
  std::lock_guard l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

// The open fault is looked at only here; the do_ methods check their own fault alone.
std::expected<void, CredentialError> MemoryCredentialStore::reach() {
  std::lock_guard l(mu_);
  if (faults_.open) return std::unexpected(error(CredentialError::Kind::NoStorageAccess, *faults_.open));
  return {};
}

std::expected<std::optional<std::string>, CredentialError> MemoryCredentialStore::do_read(const CredentialKey& key) {
  std::lock_guard l(mu_);
  if (faults_.read) return std::unexpected(error(CredentialError::Kind::PlatformFailure, *faults_.read));
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<void, CredentialError> MemoryCredentialStore::do_write(const CredentialKey& key, std::string_view secret) {
  std::lock_guard l(mu_);
  // The fault is checked before the map is touched, so a failed write leaves the old secret in
  // place.
  if (faults_.write) return std::unexpected(error(CredentialError::Kind::PlatformFailure, *faults_.write));
  entries_[key] = std::string(secret);
  return {};
}

std::expected<bool, CredentialError> MemoryCredentialStore::do_remove(const CredentialKey& key) {
  std::lock_guard l(mu_);
  if (faults_.remove) return std::unexpected(error(CredentialError::Kind::PlatformFailure, *faults_.remove));
  return entries_.erase(key) > 0;
}

// ---- a folder of files (test build only) ----------------------------------------------------

std::filesystem::path FolderCredentialStore::file_of(const CredentialKey& key) const {
  // Hex keeps separators and dots of the key out of the file name, so the one dot splits service
  // from user: service "a" and user "b" give "61.62". Changing this form would lose the entries of
  // earlier runs.
  return folder_ / (common::hex_lower(key.service) + "." + common::hex_lower(key.user));
}

std::expected<void, CredentialError> FolderCredentialStore::reach() {
  // Owner-only, as the files written into it.
  if (auto made = common::create_private_dirs(folder_); !made)
    return std::unexpected(error(CredentialError::Kind::NoStorageAccess, common::os_error_text(made.error())));
  return {};
}

std::expected<std::optional<std::string>, CredentialError> FolderCredentialStore::do_read(const CredentialKey& key) {
  auto text = common::read_file(file_of(key));
  if (!text) {
    if (text.error() == ENOENT) return std::optional<std::string>{};
    return std::unexpected(error(CredentialError::Kind::PlatformFailure, common::os_error_text(text.error())));
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, CredentialError> FolderCredentialStore::do_write(const CredentialKey& key,
                                                                     std::string_view secret) {
  if (auto w = common::write_file_atomic(file_of(key), secret); !w)
    return std::unexpected(error(CredentialError::Kind::PlatformFailure, common::os_error_text(w.error())));
  return {};
}

std::expected<bool, CredentialError> FolderCredentialStore::do_remove(const CredentialKey& key) {
  std::error_code ec;
  // A file that is not there sets no error code: remove then returns false, which tells the caller
  // there was no entry.
  bool removed = std::filesystem::remove(file_of(key), ec);
  if (ec) return std::unexpected(error(CredentialError::Kind::PlatformFailure, common::os_error_text(ec.value())));
  return removed;
}

CredentialStore* test_credential_store() {
  // The seam is read once, at the first call; later changes to it have no effect. The stores below
  // are static too, so the caller gets a pointer it must not delete.
  static const std::optional<std::string> seam = common::test_seam("CREDENTIALS");
  if (seam == std::optional<std::string>("memory")) {
    static MemoryCredentialStore store;
    return &store;
  }
  // "dir:" without a folder selects no store; "dir:/tmp/c" selects the folder /tmp/c.
  if (seam && seam->starts_with("dir:") && seam->size() > 4) {
    static FolderCredentialStore store(seam->substr(4));
    return &store;
  }
  return nullptr;
}

#else

CredentialStore* test_credential_store() { return nullptr; }

#endif

}  // namespace quorvane::platform
