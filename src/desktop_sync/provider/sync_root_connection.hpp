#pragma once
// The live sync root of one session, as DesktopSync holds it beside its Session. Kept
// apart from connection.hpp so that mod.hpp can hold one without the records it is made
// of. Its release is the registration's (registration.cpp).
#include <filesystem>
#include <memory>

namespace quorvane::platform {
class SyncRoot;
}

namespace quorvane::desktop_sync {

class SyncRootShared;

// Not copyable. Releasing it (destruction, assignment, release()) runs
// disconnect_sync_root, then gives up `shared`, then `root_path`.
class SyncRootConnection {
 public:
  // An empty connection: nothing to release.
  SyncRootConnection() = default;
  SyncRootConnection(std::filesystem::path root_path, std::shared_ptr<SyncRootShared> shared);
  SyncRootConnection(SyncRootConnection&& other) noexcept;
  SyncRootConnection& operator=(SyncRootConnection&& other) noexcept;
  SyncRootConnection(const SyncRootConnection&) = delete;
  SyncRootConnection& operator=(const SyncRootConnection&) = delete;
  ~SyncRootConnection();
  // Releases now; the connection is empty afterwards and releasing it again does nothing.
  void release();

  std::filesystem::path root_path;          // the sync-root folder
  std::shared_ptr<SyncRootShared> shared;   // what the callbacks and the writer share; null once released
};

}  // namespace quorvane::desktop_sync
