// The provider's own operations on the store, with no round trip through the callbacks.
#include "platform/sync_root/store_internal.hpp"

#include "common/atomic_file.hpp"

#include <sys/xattr.h>

#include <algorithm>

namespace quorvane::platform {

using namespace store_detail;

SyncResult<> store_detail::create_placeholder_at(int dir_fd, const PlaceholderSpec& spec) {
  if (!valid_name(spec.name) || hidden_name(spec.name)) return fail_code(EINVAL);
  if (spec.identity.size() > kMaxIdentity) return fail_code(EINVAL);
  // A name taken already is kept as it is, and nothing is built to find that out. (The
  // move below, which never replaces, still decides a race.)
  struct stat there {};
  if (::fstatat(dir_fd, spec.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return fail_code(EEXIST);
  const std::string tmp = std::string(kStoreTempPrefix) + random_suffix();
  common::UniqueFd fd;
  if (spec.directory) {
    if (::mkdirat(dir_fd, tmp.c_str(), 0755) != 0) return fail_errno();
    fd.reset(::openat(dir_fd, tmp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  } else {
    fd.reset(::openat(dir_fd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  }
  auto undo = [&](SyncRootError err) -> SyncResult<> {
    fd.reset();
    (void)::unlinkat(dir_fd, tmp.c_str(), spec.directory ? AT_REMOVEDIR : 0);
    return std::unexpected(std::move(err));
  };
  if (!fd) return undo(os_error(errno));
  // A placeholder never shows under its name before it is one: the name appears last.
  if (!spec.directory) {
    if (::fchmod(fd.get(), 0644) != 0) return undo(os_error(errno));
    if (::ftruncate(fd.get(), static_cast<off_t>(spec.size)) != 0) return undo(os_error(errno));
  }
  NodeState s;
  s.in_sync = spec.in_sync;
  s.unsized = !spec.directory && spec.unsized;
  s.partial = !spec.directory && (spec.size > 0 || s.unsized);
  s.readonly = !spec.directory && spec.readonly;
  if (auto a = write_record(fd.get(), NodeRecord{s, spec.identity}, false); !a) return undo(a.error());
  if (::renameat2(dir_fd, tmp.c_str(), dir_fd, spec.name.c_str(), RENAME_NOREPLACE) != 0) return undo(os_error(errno));
  return {};
}

namespace {
class StoreFile final : public SyncFile {
 public:
  StoreFile(std::shared_ptr<SyncRootStore> store, common::UniqueFd fd, ino_t ino, OpenMode mode, bool dir)
      : store_(std::move(store)), fd_(std::move(fd)), ino_(ino), mode_(mode), dir_(dir) {}
  ~StoreFile() override { store_->release_open(ino_, mode_); }

  SyncResult<EntryInfo> info() override {
    auto e = entry();
    if (!e) return std::unexpected(e.error());
    return info_of(*e);
  }

  SyncResult<PlaceholderInfo> placeholder_info() override {
    auto e = entry();
    if (!e) return std::unexpected(e.error());
    if (!e->placeholder()) return fail_code(EINVAL);
    return PlaceholderInfo{e->identity, e->is_file() ? e->state->modified : 0, state_bits(*e)};
  }

  SyncResult<std::size_t> read(std::span<std::byte> buffer) override {
    if (mode_ == OpenMode::Attributes || dir_) return fail_code(EBADF);
    auto e = entry();
    if (!e) return std::unexpected(e.error());
    if (e->placeholder() && e->is_file() && e->state->unsized) return fail_code(ENODATA);
    if (pos_ >= e->size()) return std::size_t{0};
    const std::uint64_t n = std::min<std::uint64_t>(buffer.size(), e->size() - pos_);
    // The provider never fetches through its own reads.
    if (e->content_missing(pos_, pos_ + n)) return fail_code(ENODATA);
    for (;;) {
      ssize_t r = ::pread(fd_.get(), buffer.data(), n, static_cast<off_t>(pos_));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail_errno();
      }
      pos_ += static_cast<std::uint64_t>(r);
      return static_cast<std::size_t>(r);
    }
  }

  SyncResult<> rewind() override {
    pos_ = 0;
    return {};
  }

  SyncResult<> update_placeholder(const PlaceholderUpdate& u) override {
    auto lock = store_->node_lock(ino_);
    std::lock_guard l(*lock);
    auto e = entry();
    if (!e) return std::unexpected(e.error());
    if (!e->state) return fail_code(EINVAL);
    NodeState s = *e->state;
    if (s.sync_root) {
      // The root folder takes population only.
      if (u.identity || u.readonly || u.size || u.dehydrate || u.mark_in_sync || u.clear_in_sync)
        return fail_code(EINVAL);
      if (u.enable_population) s.populated = false;
      return write_record(fd_.get(), NodeRecord{s, {}}, e->earlier_form);
    }
    if (u.verify_in_sync && !s.in_sync)
      return std::unexpected(refusal(EBUSY, "The placeholder has local changes that are not in sync"));
    if (u.revert) {
      if (u.identity || u.readonly || u.size || u.unsized || u.dehydrate || u.mark_in_sync || u.clear_in_sync ||
          u.enable_population || !e->is_file())
        return fail_code(EINVAL);
      if (mode_ != OpenMode::Exclusive) return fail_code(EBUSY);
      if (s.partial) return fail_code(ENODATA);
      // Shown as it was shown: a read-only placeholder keeps its write bit only in the store.
      if (s.readonly && ::fchmod(fd_.get(), (e->stx.stx_mode & 07777) & ~static_cast<mode_t>(0222)) != 0)
        return fail_errno();
      // Without its record the entry is a plain file; the identity goes with it (and so do
      // the two attributes of the earlier form, where the entry still has them).
      if (::removexattr(proc_path(fd_.get()).c_str(), kRecordAttr) != 0 && errno != ENODATA) return fail_errno();
      drop_records(fd_.get());
      return {};
    }
    if (u.identity && u.identity->size() > kMaxIdentity) return fail_code(EINVAL);
    if (e->is_dir() && (u.readonly || u.size || u.dehydrate)) return fail_code(EINVAL);
    if (u.size && !u.dehydrate && *u.size != e->size()) return fail_code(EINVAL);
    if (u.unsized && (!u.dehydrate || e->is_dir())) return fail_code(EINVAL);
    if (u.dehydrate) {
      if (mode_ != OpenMode::Exclusive) return fail_code(EBUSY);
      const std::uint64_t size = u.size.value_or(e->size());
      if (::ftruncate(fd_.get(), 0) != 0 || ::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0)
        return fail_errno();
      s.unsized = u.unsized;
      s.partial = size > 0 || s.unsized;
      s.present.clear();
      s.modified = 0;
    }
    if (u.readonly) s.readonly = *u.readonly;
    if (u.mark_in_sync) {
      s.in_sync = true;
      s.modified = 0;
    }
    if (u.clear_in_sync) s.in_sync = false;
    if (u.enable_population && e->is_dir()) s.populated = false;
    auto written = write_record(fd_.get(), NodeRecord{s, u.identity ? *u.identity : e->identity}, e->earlier_form);
    if (written && u.dehydrate) store_->supersede_fetch(ino_);
    return written;
  }

  SyncResult<> convert_to_placeholder(std::string_view identity, bool mark_in_sync) override {
    if (mode_ != OpenMode::Exclusive) return fail_code(EBUSY);
    if (identity.size() > kMaxIdentity) return fail_code(EINVAL);
    auto lock = store_->node_lock(ino_);
    std::lock_guard l(*lock);
    auto e = entry();
    if (!e) return std::unexpected(e.error());
    if (e->state || (!e->is_file() && !e->is_dir())) return fail_code(EINVAL);
    NodeState s;
    s.in_sync = mark_in_sync;
    s.populated = e->is_dir();  // its entries are all there already
    if (e->is_file()) {
      s.readonly = (e->stx.stx_mode & 0222) == 0;
      // Content may have to be fetched into it again later: the store keeps the write bit.
      if (!(e->stx.stx_mode & 0200) && ::fchmod(fd_.get(), (e->stx.stx_mode & 07777) | 0200) != 0) return fail_errno();
    }
    return write_record(fd_.get(), NodeRecord{s, std::string(identity)}, true);
  }

 private:
  SyncResult<Entry> entry() {
    common::UniqueFd fd(::dup(fd_.get()));
    if (!fd) return fail_errno();
    return entry_of(std::move(fd));
  }

  std::shared_ptr<SyncRootStore> store_;
  common::UniqueFd fd_;
  ino_t ino_;
  OpenMode mode_;
  bool dir_;
  std::uint64_t pos_ = 0;
};
}  // namespace

SyncResult<EntryInfo> SyncRootStore::stat(std::string_view rel, bool follow) {
  auto e = load_entry(store_fd_.get(), rel, follow);
  if (!e) return std::unexpected(e.error());
  return info_of(*e);
}

SyncResult<std::vector<std::string>> SyncRootStore::list(std::string_view rel) {
  if (!valid_rel(rel)) return fail_code(EINVAL);
  auto dir = walk_dir(store_fd_.get(), rel);
  if (!dir) return std::unexpected(dir.error());
  return names_in(dir->get());
}

SyncResult<> SyncRootStore::populate(std::string_view rel, CallerInfo caller) {
  if (!valid_rel(rel)) return fail_code(EINVAL);
  return ensure_populated(rel, caller, true);
}

SyncResult<std::unique_ptr<SyncFile>> SyncRootStore::open_file(std::string_view rel, OpenMode mode) {
  auto e = load_entry(store_fd_.get(), rel);
  if (!e) return std::unexpected(e.error());
  const bool dir = e->is_dir();
  if (!dir && !e->is_file() && mode != OpenMode::Attributes) return fail_code(EINVAL);
  common::UniqueFd fd;
  if (mode == OpenMode::Attributes) {
    fd = std::move(e->fd);
  } else {
    // Reopened through the entry's own descriptor, so no link is followed on the way.
    const int base = O_CLOEXEC | (dir ? O_DIRECTORY : 0);
    int flags = base | (mode == OpenMode::Exclusive && !dir ? O_RDWR : O_RDONLY);
    fd.reset(::open(proc_path(e->fd.get()).c_str(), flags));
    if (!fd && errno == EACCES && (flags & O_RDWR)) fd.reset(::open(proc_path(e->fd.get()).c_str(), base | O_RDONLY));
    if (!fd) return fail_errno();
  }
  const auto ino = static_cast<ino_t>(e->stx.stx_ino);
  if (auto r = register_provider_open(ino, mode); !r) return std::unexpected(r.error());
  return std::unique_ptr<SyncFile>(new StoreFile(shared_from_this(), std::move(fd), ino, mode, dir));
}

SyncResult<std::vector<SyncResult<>>> SyncRootStore::create_placeholders(std::string_view parent,
                                                                         std::span<const PlaceholderSpec> specs) {
  if (!valid_rel(parent)) return fail_code(EINVAL);
  auto dir = walk_dir(store_fd_.get(), parent);
  if (!dir) return std::unexpected(dir.error());
  std::vector<SyncResult<>> results;
  results.reserve(specs.size());
  for (const auto& spec : specs) results.push_back(create_placeholder_at(dir->get(), spec));
  return results;
}

SyncResult<> SyncRootStore::hydrate(std::string_view rel) {
  auto e = load_entry(store_fd_.get(), rel);
  if (!e) return std::unexpected(e.error());
  if (!e->is_file()) return fail_code(EINVAL);
  common::UniqueFd fd(::open(proc_path(e->fd.get()).c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return fail_errno();
  // Of a length that is not known all of it is missing, whatever length it shows.
  const bool unsized = e->placeholder() && e->state->unsized;
  return ensure_present(rel, fd.get(), static_cast<ino_t>(e->stx.stx_ino), 0, unsized ? UINT64_MAX : e->size(),
                        CallerInfo{::getpid()}, true);
}

SyncResult<> SyncRootStore::remove_file(std::string_view rel) {
  auto at = locate_in(store_fd_.get(), rel);
  if (!at) return std::unexpected(at.error());
  if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0) return fail_errno();
  return {};
}

SyncResult<> SyncRootStore::remove_dir(std::string_view rel) {
  auto at = locate_in(store_fd_.get(), rel);
  if (!at) return std::unexpected(at.error());
  if (::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR) != 0) return fail_errno();
  return {};
}

SyncResult<> SyncRootStore::set_readonly(std::string_view rel, bool readonly) {
  auto e = load_entry(store_fd_.get(), rel);
  if (!e) return std::unexpected(e.error());
  if (e->placeholder() && e->is_file()) {
    return update_state(*this, e->fd.get(), static_cast<ino_t>(e->stx.stx_ino),
                        [&](std::optional<NodeState>& state) -> SyncResult<bool> {
                          if (!state) return fail_code(EINVAL);
                          state->readonly = readonly;
                          return true;
                        });
  }
  if (S_ISLNK(e->stx.stx_mode)) return fail_code(EINVAL);
  mode_t mode = e->stx.stx_mode & 07777;
  mode = readonly ? (mode & ~static_cast<mode_t>(0222)) : (mode | 0200);
  if (::chmod(proc_path(e->fd.get()).c_str(), mode) != 0) return fail_errno();
  return {};
}

SyncResult<> SyncRootStore::move(std::string_view from, std::string_view to, MoveMode mode) {
  auto a = locate_in(store_fd_.get(), from);
  if (!a) return std::unexpected(a.error());
  auto b = locate_in(store_fd_.get(), to);
  if (!b) return std::unexpected(b.error());
  if (hidden_name(b->name)) return fail_code(EINVAL);
  if (::renameat2(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str(),
                  mode == MoveMode::NoReplace ? RENAME_NOREPLACE : 0) != 0)
    return fail_errno();
  return {};
}

std::optional<std::uint64_t> SyncRootStore::file_id(std::string_view rel) {
  auto at = load_entry(store_fd_.get(), rel);
  if (!at) return std::nullopt;
  return at->stx.stx_ino;
}

SyncResult<> SyncRootStore::publish_file(std::string_view rel, std::string_view content) {
  auto at = locate_in(store_fd_.get(), rel);
  if (!at) return std::unexpected(at.error());
  if (hidden_name(at->name)) return fail_code(EINVAL);
  common::UniqueFd dir(::openat(at->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail_errno();
  const std::string tmp = std::string(kStoreTempPrefix) + random_suffix();
  common::UniqueFd fd(::openat(dir.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail_errno();
  auto undo = [&](int e) -> SyncResult<> {
    fd.reset();
    (void)::unlinkat(dir.get(), tmp.c_str(), 0);
    return fail_code(e);
  };
  if (auto w = common::write_all(fd.get(), content); !w) return undo(w.error());
  if (::fsync(fd.get()) != 0) return undo(errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), at->name.c_str()) != 0) return undo(errno);
  if (::fsync(dir.get()) != 0) return fail_errno();
  return {};
}

}  // namespace quorvane::platform
