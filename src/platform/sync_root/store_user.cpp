// What other programs ask of the store through a file system call.
#include "platform/sync_root/store_internal.hpp"

#include <sys/statvfs.h>

#include <algorithm>

namespace quorvane::platform {

using namespace store_detail;

namespace {
// A move into the desktop trash of this file system: ".Trash/<uid>" or ".Trash-<uid>" at the top.
bool in_trash(std::string_view rel) {
  auto first = rel.substr(0, rel.find('/'));
  return first == ".Trash" || first.starts_with(".Trash-");
}
}  // namespace

SyncResult<struct stat> SyncRootStore::user_fgetattr(UserHandle& h) {
  struct stat st {};
  if (::fstat(h.fd.get(), &st) != 0) return fail_errno();
  auto state = read_state(h.fd.get());
  if (!state) return std::unexpected(state.error());
  return user_stat_of(st, *state);
}

SyncResult<> SyncRootStore::user_enter(int dir_fd, std::string_view rel, CallerInfo caller) {
  auto state = read_state(dir_fd);
  if (!state) return std::unexpected(state.error());
  if (!*state || (*state)->populated) return {};
  auto r = ensure_populated(rel, caller, false);
  // Gone meanwhile: the look-up in it gives the answer.
  if (!r && (r.error().code == ENOENT || r.error().code == ENOTDIR)) return {};
  return r;
}

SyncResult<struct stat> SyncRootStore::user_stat_fd(int fd) {
  struct stat st {};
  if (::fstatat(fd, "", &st, AT_EMPTY_PATH) != 0) return fail_errno();
  // The state changes what other programs see of a file (the read-only view) and of a file
  // or folder in sync (its status-change time).
  std::optional<NodeState> state;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    auto s = read_state(fd);
    if (!s) return std::unexpected(s.error());
    state = std::move(*s);
  }
  return user_stat_of(st, state);
}

SyncResult<SyncRootStore::Looked> SyncRootStore::user_lookup_at(int dir_fd, std::string_view name, bool want_dir_fd) {
  if (!valid_name(name) || hidden_name(name)) return fail_code(ENOENT);
  common::UniqueFd fd(::openat(dir_fd, std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_errno();
  auto st = user_stat_fd(fd.get());
  if (!st) return std::unexpected(st.error());
  Looked out{*st, {}};
  if (want_dir_fd && S_ISDIR(st->st_mode)) out.dir = std::move(fd);
  return out;
}

SyncResult<std::vector<std::string>> SyncRootStore::user_names_at(int dir_fd) { return names_in(dir_fd); }

SyncResult<SyncRootStore::ReadHold> SyncRootStore::user_prepare_read(UserHandle& h, off_t offset, std::size_t size,
                                                                     CallerInfo caller) {
  if (offset < 0) return fail_code(EINVAL);
  const auto from = static_cast<std::uint64_t>(offset);
  // Answered only while the range is here: a fetch that fails after the range was found
  // takes it back, and the range is asked for again (the fetch is never waited for with the
  // hold taken, since taking back needs the hold alone).
  for (int fetches = 0;; ++fetches) {
    {
      ReadHold hold(content_mu_);
      auto there = range_on_disk(h.fd.get(), from, size);
      if (!there) return std::unexpected(there.error());
      if (*there) return hold;
    }
    if (fetches == 3) return fail_code(EIO);
    if (auto p = ensure_present(h.rel, h.fd.get(), h.ino, from, size, caller, false); !p) return std::unexpected(p.error());
  }
}

SyncResult<SyncRootStore::UserHandle*> SyncRootStore::user_open(std::string_view rel, int flags, CallerInfo caller) {
  if (!valid_rel(rel) || rel.empty() || rel_hidden(rel)) return fail_code(rel.empty() ? EISDIR : ENOENT);
  common::UniqueFd folder;
  if (auto p = ensure_ancestors_populated(rel, caller, &folder); !p) return std::unexpected(p.error());
  // The entry is opened in the folder the walk reached, every step of it a folder, rather
  // than by a second walk from the top; a walk that stopped short leaves it to the one
  // from the top, which gives the answer of the step that failed.
  auto e = folder ? entry_at(folder.get(), split_rel(rel).second) : load_entry(store_fd_.get(), rel);
  if (!e) return std::unexpected(e.error());
  if (e->is_dir()) return fail_code(EISDIR);
  const int access = flags & O_ACCMODE;
  const bool writes = access != O_RDONLY || (flags & O_TRUNC);
  if (e->placeholder() && e->state->readonly && writes) return fail_code(EACCES);
  // Opened for what the program asked: a read of content already on disk needs no write
  // access to the store (which may be full or read-only); a fetch opens its own.
  const int open_flags = (writes ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  common::UniqueFd fd(::open(proc_path(e->fd.get()).c_str(), open_flags));
  if (!fd) return fail_errno();
  const auto ino = static_cast<ino_t>(e->stx.stx_ino);
  if (auto r = register_user_open(ino, writes); !r) return std::unexpected(r.error());
  auto* h = new UserHandle{std::move(fd), ino, writes, false, std::string(rel)};
  if (flags & O_TRUNC) {
    if (auto t = user_truncate(*h, 0, caller); !t) {
      user_release(h);
      return std::unexpected(t.error());
    }
  } else if (e->placeholder() && e->is_file() && e->state->unsized) {
    // Its length is not known: the content comes first, so the program sees all of it.
    if (auto p = ensure_present(rel, h->fd.get(), ino, 0, UINT64_MAX, caller, false); !p) {
      user_release(h);
      return std::unexpected(p.error());
    }
  }
  return h;
}

SyncResult<SyncRootStore::UserHandle*> SyncRootStore::user_create(std::string_view rel, int flags, mode_t mode,
                                                                  CallerInfo caller) {
  if (!valid_rel(rel) || rel.empty()) return fail_code(EINVAL);
  if (rel_hidden(rel)) return fail_code(EPERM);
  if (auto p = ensure_ancestors_populated(rel, caller); !p) return std::unexpected(p.error());
  auto at = locate_in(store_fd_.get(), rel);
  if (!at) return std::unexpected(at.error());
  const int access = flags & O_ACCMODE;
  const int open_flags = (access == O_RDONLY ? O_RDONLY : O_RDWR) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(at->dir.get(), at->name.c_str(), open_flags, mode);
  if (fd < 0) {
    if (errno == EEXIST && !(flags & O_EXCL)) return user_open(rel, flags & ~O_CREAT, caller);
    return fail_errno();
  }
  common::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return fail_errno();
  if (auto r = register_user_open(st.st_ino, true); !r) return std::unexpected(r.error());
  auto* h = new UserHandle{std::move(owned), st.st_ino, true, false, std::string(rel)};
  // Marked before the program hears of the file: one whose maker is cut off before it has
  // written and closed it (killed, or the program quit) is never taken for a whole one.
  if (auto m = hold_mark(*h, false); !m) {
    user_release(h);
    return std::unexpected(m.error());
  }
  notify(ChangeNotice::Kind::Created, rel);
  return h;
}

SyncResult<std::size_t> SyncRootStore::user_write(UserHandle& h, const char* data, std::size_t size, off_t offset,
                                                  CallerInfo caller) {
  if (!h.writes) return fail_code(EBADF);
  if (offset < 0) return fail_code(EINVAL);
  auto state = read_state(h.fd.get());
  if (!state) return std::unexpected(state.error());
  if (*state && !(*state)->sync_root) {
    // An edit starts from the whole content.
    if (auto p = ensure_present(h.rel, h.fd.get(), h.ino, 0, UINT64_MAX, caller, false); !p)
      return std::unexpected(p.error());
    // Recorded before the bytes land, so no crash can leave an edit marked as none.
    auto w = update_state(*this, h.fd.get(), h.ino, [&](std::optional<NodeState>& fresh) -> SyncResult<bool> {
      if (!fresh) return false;
      fresh->in_sync = false;
      fresh->modified = static_cast<std::int64_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(fresh->modified) + size, INT64_MAX));
      return true;
    });
    if (!w) return std::unexpected(w.error());
  }
  if (!h.dirty)
    if (auto m = hold_mark(h, true); !m) return std::unexpected(m.error());
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(h.fd.get(), data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done > 0) break;
      return fail_errno();
    }
    done += static_cast<std::size_t>(n);
  }
  // Told at the first write and again at the close: a program may keep writing to a file
  // it keeps open, and the writer must not have to wait for the close to see it.
  const bool first = !h.wrote;
  h.wrote = true;
  if (first) notify(ChangeNotice::Kind::Modified, h.rel);
  return done;
}

SyncResult<> SyncRootStore::user_fsync(UserHandle& h, bool datasync) {
  if ((datasync ? ::fdatasync(h.fd.get()) : ::fsync(h.fd.get())) != 0) return fail_errno();
  // A program flushes what it means to keep: the file is whole as it stands (a save of an
  // office suite that keeps its document open), until the program writes again.
  settle_mark(h);
  return {};
}

void SyncRootStore::user_release(UserHandle* h) {
  if (!h) return;
  const bool wrote = h->wrote;
  const std::string rel = h->rel;
  release_open(h->ino, OpenMode::Read, h);
  delete h;
  if (wrote) notify(ChangeNotice::Kind::Modified, rel);
}

SyncResult<> SyncRootStore::user_truncate_path(std::string_view rel, off_t size, CallerInfo caller) {
  if (size < 0) return fail_code(EINVAL);
  // Cut to nothing at the open, as O_TRUNC does: nothing of the old content is fetched.
  auto h = user_open(rel, size == 0 ? (O_WRONLY | O_TRUNC) : O_WRONLY, caller);
  if (!h) return std::unexpected(h.error());
  SyncResult<> r;
  if (size > 0) r = user_truncate(**h, size, caller);
  user_release(*h);
  return r;
}

SyncResult<> SyncRootStore::user_truncate(UserHandle& h, off_t size, CallerInfo caller) {
  if (size < 0) return fail_code(EINVAL);
  if (!h.writes) return fail_code(EBADF);
  const std::string_view rel = h.rel;
  const int fd = h.fd.get();
  const ino_t ino = h.ino;
  if (!h.dirty)
    if (auto m = hold_mark(h, true); !m) return std::unexpected(m.error());

  auto state = read_state(fd);
  if (!state) return std::unexpected(state.error());
  const auto new_size = static_cast<std::uint64_t>(size);
  // Of a length that is not known nothing stays without its content: fetched first,
  // unless none of it is kept.
  if (*state && !(*state)->sync_root && (*state)->unsized && new_size > 0) {
    if (auto p = ensure_present(rel, fd, ino, 0, UINT64_MAX, caller, false); !p) return std::unexpected(p.error());
    state = read_state(fd);
    if (!state) return std::unexpected(state.error());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno();
  const auto old_size = static_cast<std::uint64_t>(st.st_size);
  // Cutting a file of unknown length to nothing is a change, whatever length it shows.
  const bool changes = old_size != new_size || (*state && (*state)->unsized);
  if (*state && !(*state)->sync_root && changes) {
    // What stays must be on disk first.
    if (auto p = ensure_present(rel, fd, ino, 0, std::min(old_size, new_size), caller, false); !p)
      return std::unexpected(p.error());
    auto w = update_state(*this, fd, ino, [&](std::optional<NodeState>& fresh) -> SyncResult<bool> {
      if (!fresh) return false;
      auto& s = *fresh;
      s.in_sync = false;
      const std::uint64_t diff = old_size > new_size ? old_size - new_size : new_size - old_size;
      s.modified = static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(s.modified) + diff, INT64_MAX));
      if (s.unsized) {
        s.unsized = false;
        s.present.clear();
      }
      if (s.partial) {
        trim_ranges(s.present, new_size);
        if (new_size > old_size) add_range(s.present, old_size, new_size);
        if (covered(s.present, 0, new_size)) {
          s.partial = false;
          s.present.clear();
        }
      }
      return true;
    });
    if (!w) return std::unexpected(w.error());
  }
  if (old_size != new_size && ::ftruncate(fd, size) != 0) return fail_errno();
  // Told as a write is: at a handle's first change (a save in place truncates first), and
  // again at its close.
  if (changes && !std::exchange(h.wrote, true)) notify(ChangeNotice::Kind::Modified, rel);
  return {};
}

SyncResult<> SyncRootStore::user_mkdir(std::string_view rel, mode_t mode, CallerInfo caller) {
  if (!valid_rel(rel) || rel.empty()) return fail_code(EEXIST);
  if (rel_hidden(rel)) return fail_code(EPERM);
  if (auto p = ensure_ancestors_populated(rel, caller); !p) return std::unexpected(p.error());
  auto at = locate_in(store_fd_.get(), rel);
  if (!at) return std::unexpected(at.error());
  if (::mkdirat(at->dir.get(), at->name.c_str(), mode) != 0) return fail_errno();
  notify(ChangeNotice::Kind::Created, rel);
  return {};
}

SyncResult<> SyncRootStore::user_unlink(std::string_view rel, CallerInfo caller) {
  if (!valid_rel(rel) || rel.empty() || rel_hidden(rel)) return fail_code(ENOENT);
  auto e = load_entry(store_fd_.get(), rel);
  if (!e) return std::unexpected(e.error());
  if (e->is_dir()) return fail_code(EISDIR);
  if (e->placeholder() && !deletion_allowed(DeleteNotice{full(rel), e->identity, false, e->stx.stx_ino, caller}))
    return fail_code(EACCES);
  if (auto r = remove_file(rel); !r) return r;
  notify(ChangeNotice::Kind::Removed, rel);
  return {};
}

SyncResult<> SyncRootStore::user_rmdir(std::string_view rel, CallerInfo caller) {
  if (!valid_rel(rel) || rel_hidden(rel)) return fail_code(ENOENT);
  if (rel.empty()) return fail_code(EBUSY);
  auto e = load_entry(store_fd_.get(), rel);
  if (!e) return std::unexpected(e.error());
  if (!e->is_dir()) return fail_code(ENOTDIR);
  if (e->placeholder() && !deletion_allowed(DeleteNotice{full(rel), e->identity, true, e->stx.stx_ino, caller}))
    return fail_code(EACCES);
  if (auto r = remove_dir(rel); !r) return r;
  notify(ChangeNotice::Kind::Removed, rel);
  return {};
}

SyncResult<> SyncRootStore::user_rename(std::string_view from, std::string_view to, unsigned int flags,
                                        CallerInfo caller) {
  if (!valid_rel(from) || !valid_rel(to) || from.empty() || rel_hidden(from)) return fail_code(ENOENT);
  if (to.empty()) return fail_code(EBUSY);
  if (rel_hidden(to)) return fail_code(EPERM);
  // Swapping two entries has no meaning for the service: refused.
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return fail_code(EINVAL);
  if (auto p = ensure_ancestors_populated(to, caller); !p) return std::unexpected(p.error());
  auto e = load_entry(store_fd_.get(), from);
  if (!e) return std::unexpected(e.error());
  const bool to_trash = in_trash(to) && !in_trash(from);
  std::optional<CallbackUse> cb;
  if (e->placeholder()) {
    cb.emplace(use_callbacks());
    if (!*cb) return fail_code(EACCES);
    Verdict v;
    if (to_trash) {
      v = (*cb)->notify_delete(DeleteNotice{full(from), e->identity, e->is_dir(), e->stx.stx_ino, caller});
    } else {
      v = (*cb)->notify_rename(
          RenameNotice{full(from), full(to), e->identity, e->is_dir(), true, true, e->stx.stx_ino, caller});
    }
    if (v != Verdict::Allow) return fail_code(EACCES);
  } else if (!(flags & RENAME_NOREPLACE)) {
    // Replacing a folder placeholder removes it: that is a deletion and is asked for.
    auto target = load_entry(store_fd_.get(), to);
    if (target && target->placeholder() && target->is_dir() &&
        !deletion_allowed(DeleteNotice{full(to), target->identity, true, target->stx.stx_ino, caller}))
      return fail_code(EACCES);
  }
  // Told before it is made: once the program hears of it, the provider has it on record.
  if (!to_trash) {
    if (!cb) cb.emplace(use_callbacks());
    if (*cb && (*cb)->renaming(RenameNotice{full(from), full(to), e->placeholder() ? e->identity : std::string(),
                                            e->is_dir(), true, true, e->stx.stx_ino, caller, e->placeholder()}) !=
                   Verdict::Allow)
      return fail_code(EIO);
  }
  if (auto r = move(from, to, (flags & RENAME_NOREPLACE) ? MoveMode::NoReplace : MoveMode::Replace); !r) return r;
  if (e->placeholder() && !to_trash)
    (*cb)->rename_completed(RenameCompletion{full(from), full(to), e->identity, e->stx.stx_ino, caller});
  notify_renamed(from, to);
  return {};
}

SyncResult<> SyncRootStore::user_symlink(std::string_view target, std::string_view rel, CallerInfo caller) {
  if (!valid_rel(rel) || rel.empty()) return fail_code(EEXIST);
  if (rel_hidden(rel)) return fail_code(EPERM);
  if (auto p = ensure_ancestors_populated(rel, caller); !p) return std::unexpected(p.error());
  auto at = locate_in(store_fd_.get(), rel);
  if (!at) return std::unexpected(at.error());
  if (::symlinkat(std::string(target).c_str(), at->dir.get(), at->name.c_str()) != 0) return fail_errno();
  notify(ChangeNotice::Kind::Created, rel);
  return {};
}

SyncResult<std::string> SyncRootStore::user_readlink(std::string_view rel) {
  if (rel_hidden(rel)) return fail_code(ENOENT);
  auto at = locate_in(store_fd_.get(), rel);
  if (!at) return std::unexpected(at.error());
  char buf[4096];
  ssize_t n = ::readlinkat(at->dir.get(), at->name.c_str(), buf, sizeof buf);
  if (n < 0) return fail_errno();
  return std::string(buf, static_cast<std::size_t>(n));
}

SyncResult<> SyncRootStore::user_chmod(std::string_view rel, mode_t mode) {
  if (!valid_rel(rel) || rel_hidden(rel)) return fail_code(ENOENT);
  auto e = load_entry(store_fd_.get(), rel);
  if (!e) return std::unexpected(e.error());
  if (S_ISLNK(e->stx.stx_mode)) return fail_code(EOPNOTSUPP);
  if (e->placeholder() && e->is_file()) {
    if (auto r = set_readonly(rel, (mode & 0222) == 0); !r) return r;
    mode |= 0200;
  }
  if (::chmod(proc_path(e->fd.get()).c_str(), mode & 07777) != 0) return fail_errno();
  return {};
}

SyncResult<> SyncRootStore::user_chown(std::string_view rel, uid_t uid, gid_t gid) {
  if (!valid_rel(rel) || rel_hidden(rel)) return fail_code(ENOENT);
  if (rel.empty()) {
    if (::fchownat(store_fd_.get(), "", uid, gid, AT_EMPTY_PATH) != 0) return fail_errno();
    return {};
  }
  auto at = locate_in(store_fd_.get(), rel);
  if (!at) return std::unexpected(at.error());
  if (::fchownat(at->dir.get(), at->name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  return {};
}

SyncResult<> SyncRootStore::user_utimens(std::string_view rel, const struct timespec times[2], CallerInfo) {
  if (!valid_rel(rel) || rel_hidden(rel)) return fail_code(ENOENT);
  auto e = load_entry(store_fd_.get(), rel);
  if (!e) return std::unexpected(e.error());
  // A new last-write time on a placeholder file: no longer known to be in sync.
  if (e->placeholder() && e->is_file() && times[1].tv_nsec != UTIME_OMIT) {
    auto w = update_state(*this, e->fd.get(), static_cast<ino_t>(e->stx.stx_ino),
                          [](std::optional<NodeState>& state) -> SyncResult<bool> {
                            if (!state || !state->in_sync) return false;
                            state->in_sync = false;
                            return true;
                          });
    if (!w) return std::unexpected(w.error());
  }
  if (rel.empty()) {
    if (::utimensat(store_fd_.get(), "", times, AT_EMPTY_PATH) != 0) return fail_errno();
    return {};
  }
  auto at = locate_in(store_fd_.get(), rel);
  if (!at) return std::unexpected(at.error());
  if (::utimensat(at->dir.get(), at->name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  // A new last-write time changes the entry's stamp (and a placeholder's in-sync mark).
  if (times[1].tv_nsec != UTIME_OMIT) notify(ChangeNotice::Kind::Modified, rel);
  return {};
}

SyncResult<struct statvfs> SyncRootStore::user_statfs() {
  struct statvfs st {};
  if (::statvfs(store_.c_str(), &st) != 0) return fail_errno();
  return st;
}

}  // namespace quorvane::platform
