// One entry of the store as loaded, and what the provider and other programs see of it.
#include "platform/sync_root/store_internal.hpp"

namespace quorvane::platform {

std::uint64_t filetime_from_timespec(const struct timespec& ts) {
  // 1601-01-01 to 1970-01-01 in seconds.
  constexpr std::int64_t kEpochGap = 11644473600;
  const std::int64_t seconds = static_cast<std::int64_t>(ts.tv_sec) + kEpochGap;
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 10000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
}

}  // namespace quorvane::platform

namespace quorvane::platform::store_detail {

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

SyncResult<> load_attrs(Entry& e) {
  if (!e.is_dir() && !e.is_file()) return {};
  auto record = read_record(e.fd.get(), &e.earlier_form);
  if (!record) return std::unexpected(record.error());
  if (!*record) return {};
  e.state = std::move((*record)->state);
  if (!e.state->sync_root) e.identity = std::move((*record)->identity);
  return {};
}

SyncResult<struct statx> statx_fd(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
    return fail_errno();
  return stx;
}

std::uint32_t state_bits(const Entry& e) {
  using namespace placeholder_state;
  if (!e.state) return kNone;
  if (e.state->sync_root) return kSyncRoot;
  std::uint32_t bits = kPlaceholder;
  if (e.state->in_sync) bits |= kInSync;
  if (e.is_dir()) {
    if (!e.state->populated) bits |= kPartial;
  } else if (e.state->partial && (e.state->unsized || !covered(e.state->present, 0, e.size()))) {
    bits |= kPartial;
    if (!e.state->present.empty()) bits |= kPartiallyOnDisk;
  }
  return bits;
}

EntryInfo info_of(const Entry& e) {
  EntryInfo info;
  info.kind = kind_of(e.stx.stx_mode);
  info.readonly = e.placeholder() && e.is_file() ? e.state->readonly : (e.stx.stx_mode & 0222) == 0;
  info.state = state_bits(e);
  if (e.stx.stx_mask & STATX_BTIME) info.created = filetime_from_timespec({e.stx.stx_btime.tv_sec, e.stx.stx_btime.tv_nsec});
  info.updated = filetime_from_timespec({e.stx.stx_mtime.tv_sec, e.stx.stx_mtime.tv_nsec});
  info.size = e.stx.stx_size;
  info.file_id = e.stx.stx_ino;
  info.executable = e.is_file() && (e.stx.stx_mode & 0111) != 0;
  return info;
}

// What other programs see: a read-only placeholder without its write bits; a placeholder
// in sync with its status-change time at its last modification, since what the provider
// places (content fetched, children listed) is no change of it that a backup tool should see.
struct stat user_stat_of(const struct stat& st, const std::optional<NodeState>& state) {
  struct stat out = st;
  if (state && !state->sync_root && S_ISREG(st.st_mode) && state->readonly) out.st_mode &= ~static_cast<mode_t>(0222);
  if (state && !state->sync_root && state->in_sync) out.st_ctim = out.st_mtim;
  return out;
}

// The entry behind an open descriptor, which it takes over: its status and attributes.
SyncResult<Entry> entry_of(common::UniqueFd fd) {
  Entry e;
  e.fd = std::move(fd);
  auto stx = statx_fd(e.fd.get());
  if (!stx) return std::unexpected(stx.error());
  e.stx = *stx;
  if (auto a = load_attrs(e); !a) return std::unexpected(a.error());
  return e;
}

SyncResult<Entry> entry_at(int dir_fd, std::string_view name, bool follow) {
  common::UniqueFd fd(::openat(dir_fd, std::string(name).c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd) return fail_errno();
  return entry_of(std::move(fd));
}

SyncResult<Entry> load_entry(int store_fd, std::string_view rel, bool follow) {
  if (!valid_rel(rel)) return fail_code(EINVAL);
  if (!rel.empty()) {
    auto [parent, name] = split_rel(rel);
    auto dir = walk_dir(store_fd, parent);
    if (!dir) return std::unexpected(dir.error());
    return entry_at(dir->get(), name, follow);
  }
  common::UniqueFd fd(::openat(store_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno();
  auto e = entry_of(std::move(fd));
  if (e) e->root = true;
  return e;
}

}  // namespace quorvane::platform::store_detail
