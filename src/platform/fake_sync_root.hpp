#pragma once
// The sync root for tests of the logic: the same rules as the real one (sync_root_store)
// over a plain folder, without a mount. The root folder is the store itself; what other
// programs would do through the file system, a test does through user_side(), which is
// what the FUSE file system calls too (tests/support/file_manager.hpp wraps it).
#include "platform/sync_root_store.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

class FakeSyncRoot final : public StoreSyncRoot {
 public:
  static SyncResult<std::shared_ptr<FakeSyncRoot>> create(const std::filesystem::path& root);
  SyncResult<> connect(std::shared_ptr<SyncRootCallbacks> callbacks) override;
  void disconnect() override;
  SyncResult<> unregister() override;
  bool connected();
  bool unregistered() const { return unregistered_; }
  SyncRootStore& user_side() { return store(); }

 private:
  explicit FakeSyncRoot(std::shared_ptr<SyncRootStore> store) : StoreSyncRoot(std::move(store)) {}
  std::mutex mu_;
  bool unregistered_ = false;
  friend class FakeSyncRootPlatform;
};

class FakeSyncRootPlatform final : public SyncRootPlatform {
 public:
  SyncResult<std::shared_ptr<SyncRoot>> register_root(const SyncRootLocation& location) override;
  // The root registered at that folder last (kept after it is given up).
  std::shared_ptr<FakeSyncRoot> find(const std::filesystem::path& root);
  // The next registrations fail with this error until cleared.
  void fail_registrations(std::optional<SyncRootError> error);
  int registrations();

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, std::shared_ptr<FakeSyncRoot>> roots_;
  std::optional<SyncRootError> register_error_;
  int registrations_ = 0;
};

}  // namespace platform
