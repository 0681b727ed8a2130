#define FUSE_USE_VERSION 312
#include "platform/sync_root/fuse_sync_root.hpp"

#include "common/log.hpp"
#include "platform/sync_root/fuse_nodes.hpp"
#include "platform/sync_root/fuse_operations.hpp"

#include <fuse3/fuse_lowlevel.h>
#include <fuse3/fuse_log.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <map>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace quorvane::platform {
namespace {

constexpr std::string_view kFsType = "fuse.quorvane";
// How long a disconnect waits for the file system's threads (requests in progress may be
// waiting on the network; the provider cuts those short when it stops).
constexpr auto kStopBound = std::chrono::seconds(15);
// How long the program's orderly end waits for other programs to close the files they
// write through the mount: one that closes in time has its file whole; one still open at
// the bound is cut off (its file kept here, never sent).
constexpr auto kQuitWaitForWriters = std::chrono::seconds(10);

auto log() { return common::logger("quorvane::platform::fuse_sync_root"); }

SyncRootError os_error(int e) { return SyncRootError{e, {}}; }

// ---- mounts of ours --------------------------------------------------------------------

// "\040" and the other octal escapes of /proc/self/mountinfo.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = s.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>(std::stoi(std::string(oct), nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Whether a mount of ours (live or dead) sits at folder.
bool our_mount_at(const std::filesystem::path& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  const std::string want = folder.lexically_normal().string();
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    if (type == kFsType && unescape_mount_field(point) == want) return true;
  }
  return false;
}

// Runs fusermount3 with args; true when it ended with status 0 within a bound.
bool run_fusermount(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = "fusermount3";
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "fusermount3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (w < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Detaches the mount at folder at once (busy files keep its connection until closed).
int detach_mount(const std::filesystem::path& folder) {
  if (::umount2(folder.c_str(), MNT_DETACH) == 0) return 0;
  const int e = errno;
  if (e == EPERM && run_fusermount({"-u", "-z", "-q", folder.string()})) return 0;
  return e;
}

std::mutex& live_mu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& live_mounts() {  // guarded by live_mu()
  static std::set<std::string> mounts;
  return mounts;
}
// The stores the live mounts serve, for the writers an orderly end waits for.
std::map<std::string, std::weak_ptr<SyncRootStore>>& live_stores() {  // guarded by live_mu()
  static std::map<std::string, std::weak_ptr<SyncRootStore>> stores;
  return stores;
}


// Names of a report, a few of them: enough to find them by.
std::string some_names(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 10;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kShown) out += ", and " + std::to_string(names.size() - kShown) + " more";
  return out;
}

// What other programs left in the root folder while nothing was mounted, taken in before
// the mount hides it; told in the log, with where each went.
void take_in_found(SyncRootStore& store, const SyncRootLocation& location) {
  const auto aside = location.aside.empty() ? location.store.parent_path() / "found" : location.aside;
  auto report = store.take_in_found(store.root_path(), aside);
  if (!report) {
    log()->warn("Files found in the sync-root folder {} could not be looked at; they show there again once it is "
                "no longer mounted: {}",
                store.root_path().string(), report.error().text());
    return;
  }
  if (!report->taken.empty())
    log()->info("Files found in the sync-root folder {} were taken in as the user's: {}", store.root_path().string(),
                some_names(report->taken));
  if (!report->aside.empty())
    log()->warn("Files found in the sync-root folder {} that stand for nothing there are kept in {}: {}",
                store.root_path().string(), report->aside_folder.string(), some_names(report->aside));
  if (!report->left.empty())
    log()->warn("Files found in the sync-root folder {} could not be moved; they show there again once it is no "
                "longer mounted: {}",
                store.root_path().string(), some_names(report->left));
}

using fuse::FileSystem;
using fuse::make_operations;

void route_fuse_log(fuse_log_level level, const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string text = buf;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (level <= FUSE_LOG_ERR) log()->warn("{}", text);
  else log()->debug("{}", text);
}

}  // namespace

// One mount: the session, the thread that serves it, and what it serves.
struct FuseSyncRoot::Mount {
  // Set by connect() before the serving thread starts, then read-only.
  std::shared_ptr<SyncRootStore> store;
  std::filesystem::path point;
  std::shared_ptr<FileSystem> fs;
  fuse_session* session = nullptr;
  std::mutex mu;          // guards session against its destruction
  bool destroyed = false;  // guarded by mu: the loop ended (its connection may end before a disconnect)
  std::thread loop;        // the connecting thread's: started by connect(), joined by disconnect()
  std::promise<void> ended;
  std::shared_future<void> ended_future = ended.get_future().share();
};

FuseSyncRoot::~FuseSyncRoot() { disconnect(); }

SyncResult<> FuseSyncRoot::connect(std::shared_ptr<SyncRootCallbacks> callbacks) {
  if (mount_) return std::unexpected(os_error(EALREADY));
  {
    static std::once_flag once;
    std::call_once(once, [] { fuse_set_log_func(route_fuse_log); });
  }
  auto m = std::make_shared<Mount>();
  m->store = store_;
  m->point = store_->root_path();
  std::vector<std::string> args = {"quorvane", "-o", "fsname=quorvane,subtype=quorvane,default_permissions,auto_unmount"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  static const fuse_lowlevel_ops ops = make_operations();
  m->fs = std::make_shared<FileSystem>(store_);
  m->session = fuse_session_new(&fargs, &ops, sizeof ops, m->fs.get());
  fuse_opt_free_args(&fargs);
  if (!m->session) return std::unexpected(SyncRootError{EIO, "The sync root's file system could not be created"});
  store_->attach(std::move(callbacks));
  if (fuse_session_mount(m->session, m->point.c_str()) != 0) {
    store_->detach(std::chrono::seconds(1));
    fuse_session_destroy(m->session);
    return std::unexpected(SyncRootError{EIO, "The sync root could not be mounted (is /dev/fuse there?)"});
  }
  m->fs->start(m->session);
  store_->set_watcher(m->fs);
  {
    std::lock_guard l(live_mu());
    live_mounts().insert(m->point.string());
    live_stores()[m->point.string()] = store_;
  }
  // The thread owns what it serves, so a thread that outlives a disconnect stays sound.
  m->loop = std::thread([m] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, 16);
    (void)fuse_session_loop_mt(m->session, cfg);
    fuse_loop_cfg_destroy(cfg);
    m->fs->stop();
    {
      std::lock_guard l(m->mu);
      fuse_session_destroy(m->session);
      m->destroyed = true;
    }
    m->ended.set_value();
  });
  mount_ = std::move(m);
  return {};
}

void FuseSyncRoot::disconnect() {
  auto m = std::exchange(mount_, nullptr);
  if (!m) return;
  store_->set_watcher(nullptr);
  {
    std::lock_guard l(m->mu);
    if (!m->destroyed) fuse_session_exit(m->session);
  }
  // The kernel ends the connection once the mount is gone and its files are closed;
  // the serving threads then see the end of /dev/fuse and stop.
  if (int e = our_mount_at(m->point) ? detach_mount(m->point) : 0; e != 0)
    log()->warn("the sync root at {} could not be unmounted: {}", m->point.string(), std::strerror(e));
  {
    std::lock_guard l(live_mu());
    live_mounts().erase(m->point.string());
    live_stores().erase(m->point.string());
  }
  if (m->ended_future.wait_for(kStopBound) == std::future_status::ready) {
    m->loop.join();
  } else {
    log()->warn("the sync root's file system at {} is still busy; leaving it to end by itself", m->point.string());
    m->loop.detach();
  }
  (void)store_->detach(std::chrono::seconds(5));
}

SyncResult<> FuseSyncRoot::unregister() {
  disconnect();
  return store_->surface_into(store_->root_path());
}

SyncResult<std::shared_ptr<SyncRoot>> FuseSyncRootPlatform::register_root(const SyncRootLocation& location) {
  const auto root = location.root.lexically_normal();
  if (auto c = clean_stale_mount(root); !c) return std::unexpected(c.error());
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  auto store = SyncRootStore::open(location.store, root);
  if (!store) return std::unexpected(store.error());
  // A mount would hide whatever the folder holds.
  if (!std::filesystem::is_empty(root, ec)) take_in_found(**store, location);
  return std::shared_ptr<SyncRoot>(new FuseSyncRoot(std::move(*store)));
}

SyncResult<> clean_stale_mount(const std::filesystem::path& folder) {
  {
    std::lock_guard l(live_mu());
    if (live_mounts().count(folder.lexically_normal().string())) return std::unexpected(os_error(EBUSY));
  }
  for (int i = 0; i < 8 && our_mount_at(folder); ++i) {
    if (int e = detach_mount(folder); e != 0) return std::unexpected(os_error(e));
  }
  if (our_mount_at(folder)) return std::unexpected(os_error(EBUSY));
  return {};
}

void release_sync_root_mounts() {
  std::vector<std::shared_ptr<SyncRootStore>> stores;
  {
    std::lock_guard l(live_mu());
    for (const auto& [point, weak] : live_stores())
      if (auto s = weak.lock()) stores.push_back(std::move(s));
  }
  // The mount still serves meanwhile: a program that was writing finishes and closes.
  const auto deadline = std::chrono::steady_clock::now() + kQuitWaitForWriters;
  for (const auto& s : stores)
    if (!s->wait_writers_closed(deadline))
      log()->warn("a program still writes in the sync root at {}; its file is kept here, not sent",
                  s->root_path().string());
  std::set<std::string> mounts;
  {
    std::lock_guard l(live_mu());
    mounts.swap(live_mounts());
    live_stores().clear();
  }
  for (const auto& point : mounts) (void)detach_mount(point);
}

}  // namespace quorvane::platform
