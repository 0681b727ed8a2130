#define FUSE_USE_VERSION 312
#include "platform/fuse_sync_root.hpp"

#include "common/log.hpp"

#include <fuse3/fuse.h>
#include <fuse3/fuse_log.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

constexpr std::string_view kFsType = "fuse.quorvane";
// How long a disconnect waits for the file system's threads (requests in progress may be
// waiting on the network; the provider cuts those short when it stops).
constexpr auto kStopBound = std::chrono::seconds(15);

auto log() { return common::logger("platform::fuse_sync_root"); }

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
std::set<std::string>& live_mounts() {
  static std::set<std::string> mounts;
  return mounts;
}

// ---- the file system's operations ------------------------------------------------------

struct DirHandle {
  std::string rel;
};

SyncRootStore& store_of() { return *static_cast<SyncRootStore*>(fuse_get_context()->private_data); }
CallerInfo caller() { return CallerInfo{fuse_get_context()->pid}; }

// "/a/b" to "a/b"; the kernel never passes "." or ".." components.
std::string rel_of(const char* path) {
  if (!path) return {};
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

SyncRootStore::UserHandle* handle_of(fuse_file_info* fi) {
  return fi ? reinterpret_cast<SyncRootStore::UserHandle*>(fi->fh) : nullptr;
}

template <class T>
int answer(const SyncResult<T>& r) {
  return r ? 0 : -r.error().code;
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  // Every look goes to the store: the provider changes it directly, outside the kernel's view.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  return fuse_get_context()->private_data;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (auto* h = handle_of(fi)) {
    auto r = store_of().user_fgetattr(*h);
    if (!r) return -r.error().code;
    *st = *r;
    return 0;
  }
  auto r = store_of().user_getattr(rel_of(path), caller());
  if (!r) return -r.error().code;
  *st = *r;
  return 0;
}

int op_readlink(const char* path, char* buf, size_t size) {
  auto r = store_of().user_readlink(rel_of(path));
  if (!r) return -r.error().code;
  if (size == 0) return -EINVAL;
  const std::size_t n = std::min(size - 1, r->size());
  std::memcpy(buf, r->data(), n);
  buf[n] = '\0';
  return 0;
}

int op_mkdir(const char* path, mode_t mode) { return answer(store_of().user_mkdir(rel_of(path), mode, caller())); }
int op_unlink(const char* path) { return answer(store_of().user_unlink(rel_of(path), caller())); }
int op_rmdir(const char* path) { return answer(store_of().user_rmdir(rel_of(path), caller())); }
int op_symlink(const char* target, const char* path) {
  return answer(store_of().user_symlink(target, rel_of(path), caller()));
}
int op_rename(const char* from, const char* to, unsigned int flags) {
  return answer(store_of().user_rename(rel_of(from), rel_of(to), flags, caller()));
}
// Hard links would give one placeholder two places.
int op_link(const char*, const char*) { return -EPERM; }

// The entry an operation names: by its path, or (the path being null) by its open handle.
std::string target_rel(const char* path, fuse_file_info* fi) {
  if (path) return rel_of(path);
  auto* h = handle_of(fi);
  return h ? h->rel : std::string();
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return answer(store_of().user_chmod(target_rel(path, fi), mode));
}
int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return answer(store_of().user_chown(target_rel(path, fi), uid, gid));
}
int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  auto* h = handle_of(fi);
  return answer(store_of().user_truncate(h ? h->rel : rel_of(path), h, size, caller()));
}
int op_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  return answer(store_of().user_utimens(target_rel(path, fi), tv, caller()));
}

int op_open(const char* path, fuse_file_info* fi) {
  auto r = store_of().user_open(rel_of(path), fi->flags, caller());
  if (!r) return -r.error().code;
  fi->fh = reinterpret_cast<std::uint64_t>(*r);
  fi->keep_cache = 0;
  return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  auto r = store_of().user_create(rel_of(path), fi->flags, mode, caller());
  if (!r) return -r.error().code;
  fi->fh = reinterpret_cast<std::uint64_t>(*r);
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  auto r = store_of().user_read(*handle_of(fi), buf, size, offset, caller());
  if (!r) return -r.error().code;
  return static_cast<int>(*r);
}

int op_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  auto r = store_of().user_write(*handle_of(fi), buf, size, offset, caller());
  if (!r) return -r.error().code;
  return static_cast<int>(*r);
}

int op_statfs(const char*, struct statvfs* st) {
  auto r = store_of().user_statfs();
  if (!r) return -r.error().code;
  *st = *r;
  return 0;
}

int op_flush(const char*, fuse_file_info*) { return 0; }
int op_release(const char*, fuse_file_info* fi) {
  store_of().user_release(handle_of(fi));
  return 0;
}
int op_fsync(const char*, int datasync, fuse_file_info* fi) {
  return answer(store_of().user_fsync(*handle_of(fi), datasync != 0));
}

int op_opendir(const char* path, fuse_file_info* fi) {
  fi->fh = reinterpret_cast<std::uint64_t>(new DirHandle{rel_of(path)});
  return 0;
}
int op_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  auto* dir = reinterpret_cast<DirHandle*>(fi->fh);
  auto r = store_of().user_readdir(dir->rel, caller());
  if (!r) return -r.error().code;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (auto& entry : *r)
    if (fill(buf, entry.name.c_str(), &entry.st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  return 0;
}
int op_releasedir(const char*, fuse_file_info* fi) {
  delete reinterpret_cast<DirHandle*>(fi->fh);
  return 0;
}

fuse_operations make_operations() {
  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.readlink = op_readlink;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.truncate = op_truncate;
  ops.utimens = op_utimens;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.statfs = op_statfs;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  return ops;
}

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
  std::shared_ptr<SyncRootStore> store;
  std::filesystem::path point;
  fuse* session = nullptr;
  std::mutex mu;          // guards session against its destruction
  bool destroyed = false;  // the loop ended (its connection may end before a disconnect)
  std::thread loop;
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
  static const fuse_operations ops = make_operations();
  m->session = fuse_new(&fargs, &ops, sizeof ops, store_.get());
  fuse_opt_free_args(&fargs);
  if (!m->session) return std::unexpected(SyncRootError{EIO, "The sync root's file system could not be created"});
  store_->attach(std::move(callbacks));
  if (fuse_mount(m->session, m->point.c_str()) != 0) {
    store_->detach(std::chrono::seconds(1));
    fuse_destroy(m->session);
    return std::unexpected(SyncRootError{EIO, "The sync root could not be mounted (is /dev/fuse there?)"});
  }
  {
    std::lock_guard l(live_mu());
    live_mounts().insert(m->point.string());
  }
  // The thread owns what it serves, so a thread that outlives a disconnect stays sound.
  m->loop = std::thread([m] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, 16);
    (void)fuse_loop_mt(m->session, cfg);
    fuse_loop_cfg_destroy(cfg);
    {
      std::lock_guard l(m->mu);
      fuse_destroy(m->session);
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
  {
    std::lock_guard l(m->mu);
    if (!m->destroyed) fuse_exit(m->session);
  }
  // The kernel ends the connection once the mount is gone and its files are closed;
  // the serving threads then see the end of /dev/fuse and stop.
  if (int e = our_mount_at(m->point) ? detach_mount(m->point) : 0; e != 0)
    log()->warn("the sync root at {} could not be unmounted: {}", m->point.string(), std::strerror(e));
  {
    std::lock_guard l(live_mu());
    live_mounts().erase(m->point.string());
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
  // A mount would hide whatever the folder holds.
  if (!std::filesystem::is_empty(root, ec) || ec) return std::unexpected(os_error(ec ? ec.value() : ENOTEMPTY));
  auto store = SyncRootStore::open(location.store, root);
  if (!store) return std::unexpected(store.error());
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
  std::set<std::string> mounts;
  {
    std::lock_guard l(live_mu());
    mounts.swap(live_mounts());
  }
  for (const auto& point : mounts) (void)detach_mount(point);
}

}  // namespace platform
