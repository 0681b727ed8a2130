#include "platform/sync_root/fuse_operations.hpp"

#include "platform/sync_root/fuse_nodes.hpp"

#include <fuse3/fuse_lowlevel.h>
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

namespace quorvane::platform::fuse {
namespace {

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
  FileSystem::Reading reading(fs, parent);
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
  // With or without a handle, one route: a truncate by path opens a handle of its own.
  if (!err && (to_set & FUSE_SET_ATTR_SIZE))
    err = code_of(h ? store.user_truncate(*h, attr->st_size, caller(req))
                    : store.user_truncate_path(rel, attr->st_size, caller(req)));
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
// a change by the provider drops them at once (see above). A handle that does not write
// has nothing to flush at its close (op_flush does nothing): its close waits for no answer.
void answer_open(fuse_req_t req, fuse_ino_t id, fuse_file_info* fi, SyncRootStore::UserHandle* h) {
  struct stat st {};
  fi->keep_cache = ::fstat(h->fd.get(), &st) == 0 && fs_of(req).keep_cache(id, st) ? 1 : 0;
  fi->noflush = h->writes ? 0 : 1;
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
  auto hold = fs_of(req).store().user_prepare_read(*h, offset, size, caller(req));
  if (!hold) {
    fuse_reply_err(req, hold.error().code);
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
  // Each entry of a page with attributes is a look-up the kernel keeps.
  std::optional<FileSystem::Reading> reading;
  if (plus) reading.emplace(fs, id);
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
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  const bool big = d->trimmed;
  delete d;
  fuse_reply_err(req, 0);
  // What a big folder's pages freed (its names, each entry's look-up) goes back as well.
  if (big) (void)::malloc_trim(0);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  auto r = fs_of(req).store().user_statfs();
  if (!r) fuse_reply_err(req, r.error().code);
  else fuse_reply_statfs(req, &*r);
}

}  // namespace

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

}  // namespace quorvane::platform::fuse
