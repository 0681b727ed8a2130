#pragma once
// The node table of the sync root's FUSE file system: the node ids the kernel knows, what
// each names in the store, and the notices that tell the kernel what to forget. Shared by
// the operations table (fuse_operations.cpp) and the mount (fuse_sync_root.cpp).
#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include "common/fd.hpp"
#include "platform/sync_root/store.hpp"

#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace quorvane::platform::fuse {

// ---- the file system's operations ------------------------------------------------------
//
// The low-level interface: the kernel names entries by node ids of ours, keeps what it was
// told of them for kCacheTimeout, and forgets them by itself. Each node remembers its
// parent and name (the store is reached by path for the rules that need one). The folders
// used last keep a descriptor (kFolderFdsKept of them, whatever the tree's size, so a firm's
// thousands of folders stay within the usual open-file limit): a look-up then opens one
// name in a folder already open; another folder is opened again from its nearest open
// ancestor, one name at a time, each step checked to be the entry the node names.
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
inline thread_local bool t_in_request = false;
struct InRequest {
  InRequest() { t_in_request = true; }
  ~InRequest() { t_in_request = false; }
  InRequest(const InRequest&) = delete;
  InRequest& operator=(const InRequest&) = delete;
};

using SharedFd = std::shared_ptr<common::UniqueFd>;
constexpr std::size_t kFolderFdsKept = 256;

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
    root.is_dir = true;
    root_dir_ = std::make_shared<common::UniqueFd>(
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
    Target t;
    bool is_dir = false;
    fuse_ino_t parent = 0;
    {
      std::lock_guard l(mu_);
      auto it = nodes_.find(id);
      if (it == nodes_.end()) return std::nullopt;
      is_dir = it->second.is_dir;
      t.name = it->second.name;
      t.store_ino = it->second.store_ino;
      parent = it->second.parent;
      if (id != FUSE_ROOT_ID && !nodes_.contains(parent)) return std::nullopt;
      auto rel = rel_locked(id);
      if (!rel) return std::nullopt;
      t.rel = std::move(*rel);
    }
    if (is_dir) {
      // No way to it any more: the folder went, as for a removed entry.
      t.dir = folder_fd(id);
      if (!t.dir) return std::nullopt;
    }
    if (id != FUSE_ROOT_ID) t.parent_dir = folder_fd(parent);
    return t;
  }

  // Held by a look-up in `folder` from its read of the store until its node is made (and
  // the kernel is given what was read): a provider's change of a name there meanwhile finds
  // no node yet, and still tells the kernel to drop the name (see changed).
  class Reading {
   public:
    Reading(FileSystem& fs, fuse_ino_t folder) : fs_(fs), folder_(folder) {
      std::lock_guard l(fs_.mu_);
      ++fs_.reading_[folder_];
    }
    ~Reading() {
      std::lock_guard l(fs_.mu_);
      if (auto it = fs_.reading_.find(folder_); it != fs_.reading_.end() && --it->second == 0) fs_.reading_.erase(it);
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    FileSystem& fs_;
    fuse_ino_t folder_;
  };

  // A look-up's answer: the node of that name (one more look-up of it for the kernel).
  fuse_ino_t remember(fuse_ino_t parent, const std::string& name, SyncRootStore::Looked& looked) {
    std::lock_guard l(mu_);
    if (!nodes_.contains(parent)) return 0;
    if (auto c = child_locked(parent, name)) {
      auto& node = nodes_.at(*c);
      if (node.store_ino == looked.st.st_ino) {
        ++node.lookups;
        if (looked.dir) {
          node.is_dir = true;
          keep_fd_locked(*c, std::make_shared<common::UniqueFd>(std::move(looked.dir)));
        }
        return *c;
      }
      detach_locked(*c, nullptr);  // another entry has the name now
    }
    const fuse_ino_t id = next_id_++;
    Node node;
    node.parent = parent;
    node.name = name;
    node.lookups = 1;
    node.store_ino = looked.st.st_ino;
    node.is_dir = static_cast<bool>(looked.dir);
    auto& stored = nodes_.emplace(id, std::move(node)).first->second;
    children_[parent].emplace(stored.name, id);
    if (looked.dir) keep_fd_locked(id, std::make_shared<common::UniqueFd>(std::move(looked.dir)));
    return id;
  }

  void forget(fuse_ino_t id, std::uint64_t count) {
    std::lock_guard l(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end() || id == FUSE_ROOT_ID) return;
    auto& node = it->second;
    node.lookups = count >= node.lookups ? 0 : node.lookups - count;
    if (node.lookups > 0) return;
    if (node.attached) unlink_child_locked(node.parent, node.name, id);
    // Its children, if any are still known, lose their way to the top: their requests
    // find no path and fail as for a removed entry.
    if (auto own = children_.find(id); own != children_.end()) {
      for (auto& [name, child] : own->second)
        if (auto c = nodes_.find(child); c != nodes_.end()) c->second.attached = false;
      children_.erase(own);
    }
    opened_.erase(id);
    drop_fd_locked(id);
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
    // The key is the node's own name: it goes before the name changes.
    if (auto c = children_.find(parent); c != children_.end()) c->second.erase(name);
    auto& node = nodes_.at(*moving);
    node.parent = new_parent;
    node.name = new_name;
    if (nodes_.contains(new_parent)) {
      auto& names = children_[new_parent];
      names.erase(node.name);
      names.emplace(node.name, *moving);
    } else {
      node.attached = false;
    }
  }

  // Whether the kernel may keep the file's cached pages at this open: the file is the one
  // it was at the last open, and unchanged since (size and last write).
  bool keep_cache(fuse_ino_t id, const struct stat& st) {
    std::lock_guard l(mu_);
    if (!nodes_.contains(id)) return false;
    const Stamp stamp{static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
    auto [it, fresh] = opened_.try_emplace(id, stamp);
    const bool same = !fresh && it->second == stamp;
    it->second = stamp;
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
        if (parent) attrs.push_back(*parent);
        // The kernel holds a name only as the entry of a node of ours, or soon will when a
        // look-up there is under way: a name without either (a placeholder just made where
        // none stood) has nothing to drop. (A look-up that found nothing was answered with
        // an error, which the kernel never keeps.)
        if (parent && (node || reading_.contains(*parent))) name.emplace(*parent, std::string(leaf));
        if (node) detach_locked(*node, &attrs);
      } else if (node) {
        attrs.push_back(*node);
        if (change == Change::Content) {
          content = *node;
          opened_.erase(*node);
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
    bool is_dir = false;
  };
  // A file as at its last open: inode, size, last write.
  using Stamp = std::array<std::int64_t, 4>;
  struct Notice {
    fuse_ino_t id;
    std::string name;  // empty: the node's content; else that name in the folder id
  };

  // An O_PATH descriptor of the folder node id: kept, or opened again from its nearest
  // ancestor that has one (none when the way no longer leads to the same entries).
  SharedFd folder_fd(fuse_ino_t id) {
    if (id == FUSE_ROOT_ID) return root_dir_;
    std::vector<std::pair<std::string, ino_t>> steps;  // from the ancestor down to id
    SharedFd at;
    {
      std::lock_guard l(mu_);
      for (fuse_ino_t cur = id;;) {
        if (cur == FUSE_ROOT_ID) {
          at = root_dir_;
          break;
        }
        if (auto k = fd_index_.find(cur); k != fd_index_.end()) {
          kept_fds_.splice(kept_fds_.begin(), kept_fds_, k->second);
          at = k->second->second;
          break;
        }
        auto it = nodes_.find(cur);
        if (it == nodes_.end() || !it->second.attached || !it->second.is_dir) return nullptr;
        steps.emplace_back(it->second.name, it->second.store_ino);
        cur = it->second.parent;
      }
    }
    for (auto s = steps.rbegin(); s != steps.rend(); ++s) {
      if (!at || !*at) return nullptr;
      auto looked = store_->user_lookup_at(at->get(), s->first, true);
      if (!looked || !looked->dir || looked->st.st_ino != s->second) return nullptr;
      at = std::make_shared<common::UniqueFd>(std::move(looked->dir));
    }
    if (!steps.empty()) {
      std::lock_guard l(mu_);
      if (nodes_.contains(id)) keep_fd_locked(id, at);
    }
    return at;
  }

  void keep_fd_locked(fuse_ino_t id, SharedFd fd) {
    if (auto k = fd_index_.find(id); k != fd_index_.end()) {
      k->second->second = std::move(fd);
      kept_fds_.splice(kept_fds_.begin(), kept_fds_, k->second);
      return;
    }
    kept_fds_.emplace_front(id, std::move(fd));
    fd_index_.emplace(id, kept_fds_.begin());
    if (kept_fds_.size() > kFolderFdsKept) {
      fd_index_.erase(kept_fds_.back().first);
      kept_fds_.pop_back();
    }
  }
  void drop_fd_locked(fuse_ino_t id) {
    if (auto k = fd_index_.find(id); k != fd_index_.end()) {
      kept_fds_.erase(k->second);
      fd_index_.erase(k);
    }
  }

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

  std::optional<fuse_ino_t> child_locked(fuse_ino_t parent, std::string_view name) const {
    auto p = children_.find(parent);
    if (p == children_.end()) return std::nullopt;
    auto c = p->second.find(name);
    if (c == p->second.end()) return std::nullopt;
    return c->second;
  }

  void unlink_child_locked(fuse_ino_t parent, std::string_view name, fuse_ino_t id) {
    auto p = children_.find(parent);
    if (p == children_.end()) return;
    auto c = p->second.find(name);
    if (c != p->second.end() && c->second == id) p->second.erase(c);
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
      cur = cur ? child_locked(*cur, leaf) : std::nullopt;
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
    unlink_child_locked(it->second.parent, it->second.name, id);
    it->second.attached = false;
    if (!attrs) return;
    std::vector<fuse_ino_t> todo{id};
    while (!todo.empty()) {
      auto n = todo.back();
      todo.pop_back();
      attrs->push_back(n);
      if (auto c = children_.find(n); c != children_.end())
        for (auto& [name, child] : c->second) todo.push_back(child);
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

  std::shared_ptr<SyncRootStore> store_;  // set at construction, then read-only
  std::mutex mu_;  // guards the node tables below, up to root_dir_ (FUSE threads, the store's watch)
  std::unordered_map<fuse_ino_t, Node> nodes_;
  // Beside the nodes rather than in them: most nodes are files, which have no children
  // and are seldom opened, and a big folder's nodes are many.
  // Each name is a view of the child node's own name (nodes stay where they are in nodes_,
  // and a name is unlinked here before it changes or its node goes): not a second copy of
  // every name the kernel knows.
  std::unordered_map<fuse_ino_t, std::unordered_map<std::string_view, fuse_ino_t>> children_;
  std::unordered_map<fuse_ino_t, Stamp> opened_;
  std::unordered_map<fuse_ino_t, unsigned> reading_;  // folder -> look-ups under way (Reading)
  fuse_ino_t next_id_ = FUSE_ROOT_ID + 1;
  SharedFd root_dir_;  // set at construction, then read-only
  // Under mu_: the folders used last, most recent first (a request's own copy stays open while it runs).
  std::list<std::pair<fuse_ino_t, SharedFd>> kept_fds_;
  std::unordered_map<fuse_ino_t, std::list<std::pair<fuse_ino_t, SharedFd>>::iterator> fd_index_;

  std::shared_mutex session_mu_;
  fuse_session* se_ = nullptr;  // guarded by session_mu_ (shared while a notice is sent)

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;  // with queue_mu_: a notice queued, or stopping
  std::deque<Notice> pending_;        // guarded by queue_mu_
  bool stopping_ = false;             // guarded by queue_mu_
  std::thread notifier_;              // started by start(), joined by stop() (the mount's thread)
};


}  // namespace quorvane::platform::fuse
