#pragma once
// The sync root for tests of the logic: the same rules as the real one (sync_root_store)
// over a plain folder, without a mount. The root folder is the store itself; what other
// programs would do through the file system, a test does through user_side(), which is
// what the FUSE file system calls too (file_manager.hpp wraps it).
#include "platform/sync_root/store.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvane::testsupport {

class FakeSyncRoot final : public platform::StoreSyncRoot {
 public:
  static platform::SyncResult<std::shared_ptr<FakeSyncRoot>> create(const std::filesystem::path& root);
  platform::SyncResult<> connect(std::shared_ptr<platform::SyncRootCallbacks> callbacks) override;
  void disconnect() override;
  platform::SyncResult<> unregister() override;
  bool connected();
  bool unregistered() const { return unregistered_; }
  platform::SyncRootStore& user_side() { return store(); }

 private:
  explicit FakeSyncRoot(std::shared_ptr<platform::SyncRootStore> store) : StoreSyncRoot(std::move(store)) {}
  std::mutex mu_;
  bool unregistered_ = false;
  friend class FakeSyncRootPlatform;
};

class FakeSyncRootPlatform final : public platform::SyncRootPlatform {
 public:
  platform::SyncResult<std::shared_ptr<platform::SyncRoot>> register_root(
      const platform::SyncRootLocation& location) override;
  // The root registered at that folder last (kept after it is given up).
  std::shared_ptr<FakeSyncRoot> find(const std::filesystem::path& root);
  // The next registrations fail with this error until cleared.
  void fail_registrations(std::optional<platform::SyncRootError> error);
  int registrations();

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, std::shared_ptr<FakeSyncRoot>> roots_;
  std::optional<platform::SyncRootError> register_error_;
  int registrations_ = 0;
};

}  // namespace quorvane::testsupport
