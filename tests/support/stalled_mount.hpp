#pragma once
// A slow file system, as a stalled network share or FUSE mount is: a real FUSE mount
// whose lookups and reads wait, while the test says so, for the test to let them go.
// Each top-level folder holds one file "x"; the first look inside a folder and the first
// read of a file ask the test's callbacks, which is where they wait.
#include "platform/sync_root/fuse_sync_root.hpp"
#include "support/sync_root_callbacks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane::testsupport {

class StalledMount {
 public:
  // The mount at `at`/mnt, its store at `at`/store; `content` is every file's.
  StalledMount(const std::filesystem::path& at, const std::vector<std::string>& folders, std::string content = "x") {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      why_ = std::string("/dev/fuse cannot be opened (") + std::strerror(errno) + "): no FUSE mount here";
      return;
    }
    ::close(fd);
    root_ = at / "mnt";
    auto registered = platform_.register_root({root_, at / "store", {}});
    if (!registered) {
      why_ = registered.error().text();
      return;
    }
    sync_root_ = *registered;
    callbacks_ = std::make_shared<ScriptedCallbacks>();
    callbacks_->disable_population = false;  // each folder is fetched when first looked into
    for (const auto& f : folders) {
      callbacks_->folders[""].push_back(folder_spec(f, "folder:" + f));
      callbacks_->folders["folder:" + f] = {file_spec("x", "file:" + f, content.size())};
      callbacks_->contents["file:" + f] = content;
    }
    callbacks_->during_fetch = [gate = gate_] {
      std::unique_lock l(gate->mu);
      ++gate->waiting;
      gate->cv.notify_all();
      gate->cv.wait(l, [&] { return !gate->stalled; });
      --gate->waiting;
    };
    if (auto c = sync_root_->connect(callbacks_); !c) {
      why_ = c.error().text();
      sync_root_.reset();
    }
  }
  ~StalledMount() {
    release();
    if (sync_root_) sync_root_->disconnect();
  }
  StalledMount(const StalledMount&) = delete;
  StalledMount& operator=(const StalledMount&) = delete;

  // Empty when the mount is there; otherwise why not.
  const std::string& unavailable() const { return why_; }
  const std::filesystem::path& root() const { return root_; }
  ScriptedCallbacks& callbacks() { return *callbacks_; }

  // From now on every look and read that asks the callbacks waits.
  void stall() {
    std::lock_guard l(gate_->mu);
    gate_->stalled = true;
  }
  // Until at least n of them wait, or the bound passes.
  bool wait_stalled(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock l(gate_->mu);
    return gate_->cv.wait_for(l, bound, [&] { return gate_->waiting >= n; });
  }
  void release() {
    {
      std::lock_guard l(gate_->mu);
      gate_->stalled = false;
    }
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool stalled = false;
    std::size_t waiting = 0;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::string why_;
  std::filesystem::path root_;
  platform::FuseSyncRootPlatform platform_;
  std::shared_ptr<platform::SyncRoot> sync_root_;
  std::shared_ptr<ScriptedCallbacks> callbacks_;
};

}  // namespace quorvane::testsupport
