#define FUSE_USE_VERSION 312
#include "platform/fuse_sync_root.hpp"

#include "common/log.hpp"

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
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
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
//
// The low-level interface: the kernel names entries by node ids of ours, keeps what it was
// told of them for kCacheTimeout, and forgets them by itself. Each node remembers its
// parent and name (the store is reached by path for the rules that need one) and, for a
// folder, a descriptor of it, so a look-up opens one name in a folder already open instead
// of walking from the store's top.
//
// What the kernel keeps stays true: other programs' changes pass through the kernel, which
// updates its own view; the provider's changes reach the store directly, and the store
// tells them (StoreWatcher) to this file system, which tells the kernel at once what it
// must forget: the attributes of a changed entry, the content of a dehydrated or updated
// file, the name of a removed or moved entry (and everything under it).

// Long, since nothing changes behind the kernel's back without being told (see above); the
// bound only limits what a change that somehow went untold could do.
constexpr double kCacheTimeout = 30.0;

// Requests of the kernel run on the session's threads. A notice to the kernel from one of
// them may wait for a lock the kernel holds for that very request (the folder of a
// look-up, the page of a read): such notices are queued for the notifier thread instead.
thread_local bool t_in_request = false;
struct InRequest {
  InRequest() { t_in_request = true; }
  ~InRequest() { t_in_request = false; }
  InRequest(const InRequest&) = delete;
  InRequest& operator=(const InRequest&) = delete;
};

using SharedFd = std::shared_ptr<common::UniqueFd>;

struct DirHandle {
  std::string rel;
  SharedFd dir;
  std::vector<std::string> names;  // ".", ".." and the entries, read at offset 0
  bool trimmed = false;
};
constexpr std::size_t kTrimAfterEntries = 4096;

class FileSystem final : public StoreWatcher {
 public:
  explicit FileSystem(std::shared_ptr<SyncRootStore> store) : store_(std::move(store)) {
    Node root;
    root.dir = std::make_shared<common::UniqueFd>(
        ::open(store_->store_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    nodes_.emplace(FUSE_ROOT_ID, std::move(root));
  }
  ~FileSystem() override { stop(); }

  SyncRootStore& store() { return *store_; }

  void start(fuse_session* se) {
    {
      std::unique_lock l(session_mu_);
      se_ = se;
    }
    notifier_ = std::thread([this] { notify_loop(); });
  }
  // Before the session is destroyed: no notice reaches it afterwards.
  void stop() {
    {
      std::lock_guard l(queue_mu_);
      stopping_ = true;
    }
    queue_cv_.notify_all();
    if (notifier_.joinable()) notifier_.join();
    std::unique_lock l(session_mu_);
    se_ = nullptr;
  }

  // What a request names.
  struct Target {
    std::string rel;
    SharedFd dir;         // the entry itself, when a folder
    SharedFd parent_dir;  // the folder that holds it (none for the root)
    std::string name;
    ino_t store_ino = 0;
  };
  std::optional<Target> target(fuse_ino_t id) {
    std::lock_guard l(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    Target t;
    t.dir = it->second.dir;
    t.name = it->second.name;
    t.store_ino = it->second.store_ino;
    if (id != FUSE_ROOT_ID) {
      auto p = nodes_.find(it->second.parent);
      if (p == nodes_.end()) return std::nullopt;
      t.parent_dir = p->second.dir;
    }
    auto rel = rel_locked(id);
    if (!rel) return std::nullopt;
    t.rel = std::move(*rel);
    return t;
  }

  // A look-up's answer: the node of that name (one more look-up of it for the kernel).
  fuse_ino_t remember(fuse_ino_t parent, const std::string& name, SyncRootStore::Looked& looked) {
    std::lock_guard l(mu_);
    auto p = nodes_.find(parent);
    if (p == nodes_.end()) return 0;
    if (auto c = p->second.children.find(name); c != p->second.children.end()) {
      auto& node = nodes_.at(c->second);
      if (node.store_ino == looked.st.st_ino) {
        ++node.lookups;
        if (!node.dir && looked.dir) node.dir = std::make_shared<common::UniqueFd>(std::move(looked.dir));
        return c->second;
      }
      detach_locked(c->second, nullptr);  // another entry has the name now
    }
    const fuse_ino_t id = next_id_++;
    Node node;
    node.parent = parent;
    node.name = name;
    node.lookups = 1;
    node.store_ino = looked.st.st_ino;
    if (looked.dir) node.dir = std::make_shared<common::UniqueFd>(std::move(looked.dir));
    nodes_.emplace(id, std::move(node));
    nodes_.at(parent).children.emplace(name, id);
    return id;
  }

  void forget(fuse_ino_t id, std::uint64_t count) {
    std::lock_guard l(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end() || id == FUSE_ROOT_ID) return;
    auto& node = it->second;
    node.lookups = count >= node.lookups ? 0 : node.lookups - count;
    if (node.lookups > 0) return;
    if (node.attached)
      if (auto p = nodes_.find(node.parent); p != nodes_.end()) {
        auto c = p->second.children.find(node.name);
        if (c != p->second.children.end() && c->second == id) p->second.children.erase(c);
      }
    // Its children, if any are still known, lose their way to the top: their requests
    // find no path and fail as for a removed entry.
    for (auto& [name, child] : node.children)
      if (auto c = nodes_.find(child); c != nodes_.end()) c->second.attached = false;
    nodes_.erase(it);
  }

  // Other programs' removals and renames, done through this file system.
  void unlinked(fuse_ino_t parent, const std::string& name) {
    std::lock_guard l(mu_);
    if (auto c = child_locked(parent, name)) detach_locked(*c, nullptr);
  }
  void renamed(fuse_ino_t parent, const std::string& name, fuse_ino_t new_parent, const std::string& new_name) {
    std::lock_guard l(mu_);
    auto moving = child_locked(parent, name);
    if (auto there = child_locked(new_parent, new_name); there && there != moving) detach_locked(*there, nullptr);
    if (!moving) return;
    if (auto p = nodes_.find(parent); p != nodes_.end()) p->second.children.erase(name);
    auto& node = nodes_.at(*moving);
    node.parent = new_parent;
    node.name = new_name;
    if (auto p = nodes_.find(new_parent); p != nodes_.end()) p->second.children[new_name] = *moving;
    else node.attached = false;
  }

  // Whether the kernel may keep the file's cached pages at this open: the file is the one
  // it was at the last open, and unchanged since (size and last write).
  bool keep_cache(fuse_ino_t id, const struct stat& st) {
    std::lock_guard l(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return false;
    const std::array<std::int64_t, 4> stamp{static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                                            static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
    const bool same = it->second.opened == stamp;
    it->second.opened = stamp;
    return same;
  }

  // ---- the provider's changes (StoreWatcher) ----
  void changed(std::string_view rel, Change change) override {
    std::vector<fuse_ino_t> attrs;  // attributes to drop (never waits in the kernel)
    std::optional<fuse_ino_t> content;
    std::optional<std::pair<fuse_ino_t, std::string>> name;  // a name to drop
    {
      std::lock_guard l(mu_);
      auto [parent, node, leaf] = resolve_locked(rel);
      if (change == Change::Removed) {
        if (parent) {
          attrs.push_back(*parent);
          name.emplace(*parent, std::string(leaf));
        }
        if (node) detach_locked(*node, &attrs);
      } else if (node) {
        attrs.push_back(*node);
        if (change == Change::Content) {
          content = *node;
          nodes_.at(*node).opened.reset();
        }
        // The folder's own times change with its entries'.
        if (parent && change == Change::Content) attrs.push_back(*parent);
      }
    }
    std::shared_lock s(session_mu_);
    if (!se_) return;
    for (auto id : attrs) (void)fuse_lowlevel_notify_inval_inode(se_, id, -1, 0);
    if (content) {
      if (t_in_request) queue(Notice{*content, {}});
      else (void)fuse_lowlevel_notify_inval_inode(se_, *content, 0, 0);
    }
    // Dropping a name takes the kernel's lock of its folder, which a request in progress
    // may hold while it waits for the provider: always left to the notifier thread. The
    // node was detached above, so until then the kernel's stale name leads nowhere.
    if (name) queue(Notice{name->first, std::move(name->second)});
  }

 private:
  struct Node {
    fuse_ino_t parent = 0;
    std::string name;
    std::uint64_t lookups = 0;
    ino_t store_ino = 0;
    bool attached = true;  // still the entry under parent/name
    SharedFd dir;          // folders: an O_PATH descriptor
    std::unordered_map<std::string, fuse_ino_t> children;
    std::optional<std::array<std::int64_t, 4>> opened;  // the file as at its last open
  };
  struct Notice {
    fuse_ino_t id;
    std::string name;  // empty: the node's content; else that name in the folder id
  };

  std::optional<std::string> rel_locked(fuse_ino_t id) const {
    std::vector<const std::string*> parts;
    while (id != FUSE_ROOT_ID) {
      auto it = nodes_.find(id);
      if (it == nodes_.end() || !it->second.attached) return std::nullopt;
      parts.push_back(&it->second.name);
      id = it->second.parent;
    }
    std::string rel;
    for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
      if (!rel.empty()) rel += '/';
      rel += **p;
    }
    return rel;
  }

  std::optional<fuse_ino_t> child_locked(fuse_ino_t parent, const std::string& name) const {
    auto p = nodes_.find(parent);
    if (p == nodes_.end()) return std::nullopt;
    auto c = p->second.children.find(name);
    if (c == p->second.children.end()) return std::nullopt;
    return c->second;
  }

  // The known node of rel and of its folder, when the kernel knows them.
  std::tuple<std::optional<fuse_ino_t>, std::optional<fuse_ino_t>, std::string_view> resolve_locked(std::string_view rel) const {
    if (rel.empty()) return {std::nullopt, FUSE_ROOT_ID, {}};
    std::optional<fuse_ino_t> cur = FUSE_ROOT_ID, parent;
    std::string_view leaf;
    std::size_t start = 0;
    for (;;) {
      auto slash = rel.find('/', start);
      leaf = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      parent = cur;
      cur = cur ? child_locked(*cur, std::string(leaf)) : std::nullopt;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
      if (!cur) return {std::nullopt, std::nullopt, {}};
    }
    return {parent, cur, leaf};
  }

  // The node no longer stands at its name: requests on it (and on what is under it) find
  // no path; their attributes are collected to be dropped.
  void detach_locked(fuse_ino_t id, std::vector<fuse_ino_t>* attrs) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    if (auto p = nodes_.find(it->second.parent); p != nodes_.end()) {
      auto c = p->second.children.find(it->second.name);
      if (c != p->second.children.end() && c->second == id) p->second.children.erase(c);
    }
    it->second.attached = false;
    if (!attrs) return;
    std::vector<fuse_ino_t> todo{id};
    while (!todo.empty()) {
      auto n = todo.back();
      todo.pop_back();
      attrs->push_back(n);
      if (auto c = nodes_.find(n); c != nodes_.end())
        for (auto& [name, child] : c->second.children) todo.push_back(child);
    }
  }

  void queue(Notice n) {
    {
      std::lock_guard l(queue_mu_);
      if (stopping_) return;
      pending_.push_back(std::move(n));
    }
    queue_cv_.notify_one();
  }

  void notify_loop() {
    std::unique_lock l(queue_mu_);
    for (;;) {
      queue_cv_.wait(l, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      Notice n = std::move(pending_.front());
      pending_.pop_front();
      l.unlock();
      {
        std::shared_lock s(session_mu_);
        if (se_) {
          if (n.name.empty()) (void)fuse_lowlevel_notify_inval_inode(se_, n.id, 0, 0);
          else (void)fuse_lowlevel_notify_inval_entry(se_, n.id, n.name.c_str(), n.name.size());
        }
      }
      l.lock();
    }
  }

  std::shared_ptr<SyncRootStore> store_;
  std::mutex mu_;
  std::unordered_map<fuse_ino_t, Node> nodes_;
  fuse_ino_t next_id_ = FUSE_ROOT_ID + 1;

  std::shared_mutex session_mu_;
  fuse_session* se_ = nullptr;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Notice> pending_;
  bool stopping_ = false;
  std::thread notifier_;
};

FileSystem& fs_of(fuse_req_t req) { return *static_cast<FileSystem*>(fuse_req_userdata(req)); }
CallerInfo caller(fuse_req_t req) { return CallerInfo{fuse_req_ctx(req)->pid}; }

SyncRootStore::UserHandle* handle_of(fuse_file_info* fi) {
  return fi ? reinterpret_cast<SyncRootStore::UserHandle*>(fi->fh) : nullptr;
}

std::string join(const std::string& dir, const char* name) { return dir.empty() ? std::string(name) : dir + "/" + name; }

template <class T>
int code_of(const SyncResult<T>& r) {
  return r ? 0 : r.error().code;
}

fuse_entry_param entry_param(fuse_ino_t id, const struct stat& st) {
  fuse_entry_param e{};
  e.ino = id;
  e.attr = st;
  e.attr_timeout = kCacheTimeout;
  e.entry_timeout = kCacheTimeout;
  return e;
}

// Looks name up in the folder parent (held open) and answers with its entry.
void reply_entry_of(fuse_req_t req, fuse_ino_t parent, const FileSystem::Target& t, const char* name) {
  auto& fs = fs_of(req);
  auto looked = fs.store().user_lookup_at(t.dir->get(), name, true);
  if (!looked) {
    fuse_reply_err(req, looked.error().code);
    return;
  }
  const struct stat st = looked->st;
  const fuse_ino_t id = fs.remember(parent, name, *looked);
  if (id == 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  auto e = entry_param(id, st);
  if (fuse_reply_entry(req, &e) != 0) fs.forget(id, 1);
}

// The folder a request names, or the error to answer.
std::expected<FileSystem::Target, int> folder_target(fuse_req_t req, fuse_ino_t id) {
  auto t = fs_of(req).target(id);
  if (!t) return std::unexpected(ENOENT);
  if (!t->dir || !*t->dir) return std::unexpected(ENOTDIR);
  return std::move(*t);
}

void op_init(void*, fuse_conn_info* conn) {
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  // Content goes from the store's file to the kernel without a copy through the program.
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  InRequest in;
  auto t = folder_target(req, parent);
  if (!t) {
    fuse_reply_err(req, t.error());
    return;
  }
  if (auto p = fs_of(req).store().user_enter(t->dir->get(), t->rel, caller(req)); !p) {
    fuse_reply_err(req, p.error().code);
    return;
  }
  reply_entry_of(req, parent, *t, name);
}

void op_forget(fuse_req_t req, fuse_ino_t id, uint64_t count) {
  fs_of(req).forget(id, count);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) fs_of(req).forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

// What other programs see of a node: through the open handle, the folder's own descriptor,
// or its name in its folder (which must still hold the same entry).
SyncResult<struct stat> stat_of(FileSystem& fs, fuse_ino_t id, fuse_file_info* fi) {
  if (auto* h = handle_of(fi)) return fs.store().user_fgetattr(*h);
  auto t = fs.target(id);
  if (!t) return std::unexpected(SyncRootError{ENOENT, {}});
  if (t->dir && *t->dir) return fs.store().user_stat_fd(t->dir->get());
  if (!t->parent_dir || !*t->parent_dir) return std::unexpected(SyncRootError{ENOENT, {}});
  auto looked = fs.store().user_lookup_at(t->parent_dir->get(), t->name, false);
  if (!looked) return std::unexpected(looked.error());
  if (looked->st.st_ino != t->store_ino) return std::unexpected(SyncRootError{ENOENT, {}});
  return looked->st;
}

void op_getattr(fuse_req_t req, fuse_ino_t id, fuse_file_info* fi) {
  InRequest in;
  auto st = stat_of(fs_of(req), id, fi);
  if (!st) fuse_reply_err(req, st.error().code);
  else fuse_reply_attr(req, &*st, kCacheTimeout);
}

void op_setattr(fuse_req_t req, fuse_ino_t id, struct stat* attr, int to_set, fuse_file_info* fi) {
  InRequest in;
  auto& fs = fs_of(req);
  auto& store = fs.store();
  auto* h = handle_of(fi);
  auto t = fs.target(id);
  // An entry removed while open is still named by the handle's path, as the store knows it.
  std::string rel;
  if (t) rel = t->rel;
  else if (h) rel = h->rel;
  else {
    fuse_reply_err(req, ENOENT);
    return;
  }
  int err = 0;
  if (!err && (to_set & FUSE_SET_ATTR_MODE)) err = code_of(store.user_chmod(rel, attr->st_mode));
  if (!err && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    const uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    err = code_of(store.user_chown(rel, uid, gid));
  }
  if (!err && (to_set & FUSE_SET_ATTR_SIZE))
    err = code_of(store.user_truncate(h ? h->rel : rel, h, attr->st_size, caller(req)));
  if (!err && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
    struct timespec tv[2];
    tv[0] = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? timespec{0, UTIME_NOW}
            : (to_set & FUSE_SET_ATTR_ATIME)   ? attr->st_atim
                                               : timespec{0, UTIME_OMIT};
    tv[1] = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? timespec{0, UTIME_NOW}
            : (to_set & FUSE_SET_ATTR_MTIME)   ? attr->st_mtim
                                               : timespec{0, UTIME_OMIT};
    err = code_of(store.user_utimens(rel, tv, caller(req)));
  }
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  auto st = stat_of(fs, id, fi);
  if (!st) fuse_reply_err(req, st.error().code);
  else fuse_reply_attr(req, &*st, kCacheTimeout);
}

void op_readlink(fuse_req_t req, fuse_ino_t id) {
  InRequest in;
  auto t = fs_of(req).target(id);
  if (!t) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  auto r = fs_of(req).store().user_readlink(t->rel);
  if (!r) fuse_reply_err(req, r.error().code);
  else fuse_reply_readlink(req, r->c_str());
}

// The operations that make an entry: done by path, answered with the new entry.
template <class Make>
void make_entry(fuse_req_t req, fuse_ino_t parent, const char* name, Make make) {
  InRequest in;
  auto t = folder_target(req, parent);
  if (!t) {
    fuse_reply_err(req, t.error());
    return;
  }
  if (auto r = make(join(t->rel, name)); !r) {
    fuse_reply_err(req, r.error().code);
    return;
  }
  reply_entry_of(req, parent, *t, name);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  make_entry(req, parent, name, [&](const std::string& rel) { return fs_of(req).store().user_mkdir(rel, mode, caller(req)); });
}

void op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  make_entry(req, parent, name,
             [&](const std::string& rel) { return fs_of(req).store().user_symlink(link, rel, caller(req)); });
}

template <class Remove>
void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, Remove remove) {
  InRequest in;
  auto t = fs_of(req).target(parent);
  if (!t) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  auto r = remove(join(t->rel, name));
  if (r) fs_of(req).unlinked(parent, name);
  fuse_reply_err(req, code_of(r));
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove_entry(req, parent, name, [&](const std::string& rel) { return fs_of(req).store().user_unlink(rel, caller(req)); });
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove_entry(req, parent, name, [&](const std::string& rel) { return fs_of(req).store().user_rmdir(rel, caller(req)); });
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name,
               unsigned int flags) {
  InRequest in;
  auto& fs = fs_of(req);
  auto from = fs.target(parent), to = fs.target(new_parent);
  if (!from || !to) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  auto r = fs.store().user_rename(join(from->rel, name), join(to->rel, new_name), flags, caller(req));
  if (r) fs.renamed(parent, name, new_parent, new_name);
  fuse_reply_err(req, code_of(r));
}

// Hard links would give one placeholder two places.
void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

// The kernel keeps the file's pages across opens while the file is the same and unchanged;
// a change by the provider drops them at once (see above).
void answer_open(fuse_req_t req, fuse_ino_t id, fuse_file_info* fi, SyncRootStore::UserHandle* h) {
  struct stat st {};
  fi->keep_cache = ::fstat(h->fd.get(), &st) == 0 && fs_of(req).keep_cache(id, st) ? 1 : 0;
  fi->fh = reinterpret_cast<std::uint64_t>(h);
}

void op_open(fuse_req_t req, fuse_ino_t id, fuse_file_info* fi) {
  InRequest in;
  auto& fs = fs_of(req);
  auto t = fs.target(id);
  if (!t) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  auto r = fs.store().user_open(t->rel, fi->flags, caller(req));
  if (!r) {
    fuse_reply_err(req, r.error().code);
    return;
  }
  answer_open(req, id, fi, *r);
  if (fuse_reply_open(req, fi) != 0) fs.store().user_release(*r);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  InRequest in;
  auto& fs = fs_of(req);
  auto t = folder_target(req, parent);
  if (!t) {
    fuse_reply_err(req, t.error());
    return;
  }
  auto h = fs.store().user_create(join(t->rel, name), fi->flags, mode, caller(req));
  if (!h) {
    fuse_reply_err(req, h.error().code);
    return;
  }
  auto looked = fs.store().user_lookup_at(t->dir->get(), name, true);
  if (!looked) {
    fs.store().user_release(*h);
    fuse_reply_err(req, looked.error().code);
    return;
  }
  const struct stat st = looked->st;
  const fuse_ino_t id = fs.remember(parent, name, *looked);
  answer_open(req, id, fi, *h);
  auto e = entry_param(id, st);
  if (fuse_reply_create(req, &e, fi) != 0) {
    fs.store().user_release(*h);
    fs.forget(id, 1);
  }
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  InRequest in;
  auto* h = handle_of(fi);
  // A fetch the read waits for tells the kernel a longer length itself before the read
  // goes on, and leaves a shorter one to the read's short answer (SyncRootStore::run_fetch).
  if (auto p = fs_of(req).store().user_prepare_read(*h, offset, size, caller(req)); !p) {
    fuse_reply_err(req, p.error().code);
    return;
  }
  // Straight from the store's file (spliced when the kernel allows it).
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = h->fd.get();
  buf.buf[0].pos = offset;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void op_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  InRequest in;
  auto r = fs_of(req).store().user_write(*handle_of(fi), data, size, offset, caller(req));
  if (!r) fuse_reply_err(req, r.error().code);
  else fuse_reply_write(req, *r);
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  InRequest in;
  fs_of(req).store().user_release(handle_of(fi));
  fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  InRequest in;
  fuse_reply_err(req, code_of(fs_of(req).store().user_fsync(*handle_of(fi), datasync != 0)));
}

void op_opendir(fuse_req_t req, fuse_ino_t id, fuse_file_info* fi) {
  InRequest in;
  auto t = folder_target(req, id);
  if (!t) {
    fuse_reply_err(req, t.error());
    return;
  }
  auto* d = new DirHandle{t->rel, t->dir, {}};
  fi->fh = reinterpret_cast<std::uint64_t>(d);
  if (fuse_reply_open(req, fi) != 0) delete d;
}

// One page of the folder's entries from offset on; with plus, each with its attributes
// (and one look-up of it for the kernel), so that `ls -l` needs no look-up of its own.
void read_dir(fuse_req_t req, fuse_ino_t id, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
  InRequest in;
  auto& fs = fs_of(req);
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  if (offset == 0 || d->names.empty()) {
    if (auto p = fs.store().user_enter(d->dir->get(), d->rel, caller(req)); !p) {
      fuse_reply_err(req, p.error().code);
      return;
    }
    auto names = fs.store().user_names_at(d->dir->get());
    if (!names) {
      fuse_reply_err(req, names.error().code);
      return;
    }
    d->names = {".", ".."};
    d->names.insert(d->names.end(), std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
    // A big folder's first look built its listing on this thread (the service's pages,
    // the placeholders' records): what is freed of it goes back to the system now rather
    // than staying in this thread's heap.
    if (d->names.size() >= kTrimAfterEntries && !d->trimmed) {
      d->trimmed = true;
      (void)::malloc_trim(0);
    }
  }
  std::vector<char> buf(size);
  std::size_t used = 0;
  for (std::size_t i = static_cast<std::size_t>(std::max<off_t>(offset, 0)); i < d->names.size(); ++i) {
    const std::string& name = d->names[i];
    const off_t next = static_cast<off_t>(i + 1);
    const bool dots = i < 2;
    struct stat st {};
    fuse_ino_t child = 0;
    if (dots) {
      st.st_mode = S_IFDIR;
    } else {
      auto looked = fs.store().user_lookup_at(d->dir->get(), name, plus);
      if (!looked) continue;  // gone meanwhile
      st = looked->st;
      if (plus) child = fs.remember(id, name, *looked);
    }
    std::size_t n;
    if (plus) {
      auto e = entry_param(child, st);
      if (child == 0) e.attr_timeout = e.entry_timeout = 0;
      n = fuse_add_direntry_plus(req, buf.data() + used, size - used, name.c_str(), &e, next);
    } else {
      n = fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(), &st, next);
    }
    if (n > size - used) {
      if (child) fs.forget(child, 1);  // not given to the kernel after all
      break;
    }
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t id, size_t size, off_t offset, fuse_file_info* fi) {
  read_dir(req, id, size, offset, fi, false);
}
void op_readdirplus(fuse_req_t req, fuse_ino_t id, size_t size, off_t offset, fuse_file_info* fi) {
  read_dir(req, id, size, offset, fi, true);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<DirHandle*>(fi->fh);
  fuse_reply_err(req, 0);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  auto r = fs_of(req).store().user_statfs();
  if (!r) fuse_reply_err(req, r.error().code);
  else fuse_reply_statfs(req, &*r);
}

fuse_lowlevel_ops make_operations() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readlink = op_readlink;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.releasedir = op_releasedir;
  ops.statfs = op_statfs;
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
  std::shared_ptr<FileSystem> fs;
  fuse_session* session = nullptr;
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
