#pragma once
// A slow file system, as a stalled network share or FUSE mount is: a real FUSE mount
// whose lookups and reads wait, while the test says so, for the test to let them go.
// Each top-level folder holds one file "x"; the first look inside a folder and the first
// read of a file ask the test's callbacks, which is where they wait.
#include "platform/sync_root/fuse_sync_root.hpp"
#include "support/eventually.hpp"
#include "support/sync_root_callbacks.hpp"
#include "test_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// A share that went away, as the user meets it: a real FUSE file system in a process of its
// own (tests/support/stall_fs_main.cpp), stopped with SIGSTOP, so that every look-up under
// it waits in the kernel for as long as the test says, whoever makes it. Every name with a
// dot is a small file, every other name a folder, at any depth.
class StoppableMount {
 public:
  explicit StoppableMount(std::filesystem::path at) : root_(std::move(at)) {
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
      why_ = std::string("/dev/fuse cannot be opened (") + std::strerror(errno) + "): no FUSE mount here";
      return;
    }
    ::close(fuse);
    std::filesystem::create_directories(root_);
    std::string program = QUORVANE_STALL_FS_BINARY, mountpoint = root_.string();
    char* argv[] = {program.data(), mountpoint.data(), nullptr};
    if (int rc = ::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, ::environ); rc != 0) {
      why_ = std::string("stall-fs did not start: ") + std::strerror(rc);
      pid_ = -1;
      return;
    }
    if (!eventually([&] { return mounted(); })) why_ = "stall-fs did not mount " + mountpoint;
  }
  ~StoppableMount() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);  // it unmounts on its way out
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // What a stuck reader still held is let go of lazily.
    if (mounted()) (void)std::system(("fusermount3 -u -z '" + root_.string() + "' 2>/dev/null").c_str());
  }
  StoppableMount(const StoppableMount&) = delete;
  StoppableMount& operator=(const StoppableMount&) = delete;

  // Empty when the mount is there; otherwise why not.
  const std::string& unavailable() const { return why_; }
  const std::filesystem::path& root() const { return root_; }
  void stop() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

 private:
  bool mounted() const {
    std::ifstream in("/proc/self/mountinfo");
    const std::string want = " " + root_.string() + " ";
    for (std::string line; std::getline(in, line);)
      if (line.find(want) != std::string::npos) return true;
    return false;
  }
  std::filesystem::path root_;
  pid_t pid_ = -1;
  std::string why_;
};

// The threads of process `pid` that wait in the kernel for a FUSE daemon's answer.
inline std::size_t threads_waiting_on_fuse(int pid) {
  std::size_t n = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()), ::closedir);
  if (!dir) return 0;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/wchan");
    std::string wchan;
    std::getline(in, wchan);
    if (wchan.starts_with("request_wait_answer") || wchan.starts_with("fuse_")) ++n;
  }
  return n;
}

}  // namespace quorvane::testsupport
