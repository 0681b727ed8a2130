#pragma once
// The sync root users get: a FUSE file system (libfuse 3) mounted at the root folder over
// a store of real files kept elsewhere (the application data folder). Other programs'
// requests arrive on the file system's threads and follow the store's rules; the
// provider's own operations go to the store directly, never through the mount.
//
// Mounting needs /dev/fuse; without root it goes through fusermount3 (package fuse3).
// The mount carries auto_unmount, so a process that dies does not leave it behind; a
// stale mount of ours found at registration is detached first.
#include "platform/sync_root/store.hpp"

#include <memory>

namespace quorvane::platform {

class FuseSyncRoot final : public StoreSyncRoot {
 public:
  ~FuseSyncRoot() override;
  SyncResult<> connect(std::shared_ptr<SyncRootCallbacks> callbacks) override;
  void disconnect() override;
  SyncResult<> unregister() override;
  // Other programs reach the root only through the mount (the store is elsewhere), and
  // every change of theirs there is a notice.
  bool notices_every_change() const override { return true; }

  struct Mount;

 private:
  friend class FuseSyncRootPlatform;
  explicit FuseSyncRoot(std::shared_ptr<SyncRootStore> store) : StoreSyncRoot(std::move(store)) {}
  std::shared_ptr<Mount> mount_;  // connect() and disconnect() only, which are never called at once
};

class FuseSyncRootPlatform final : public SyncRootPlatform {
 public:
  SyncResult<std::shared_ptr<SyncRoot>> register_root(const SyncRootLocation& location) override;
};

// Detaches every mount this process still serves: the last step of the program's exit.
// Waits first, within a bound, for other programs to close the files they write there.
void release_sync_root_mounts();

// Detaches the FUSE mount of ours at folder, when there is one (also a dead one).
SyncResult<> clean_stale_mount(const std::filesystem::path& folder);

}  // namespace quorvane::platform
