/*
 * Serves sync roots kept in plain folders and remembers them by location. register_root opens a
 * store on the folder, wraps it and files the result in a map, from which find hands a test the
 * same object that the caller got as a SyncRoot. connect and disconnect attach callbacks to that
 * store and detach them, so whether a root is connected is asked of the store.
 */
#include "support/fake_sync_root.hpp"

#include <cerrno>

using namespace quorvane;

namespace quorvane::testsupport {

using platform::SyncResult;
using platform::SyncRootError;

SyncResult<std::shared_ptr<FakeSyncRoot>> FakeSyncRoot::create(const std::filesystem::path& root) {
  auto store = platform::SyncRootStore::open(root, root);
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<FakeSyncRoot>(new FakeSyncRoot(std::move(*store)));
}

SyncResult<> FakeSyncRoot::connect(std::shared_ptr<platform::SyncRootCallbacks> callbacks) {
  std::lock_guard l(mu_);  // the check and the attach as one step
  if (store_->attached()) return std::unexpected(SyncRootError{EALREADY, {}});
  store_->attach(std::move(callbacks));
  return {};
}

void FakeSyncRoot::disconnect() { (void)store_->detach(std::chrono::seconds(10)); }

SyncResult<> FakeSyncRoot::unregister() {
  unregistered_ = true;
  return store_->surface_into(store_->store_path());
}

bool FakeSyncRoot::connected() { return store_->attached(); }

SyncResult<std::shared_ptr<platform::SyncRoot>> FakeSyncRootPlatform::register_root(
    const platform::SyncRootLocation& location) {
  {
    // Counted before the error check, so refused registrations count too. The lock ends here, and
    // the store opens without it.
    std::lock_guard l(mu_);
    ++registrations_;
    if (register_error_) return std::unexpected(*register_error_);
  }
  auto root = FakeSyncRoot::create(location.root);
  if (!root) return std::unexpected(root.error());
  std::lock_guard l(mu_);
  // The normal form makes "/a/./b" and "/a/b" one key, and a later registration of the folder
  // replaces the earlier entry.
  roots_[location.root.lexically_normal()] = *root;
  return std::shared_ptr<platform::SyncRoot>(*root);
}

std::shared_ptr<FakeSyncRoot> FakeSyncRootPlatform::find(const std::filesystem::path& root) {
  std::lock_guard l(mu_);
  auto it = roots_.find(root.lexically_normal());
  return it == roots_.end() ? nullptr : it->second;
}

void FakeSyncRootPlatform::fail_registrations(std::optional<SyncRootError> error) {
  std::lock_guard l(mu_);
  register_error_ = std::move(error);
}

int FakeSyncRootPlatform::registrations() {
  std::lock_guard l(mu_);
  return registrations_;
}

}  // namespace quorvane::testsupport
