/*
 * Keeps a sync root's entries in a private store folder and serves them to two sides: the provider
 * that fills them and the other programs that use them. What a placeholder still lacks is recorded
 * in extended attributes, and the reads, opens and edits of other programs call the provider
 * through the attached callbacks to fetch it first. Record updates of live placeholders go through
 * a lock per inode; open counts, running fetches and the callbacks in use have locks of their own.
 * Once attached, callbacks stay in use until detach has waited for the calls in flight.
 * StoreSyncRoot wraps the provider's side and tells the watcher what changed.
 */
#include "platform/sync_root_store.hpp"

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <system_error>
#include <thread>
#include <tuple>

namespace platform {

// An explicit message wins; with none, the text is made from the errno value. Errors built by
// os_error therefore carry no message and are put into words only when asked.
std::string SyncRootError::text() const { return message.empty() ? common::os_error_text(code) : message; }

// Counts 100 ns ticks from 1601. One second and 250 ns after the 1970 epoch gives 11644473601 *
// 10000000 + 2 = 116444736010000002; the odd 50 ns are dropped. Times before 1601 give 0, since
// the result is unsigned.
std::uint64_t filetime_from_timespec(const struct timespec& ts) {
  // 1601-01-01 to 1970-01-01 in seconds.
  constexpr std::int64_t kEpochGap = 11644473600;
  const std::int64_t seconds = static_cast<std::int64_t>(ts.tv_sec) + kEpochGap;
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 10000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
}

// ---------------------------------------------------------------------------------------
// The state record: "QVS1", a flags byte, the modified size (int64 little-endian), the
// number of present ranges (uint16 little-endian) and each range as two uint64.

namespace {
constexpr std::string_view kStateMagic = "QVS1";
constexpr char kIdentityAttr[] = "user.quorvane.identity";
constexpr char kStateAttr[] = "user.quorvane.state";
// These bits are stored on disk, so their values must stay as they are for existing records to be
// readable. Together they make 0x3f, the mask decode_node_state checks against; a new flag needs
// that mask widened too.
enum : unsigned char {
  kFlagSyncRoot = 1,
  kFlagInSync = 2,
  kFlagPopulated = 4,
  kFlagPartial = 8,
  kFlagReadonly = 16,
  kFlagUnsized = 32
};

// Writes the low byte first whatever the machine's own byte order: 0x0102 in 2 bytes is appended
// as 02, then 01. A value that needs more than the given number of bytes loses its high part.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The reverse of put_le. The inner cast to unsigned char matters: a byte of 0x80 or more in a
// signed char would otherwise spread its sign over the higher bits. The caller must have checked
// that at + bytes lies within the input.
std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}
}  // namespace

// Gives 15 bytes of head and 16 for each range, so a record with two ranges is 47 bytes long. The
// layout must stay in step with the fixed offsets in decode_node_state.
std::string encode_node_state(const NodeState& s) {
  std::string out(kStateMagic);
  unsigned char flags = 0;
  if (s.sync_root) flags |= kFlagSyncRoot;
  if (s.in_sync) flags |= kFlagInSync;
  if (s.populated) flags |= kFlagPopulated;
  if (s.partial) flags |= kFlagPartial;
  if (s.readonly) flags |= kFlagReadonly;
  if (s.unsized) flags |= kFlagUnsized;
  out.push_back(static_cast<char>(flags));
  put_le(out, static_cast<std::uint64_t>(s.modified), 8);
  // Ranges mean something only while content is missing. They are left out of a whole file's
  // record, because the decoder refuses ranges without the partial flag.
  const auto& ranges = s.partial ? s.present : std::vector<std::pair<std::uint64_t, std::uint64_t>>{};
  put_le(out, ranges.size(), 2);
  for (auto [b, e] : ranges) {
    put_le(out, b, 8);
    put_le(out, e, 8);
  }
  return out;
}

// Accepts only records that encode_node_state could have made from a consistent state, and gives
// nullopt for anything else. read_state turns that into EIO, so a damaged record stops the
// operation instead of being taken for a plain file.
std::optional<NodeState> decode_node_state(std::string_view in) {
  constexpr std::size_t kHead = 4 + 1 + 8 + 2;
  if (in.size() < kHead || in.substr(0, 4) != kStateMagic) return std::nullopt;
  const auto flags = static_cast<unsigned char>(in[4]);
  // A bit outside the six known flags means a record this code cannot interpret, so it is refused
  // rather than read with the bit ignored.
  if (flags & ~0x3f) return std::nullopt;
  NodeState s;
  s.sync_root = flags & kFlagSyncRoot;
  s.in_sync = flags & kFlagInSync;
  s.populated = flags & kFlagPopulated;
  s.partial = flags & kFlagPartial;
  s.readonly = flags & kFlagReadonly;
  s.unsized = flags & kFlagUnsized;
  if (s.unsized && !s.partial) return std::nullopt;
  const auto modified = static_cast<std::int64_t>(get_le(in, 5, 8));
  if (modified < 0) return std::nullopt;
  s.modified = modified;
  // The count sits after the magic (4 bytes), the flags (1) and the modified size (8), hence
  // offset 13. The total length must match the count exactly: neither a short record nor trailing
  // bytes get through, which also keeps the reads in the loop below within the input.
  const std::size_t count = get_le(in, 13, 2);
  if (count > kMaxPresentRanges || in.size() != kHead + count * 16) return std::nullopt;
  if (count > 0 && !s.partial) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t b = get_le(in, kHead + i * 16, 8), e = get_le(in, kHead + i * 16 + 8, 8);
    if (b >= e) return std::nullopt;
    // Ranges must ascend with a gap between them. Even touching ones, such as 0-10 and 10-20, are
    // refused, since add_range would have stored them as 0-20. covered relies on this.
    if (!s.present.empty() && b <= s.present.back().second) return std::nullopt;
    s.present.emplace_back(b, e);
  }
  return s;
}

namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Merges a half-open range into the list, joining whatever it overlaps or touches. With 0-10 and
// 20-30 present, adding 10-20 first grows to 0-20 and then to 0-30, leaving one range. An empty
// range changes nothing.
void add_range(Ranges& ranges, std::uint64_t b, std::uint64_t e) {
  if (b >= e) return;
  Ranges out;
  bool placed = false;
  for (auto [rb, re] : ranges) {
    if (re < b) {
      out.emplace_back(rb, re);
    } else if (e < rb) {
      // The new range lies wholly before this one, so it goes in first, once. Ranges that merge
      // are not copied: they only widen b and e, and the result is placed when the next separate
      // range or the end is reached.
      if (!placed) out.emplace_back(b, e), placed = true;
      out.emplace_back(rb, re);
    } else {
      b = std::min(b, rb);
      e = std::max(e, re);
    }
  }
  if (!placed) out.emplace_back(b, e);
  std::sort(out.begin(), out.end());
  // More ranges than the record keeps: the last ones count as missing and are fetched again.
  if (out.size() > kMaxPresentRanges) out.resize(kMaxPresentRanges);
  ranges = std::move(out);
}

// Looks for a single range that holds all of b-e. That is enough because neighbouring ranges are
// merged when they are added. An empty request is always covered, so a file of size 0 counts as
// whole.
bool covered(const Ranges& ranges, std::uint64_t b, std::uint64_t e) {
  if (b >= e) return true;
  for (auto [rb, re] : ranges)
    if (rb <= b && e <= re) return true;
  return false;
}

// Forgets what lies past a new end. With size 15, the ranges 0-10, 12-20 and 30-40 become 0-10 and
// 12-15. A range that starts exactly at the end is dropped, so that no empty one is stored.
void trim_ranges(Ranges& ranges, std::uint64_t size) {
  Ranges out;
  for (auto [b, e] : ranges) {
    if (b >= size) continue;
    out.emplace_back(b, std::min(e, size));
  }
  ranges = std::move(out);
}

SyncRootError os_error(int e) { return SyncRootError{e, {}}; }
SyncRootError refusal(int e, std::string message) { return SyncRootError{e, std::move(message)}; }
// Must come straight after the failed call, before anything else can set errno. Used in a return
// statement it reads errno before the function's locals are destroyed, so a descriptor closed on
// the way out does not disturb it.
std::unexpected<SyncRootError> fail_errno() { return std::unexpected(os_error(errno)); }
std::unexpected<SyncRootError> fail_code(int e) { return std::unexpected(os_error(e)); }

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}
// The prefix marks the store's own temporary files. Programs are refused such names, listings
// leave them out, and placeholders may not be given one, so a half-made entry stays out of sight.
bool hidden_name(std::string_view name) { return name.starts_with(kStoreTempPrefix); }

// Every component of a store-relative path is a plain name; "" is the root.
bool valid_rel(std::string_view rel) {
  // Since each part must be a valid name, a leading, trailing or doubled slash is refused along
  // with "." and "..": "a//b" and "a/" both contain an empty part. Callers may therefore join and
  // split such paths without normalising them.
  if (rel.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    auto part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!valid_name(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Any component hidden: other programs never see it.
bool rel_hidden(std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    auto part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (hidden_name(part)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Splits at the last slash: "a/b/c" gives "a/b" and "c", and a plain "c" gives an empty folder,
// which stands for the root. Both results are views into the argument and must not outlive it.
std::pair<std::string_view, std::string_view> split_rel(std::string_view rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string join_rel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// Linux refuses several calls, such as reading attributes or contents, on an O_PATH descriptor.
// Going through its link under /proc reaches the same inode without looking up the entry's name
// again, so a rename in between cannot lead to another file.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Tells a missing attribute (an empty optional) from a failure. A value that does not fit the
// buffer is reported as EIO. A state record of up to 511 ranges fits: 15 + 511 * 16 = 8191 bytes.
SyncResult<std::optional<std::string>> get_attr(int fd, const char* name) {
  std::array<char, 8192> buf;
  ssize_t n = ::getxattr(proc_path(fd).c_str(), name, buf.data(), buf.size());
  if (n < 0) {
    if (errno == ENODATA) return std::optional<std::string>{};
    if (errno == ERANGE) return fail_code(EIO);
    return fail_errno();
  }
  return std::optional<std::string>(std::string(buf.data(), static_cast<std::size_t>(n)));
}

SyncResult<> set_attr(int fd, const char* name, std::string_view value) {
  if (::setxattr(proc_path(fd).c_str(), name, value.data(), value.size(), 0) != 0) return fail_errno();
  return {};
}

void drop_attr(int fd, const char* name) { (void)::removexattr(proc_path(fd).c_str(), name); }

// Has three outcomes: no record means a plain entry, a good record is returned, and an unreadable
// one is an error. Takes no lock, so whoever changes the record on the strength of this must hold
// the entry's node lock over both read_state and write_state.
SyncResult<std::optional<NodeState>> read_state(int fd) {
  auto raw = get_attr(fd, kStateAttr);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<NodeState>{};
  auto state = decode_node_state(**raw);
  if (!state) return std::unexpected(refusal(EIO, "The placeholder's state record is damaged"));
  return std::optional<NodeState>(std::move(*state));
}

SyncResult<> write_state(int fd, const NodeState& s) { return set_attr(fd, kStateAttr, encode_node_state(s)); }

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

std::string random_suffix() {
  // One generator for each thread, so no lock is needed. The twelve characters only make a clash
  // unlikely; the exclusive creation at the callers is what refuses a name already taken.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s;
  for (int i = 0; i < 12; ++i) s += kAlphabet[pick(rng)];
  return s;
}

// One entry of the store, opened without following a link, with what its attributes say.
struct Entry {
  common::UniqueFd fd;  // O_PATH
  struct statx stx {};
  // Empty for a plain entry. The root has a record too, with sync_root set, so testing for a
  // record alone does not tell a placeholder; placeholder() checks both.
  std::optional<NodeState> state;
  std::string identity;
  bool root = false;

  bool is_dir() const { return S_ISDIR(stx.stx_mode); }
  bool is_file() const { return S_ISREG(stx.stx_mode); }
  bool placeholder() const { return state && !state->sync_root; }
  // The root and placeholder folders are populated on demand; plain folders are not.
  bool managed_dir() const { return is_dir() && state.has_value(); }
  std::uint64_t size() const { return stx.stx_size; }
  // The range is cut at the file's end, so asking beyond it does not make a whole file look
  // incomplete. While the length is unknown everything counts as missing, including ranges already
  // placed. Plain files and folders never miss content.
  bool content_missing(std::uint64_t b, std::uint64_t e) const {
    if (!placeholder() || !is_file() || !state->partial) return false;
    return state->unsized || !covered(state->present, b, std::min(e, size()));
  }
};

SyncResult<> load_attrs(Entry& e) {
  // Linux allows user attributes on regular files and folders only. Links and special files are
  // left without a state, which makes them plain entries to the rest of the code.
  if (!e.is_dir() && !e.is_file()) return {};
  auto state = read_state(e.fd.get());
  if (!state) return std::unexpected(state.error());
  e.state = std::move(*state);
  if (e.state && !e.state->sync_root) {
    auto id = get_attr(e.fd.get(), kIdentityAttr);
    if (!id) return std::unexpected(id.error());
    e.identity = id->value_or("");
  }
  return {};
}

SyncResult<struct statx> statx_fd(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
    return fail_errno();
  return stx;
}

// Turns the record into the bits reported to the provider. A file of 100 bytes with 0-40 present
// is a placeholder that is partial and partially on disk; with nothing present it is only partial.
// For a folder, partial means that its children have not been listed yet.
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
  // A placeholder file keeps its write bit in the store so that content can be written to it
  // later. Whether it is read-only therefore comes from the record, while other entries answer
  // from their mode bits.
  info.readonly = e.placeholder() && e.is_file() ? e.state->readonly : (e.stx.stx_mode & 0222) == 0;
  info.state = state_bits(e);
  // Not every file system reports a creation time. Where the mask says it is absent, the field
  // keeps its default instead of being converted from a zero that was never set.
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

// Stands in for a rename when source and target are on different file systems. It copies the
// bytes, the mode and the times, but not extended attributes. An existing target is refused by
// O_EXCL, and a copy that fails part way is removed again.
SyncResult<> copy_file_across(int src_dir, const std::string& name, const std::filesystem::path& target) {
  common::UniqueFd in(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail_errno();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail_errno();
  common::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return fail_errno();
  // Takes the error code by value, so the close and the unlink here cannot replace the errno that
  // caused the failure.
  auto undo = [&](int e) {
    out.reset();
    ::unlink(target.c_str());
    return fail_code(e);
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return undo(errno);
    }
    if (n == 0) break;
    if (auto w = common::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !w) return undo(w.error());
  }
  // The caller deletes the source as soon as this function succeeds, so the copy must have reached
  // the disk before then.
  if (::fsync(out.get()) != 0) return undo(errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------

struct SyncRootStore::Located {
  common::UniqueFd dir;  // O_PATH folder holding the entry
  std::string name;      // "." for the root
};

// Holds the callbacks for the length of one use. The shared pointer keeps the object alive and the
// count in in_flight_ makes detach wait. An empty one, made when no provider is attached, counts
// nothing. Destroying it takes conn_mu_, so it must not happen while that lock is held.
class SyncRootStore::CallbackUse {
 public:
  CallbackUse(SyncRootStore* store, std::shared_ptr<SyncRootCallbacks> cb) : store_(store), cb_(std::move(cb)) {}
  // Clears the source's store pointer, so of the two objects only the new one lowers the count
  // when it is destroyed.
  CallbackUse(CallbackUse&& o) noexcept : store_(std::exchange(o.store_, nullptr)), cb_(std::move(o.cb_)) {}
  CallbackUse& operator=(CallbackUse&&) = delete;
  ~CallbackUse() {
    if (!store_ || !cb_) return;
    std::lock_guard l(store_->conn_mu_);
    if (--store_->in_flight_ == 0) store_->conn_cv_.notify_all();
  }
  SyncRootCallbacks* operator->() const { return cb_.get(); }
  explicit operator bool() const { return cb_ != nullptr; }

 private:
  SyncRootStore* store_;
  std::shared_ptr<SyncRootCallbacks> cb_;
};

namespace {
// Walks a store-relative folder path from the store folder, refusing links on the way.
SyncResult<common::UniqueFd> walk_dir(int store_fd, std::string_view rel) {
  // Opens the store folder anew instead of handing out store_fd, so that the caller always owns
  // what it gets, for the root as well.
  common::UniqueFd cur(::openat(store_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return fail_errno();
  if (rel.empty()) return cur;
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    std::string part(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // Each step is opened relative to the folder before it and without following links, so a
    // symlink in the middle of a path ends the walk with an error and cannot lead out of the
    // store.
    common::UniqueFd next(::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail_errno();
    cur = std::move(next);
    if (slash == std::string_view::npos) return cur;
    start = slash + 1;
  }
}

// The entry behind an open descriptor, which it takes over: its status and attributes.
SyncResult<Entry> entry_of(common::UniqueFd fd) {
  // The descriptor is moved in first, so an error on either of the following reads closes it.
  // Status and attributes come from the same inode but from separate calls, and no lock is held
  // between them.
  Entry e;
  e.fd = std::move(fd);
  auto stx = statx_fd(e.fd.get());
  if (!stx) return std::unexpected(stx.error());
  e.stx = *stx;
  if (auto a = load_attrs(e); !a) return std::unexpected(a.error());
  return e;
}

// The usual way from a path to an entry. follow applies to the last component alone; links among
// the parent folders are refused by walk_dir in either case. Nothing is populated or fetched here,
// so an entry the provider has not listed yet gives ENOENT.
SyncResult<Entry> load_entry(int store_fd, std::string_view rel, bool follow = false) {
  if (!valid_rel(rel)) return fail_code(EINVAL);
  common::UniqueFd fd;
  if (rel.empty()) {
    fd.reset(::openat(store_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    auto [parent, name] = split_rel(rel);
    auto dir = walk_dir(store_fd, parent);
    if (!dir) return std::unexpected(dir.error());
    fd.reset(::openat(dir->get(), std::string(name).c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  }
  if (!fd) return fail_errno();
  auto e = entry_of(std::move(fd));
  if (e) e->root = rel.empty();
  return e;
}
}  // namespace

SyncRootStore::SyncRootStore(std::filesystem::path store, std::filesystem::path root, common::UniqueFd fd)
    : store_(std::move(store)), root_(std::move(root)), store_fd_(std::move(fd)) {}

// Creates the store folder when needed and marks it as the root. Reading the state first shows
// whether the file system keeps extended attributes at all, before anything depends on them.
SyncResult<std::shared_ptr<SyncRootStore>> SyncRootStore::open(const std::filesystem::path& store,
                                                               const std::filesystem::path& root) {
  if (!store.is_absolute() || !root.is_absolute()) return fail_code(EINVAL);
  std::error_code ec;
  std::filesystem::create_directories(store, ec);
  if (ec) return fail_code(ec.value());
  common::UniqueFd fd(::open(store.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_errno();
  auto state = read_state(fd.get());
  if (!state) {
    if (state.error().code == ENOTSUP)
      return std::unexpected(refusal(ENOTSUP, "The sync root's file system keeps no extended attributes"));
    return std::unexpected(state.error());
  }
  // A store opened again keeps its record, and with it whether its top folder was already
  // populated. A folder with no root mark gets a fresh record, which starts as not populated.
  if (!*state || !(*state)->sync_root) {
    NodeState s;
    s.sync_root = true;
    if (auto w = write_state(fd.get(), s); !w) {
      if (w.error().code == ENOTSUP)
        return std::unexpected(refusal(ENOTSUP, "The sync root's file system keeps no extended attributes"));
      return std::unexpected(w.error());
    }
  }
  return std::shared_ptr<SyncRootStore>(new SyncRootStore(store, root.lexically_normal(), std::move(fd)));
}

// Compares path components, not text, and never touches the disk. With the root /data/sync,
// "/data/sync/a/b/" gives "a/b", the root itself gives "", and "/data/sync2" is refused because
// its second component differs.
SyncResult<std::string> SyncRootStore::relative(const std::filesystem::path& full) const {
  if (!full.is_absolute()) return fail_code(EINVAL);
  auto it = full.begin();
  for (const auto& part : root_) {
    if (part.empty()) continue;
    if (it == full.end() || *it != part) return fail_code(EINVAL);
    ++it;
  }
  std::string rel;
  for (; it != full.end(); ++it) {
    const std::string part = it->string();
    if (part.empty()) continue;  // a trailing separator
    // Components below the root must be plain names. A ".." is refused and not resolved, so a path
    // cannot climb out after its beginning has matched.
    if (!valid_name(part)) return fail_code(EINVAL);
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return rel;
}

std::filesystem::path SyncRootStore::full(std::string_view rel) const {
  return rel.empty() ? root_ : root_ / std::filesystem::path(std::string(rel));
}

// ---- connection -------------------------------------------------------------------------

void SyncRootStore::attach(std::shared_ptr<SyncRootCallbacks> callbacks) {
  std::lock_guard l(conn_mu_);
  callbacks_ = std::move(callbacks);
}

bool SyncRootStore::attached() {
  std::lock_guard l(conn_mu_);
  return callbacks_ != nullptr;
}

// Drops the callbacks first, so that no new use can begin, and then waits up to the bound for
// those in flight. Returns false when some are still running, and those keep their own reference.
// Called from inside a callback it waits out the whole bound, since that call counts itself.
bool SyncRootStore::detach(std::chrono::milliseconds bound) {
  std::unique_lock l(conn_mu_);
  callbacks_.reset();
  const bool idle = conn_cv_.wait_for(l, bound, [&] { return in_flight_ == 0; });
  // Joining fetch threads must happen without conn_mu_: a thread that is finishing takes that lock
  // to give back its use of the callbacks.
  l.unlock();
  // Once the callbacks are idle, every fetch thread is past its call and about to end.
  reap_fetches(idle);
  return idle;
}

// The count goes up under the same lock that detach takes to clear the pointer. A use is thus
// either seen by the waiting detach or finds no callbacks at all.
SyncRootStore::CallbackUse SyncRootStore::use_callbacks() {
  std::lock_guard l(conn_mu_);
  if (!callbacks_) return CallbackUse(this, nullptr);
  ++in_flight_;
  return CallbackUse(this, callbacks_);
}

// Without a provider the answer is no: a placeholder is not deleted while nobody can pass the
// deletion on.
bool SyncRootStore::deletion_allowed(const DeleteNotice& notice) {
  auto cb = use_callbacks();
  return cb && cb->notify_delete(notice) == Verdict::Allow;
}

void SyncRootStore::notify(ChangeNotice::Kind kind, std::string_view rel) {
  auto cb = use_callbacks();
  if (!cb) return;
  // Notices go out one at a time. notify_renamed sends its two under a single hold of this lock,
  // so no other notice comes between the old name and the new one.
  std::lock_guard l(notify_mu_);
  cb->changed(ChangeNotice{kind, full(rel)});
}

void SyncRootStore::notify_renamed(std::string_view from, std::string_view to) {
  auto cb = use_callbacks();
  if (!cb) return;
  std::lock_guard l(notify_mu_);
  cb->changed(ChangeNotice{ChangeNotice::Kind::RenamedFrom, full(from)});
  cb->changed(ChangeNotice{ChangeNotice::Kind::RenamedTo, full(to)});
}

void SyncRootStore::set_watcher(std::shared_ptr<StoreWatcher> watcher) {
  std::lock_guard l(watch_mu_);
  watcher_ = std::move(watcher);
}

// Copies the pointer under the lock and calls without it, so a watcher may do store work or be
// replaced from within the call. A watcher that has just been replaced can still get one last
// notice.
void SyncRootStore::watch(std::string_view rel, StoreWatcher::Change change) {
  std::shared_ptr<StoreWatcher> w;
  {
    std::lock_guard l(watch_mu_);
    w = watcher_;
  }
  if (w) w->changed(rel, change);
}

// Gives everybody who asks for the same inode the same mutex, for as long as somebody holds it.
// The map keeps weak pointers only, so the caller must keep the returned pointer until after it
// has unlocked.
std::shared_ptr<std::mutex> SyncRootStore::keyed_lock(std::map<ino_t, std::weak_ptr<std::mutex>>& map, ino_t ino) {
  std::lock_guard l(locks_mu_);
  auto& slot = map[ino];
  if (auto existing = slot.lock()) return existing;
  auto fresh = std::make_shared<std::mutex>();
  // Stored before the sweep below, so this slot is not expired and survives it. The reference into
  // the map is not used after that point.
  slot = fresh;
  // Forget the slots nobody holds any more, now and then.
  if (map.size() > 1024)
    for (auto it = map.begin(); it != map.end();) it = it->second.expired() ? map.erase(it) : std::next(it);
  return fresh;
}

std::shared_ptr<std::mutex> SyncRootStore::node_lock(ino_t ino) { return keyed_lock(node_locks_, ino); }

// ---- open counts --------------------------------------------------------------------------

SyncResult<> SyncRootStore::register_provider_open(ino_t ino, OpenMode mode) {
  if (mode == OpenMode::Attributes) return {};
  std::lock_guard l(open_mu_);
  // A refusal always finds some open counted, so the slot stays in use.
  auto& c = opens_[ino];
  if (c.exclusive > 0) return fail_code(EBUSY);
  switch (mode) {
    case OpenMode::Read: ++c.readers; break;
    case OpenMode::ReadDenyWriters:
      if (c.writers > 0) return fail_code(ETXTBSY);
      ++c.deny_writers;
      // Also counted as a reader, and release_open takes back both. Each branch here must be
      // mirrored there, or the slot never returns to zero.
      ++c.readers;
      break;
    case OpenMode::Exclusive:
      if (c.readers || c.writers || c.deny_writers) return fail_code(EBUSY);
      c.exclusive = 1;
      break;
    case OpenMode::Attributes: break;
  }
  return {};
}

// Counts an open by another program. Each one is a reader, and a writer as well if it may write,
// which is how release_open undoes it with OpenMode::Read and user_writes. A provider that denies
// writers stops only the opens that write.
SyncResult<> SyncRootStore::register_user_open(ino_t ino, bool writes) {
  std::unique_lock l(open_mu_);
  // The provider's exclusive opens are short: wait for them, within a bound.
  if (!open_cv_.wait_for(l, std::chrono::seconds(5), [&] {
        auto it = opens_.find(ino);
        return it == opens_.end() || it->second.exclusive == 0;
      }))
    return fail_code(EBUSY);
  auto& c = opens_[ino];
  if (writes && c.deny_writers > 0) return fail_code(ETXTBSY);
  ++c.readers;
  if (writes) ++c.writers;
  return {};
}

void SyncRootStore::release_open(ino_t ino, OpenMode mode, bool user_writes) {
  if (mode == OpenMode::Attributes) return;
  {
    std::lock_guard l(open_mu_);
    auto it = opens_.find(ino);
    if (it == opens_.end()) return;
    auto& c = it->second;
    switch (mode) {
      case OpenMode::Read:
        --c.readers;
        if (user_writes) --c.writers;
        break;
      case OpenMode::ReadDenyWriters:
        --c.readers;
        --c.deny_writers;
        break;
      case OpenMode::Exclusive: c.exclusive = 0; break;
      case OpenMode::Attributes: break;
    }
    // Slots at zero are removed, so the map holds only inodes that are open now and a reused inode
    // number starts from nothing.
    if (c.readers <= 0 && c.writers <= 0 && c.deny_writers <= 0 && c.exclusive <= 0) opens_.erase(it);
  }
  // Wakes programs waiting in register_user_open for an exclusive open to end. Each of them checks
  // its own inode again.
  open_cv_.notify_all();
}

// ---- population and content ----------------------------------------------------------------

namespace {
// Builds the placeholder under a hidden temporary name, with its size, identity and state in
// place, and then renames it. A name already taken gives EEXIST and leaves the existing entry
// alone. Any failure after the temporary entry is made removes it again.
SyncResult<> create_placeholder_at(int dir_fd, const PlaceholderSpec& spec) {
  if (!valid_name(spec.name) || hidden_name(spec.name)) return fail_code(EINVAL);
  if (spec.identity.size() > kMaxIdentity) return fail_code(EINVAL);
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
    // Sets the mode outright, because the mode given at creation was reduced by the process umask.
    if (::fchmod(fd.get(), 0644) != 0) return undo(os_error(errno));
    // Gives the file its listed length as a hole, so programs see the right size while no content
    // takes up space.
    if (::ftruncate(fd.get(), static_cast<off_t>(spec.size)) != 0) return undo(os_error(errno));
  }
  NodeState s;
  s.in_sync = spec.in_sync;
  s.unsized = !spec.directory && spec.unsized;
  // A file listed with size 0 and a known length has nothing to fetch and is whole from the start.
  // A folder leaves populated unset instead, which makes its first use ask the provider for its
  // children.
  s.partial = !spec.directory && (spec.size > 0 || s.unsized);
  s.readonly = !spec.directory && spec.readonly;
  if (auto a = set_attr(fd.get(), kIdentityAttr, spec.identity); !a) return undo(a.error());
  if (auto a = write_state(fd.get(), s); !a) return undo(a.error());
  if (::renameat2(dir_fd, tmp.c_str(), dir_fd, spec.name.c_str(), RENAME_NOREPLACE) != 0) return undo(os_error(errno));
  return {};
}

// The answer to one fetch-placeholders request.
class PopulateRequest final : public FetchPlaceholdersRequest {
 public:
  PopulateRequest(SyncRootStore& store, int store_fd, std::string rel, std::string identity, CallerInfo caller)
      : store_(store), store_fd_(store_fd), rel_(std::move(rel)), path_(store.full(rel_)),
        identity_(std::move(identity)), caller_(caller) {}
  const std::filesystem::path& path() const override { return path_; }
  const std::string& identity() const override { return identity_; }
  CallerInfo caller() const override { return caller_; }

  // Takes the provider's list of children, once; a second answer is refused. A child that exists
  // already is skipped, which makes it harmless to repeat a listing that stopped half way. Other
  // errors do not stop the loop, but the first one is returned and the folder is not marked as
  // populated.
  SyncResult<> transfer(std::span<const PlaceholderSpec> children, bool disable_population) override {
    if (answered_) return fail_code(EINVAL);
    answered_ = true;
    auto dir = walk_dir(store_fd_, rel_);
    if (!dir) return std::unexpected(dir.error());
    std::optional<SyncRootError> first;
    for (const auto& child : children) {
      auto r = create_placeholder_at(dir->get(), child);
      if (!r && r.error().code != EEXIST && !first) first = r.error();
    }
    if (first) return std::unexpected(*first);
    if (disable_population) {
      // Looks the folder up again and rereads its state under the node lock, so a change made to
      // the record during the callback is kept. Without disable_population the flag stays unset
      // and the next use of the folder asks again.
      auto entry = load_entry(store_fd_, rel_);
      if (!entry) return std::unexpected(entry.error());
      auto lock = store_.node_lock(static_cast<ino_t>(entry->stx.stx_ino));
      std::lock_guard l(*lock);
      auto state = read_state(entry->fd.get());
      if (!state) return std::unexpected(state.error());
      if (*state) {
        (*state)->populated = true;
        if (auto w = write_state(entry->fd.get(), **state); !w) return std::unexpected(w.error());
      }
    }
    // Set only after everything above has succeeded. ensure_populated tests this and reports EIO
    // when the provider failed, gave no answer or had its list refused.
    transferred_ = true;
    return {};
  }
  void fail() override { answered_ = true; }
  bool transferred() const { return transferred_; }

 private:
  SyncRootStore& store_;
  int store_fd_;
  std::string rel_;
  std::filesystem::path path_;
  std::string identity_;
  CallerInfo caller_;
  bool answered_ = false;
  bool transferred_ = false;
};

// The answer to one fetch-data request: bytes go straight into the store's file. Each
// placed piece is told to `progressed`, so that reads waiting for it can go on.
class HydrateRequest final : public FetchDataRequest {
 public:
  HydrateRequest(SyncRootStore& store, int fd, ino_t ino, std::string rel, std::string identity, CallerInfo caller,
                 std::uint64_t size, std::uint64_t offset, std::uint64_t length, std::int64_t modified,
                 std::array<struct timespec, 2> times, std::function<void()> progressed)
      : store_(store), fd_(fd), ino_(ino), rel_(std::move(rel)), path_(store.full(rel_)), identity_(std::move(identity)),
        caller_(caller), size_(size), offset_(offset), length_(length), modified_(modified), times_(times),
        progressed_(std::move(progressed)) {}
  const std::filesystem::path& path() const override { return path_; }
  const std::string& identity() const override { return identity_; }
  CallerInfo caller() const override { return caller_; }
  std::uint64_t file_size() const override { return size_; }
  std::uint64_t required_offset() const override { return offset_; }
  std::uint64_t required_length() const override { return length_; }

  // Writes one piece at any offset. The bytes land before the record says they are there, so a
  // reader who finds the range covered reads real content. With 0-40 of 100 bytes present, a piece
  // for 40-100 completes the file: the ranges are cleared and it stops being partial.
  SyncResult<> transfer(std::uint64_t offset, std::span<const std::byte> data) override {
    if (failed_) return fail_code(EINVAL);
    // The first test keeps offset + size from wrapping around, and the second keeps the end within
    // what a signed file offset can hold.
    if (data.size() > UINT64_MAX - offset || offset + data.size() > static_cast<std::uint64_t>(INT64_MAX))
      return fail_code(EINVAL);
    auto placed = [&]() -> SyncResult<> {
      auto lock = store_.node_lock(ino_);
      std::lock_guard l(*lock);
      // Read again for each piece, under the node lock. Programs and provider updates may have
      // changed the record since the last one, and it is this fresh copy that gets the new range
      // and is written back.
      auto state = read_state(fd_);
      if (!state) return std::unexpected(state.error());
      // The fetch goes on after the read that asked for it, maybe after the file's last
      // close: another program's edit meanwhile makes the content theirs, and the
      // provider's new content (another revision) is not this one. It stops rather than
      // write over either.
      auto replaced = edited(*state);
      if (!replaced) return std::unexpected(replaced.error());
      if (*replaced) return fail_code(ECANCELED);
      std::size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail_errno();
        }
        done += static_cast<std::size_t>(n);
      }
      keep_times();
      if (!(*state)->partial) return {};
      add_range((*state)->present, offset, offset + data.size());
      // Content longer than the placeholder was: its length is known only once set_length
      // says where the content ends, and until then the file is not whole.
      if (offset + data.size() > size_) (*state)->unsized = true;
      if (!(*state)->unsized) {
        auto stx = statx_fd(fd_);
        // Uses the file's present length rather than the listed one, since set_length may have
        // changed it earlier in the same fetch.
        if (!stx) return std::unexpected(stx.error());
        if (covered((*state)->present, 0, stx->stx_size)) {
          (*state)->partial = false;
          (*state)->present.clear();
        }
      }
      return write_state(fd_, **state);
    }();
    // Called only after the node lock has been released and only for a piece that was placed. The
    // function wakes the waiting reads, which then check the record for themselves.
    if (placed && progressed_) progressed_();
    return placed;
  }
  // Fixes where the content ends, which is the only way an unsized file can become whole through a
  // fetch. For a file listed with 100 bytes of which 0-80 were placed, a length of 80 cuts it
  // there and marks it as whole. If pieces are still missing it stays partial, now with a known
  // length.
  SyncResult<> set_length(std::uint64_t length) override {
    if (failed_ || length > static_cast<std::uint64_t>(INT64_MAX)) return fail_code(EINVAL);
    auto cut = [&]() -> SyncResult<> {
      auto lock = store_.node_lock(ino_);
      std::lock_guard l(*lock);
      auto state = read_state(fd_);
      if (!state) return std::unexpected(state.error());
      // Edited or replaced meanwhile (see transfer): that length stands.
      auto replaced = edited(*state);
      if (!replaced) return std::unexpected(replaced.error());
      if (*replaced) return {};
      if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail_errno();
      keep_times();
      if (!(*state)->partial) return {};
      // Longer than listed: the kernel is told before the content counts as whole, so that
      // no read answered from here on leaves a reader at the listed end.
      if (length > size_) store_.watch(rel_, StoreWatcher::Change::Attributes);
      auto& s = **state;
      // Ranges past the new end are dropped before the coverage test, so the record never claims
      // bytes the file does not have.
      trim_ranges(s.present, length);
      s.unsized = false;
      if (covered(s.present, 0, length)) {
        s.partial = false;
        s.present.clear();
      }
      return write_state(fd_, s);
    }();
    if (cut && progressed_) progressed_();
    return cut;
  }
  // Final for this request: later calls to transfer and set_length are refused with EINVAL. What
  // was placed before stays on disk and in the record.
  void fail() override { failed_ = true; }
  bool failed() const { return failed_; }

 private:
  // Placing the listed content is no change of the document: its times stay as listed
  // while the fetch goes on (other programs may read and stat it meanwhile), so that backup
  // tools and tar do not see a file that changed while it was read.
  void keep_times() { (void)::futimens(fd_, times_.data()); }
  // Programs' writes and truncations count their bytes (under the node lock) before they
  // land, so a count other than the one the fetch began with is an edit; another identity
  // is the provider's update of the placeholder.
  SyncResult<bool> edited(const std::optional<NodeState>& state) const {
    // A file without a record is no longer a placeholder, which also counts as replaced. The count
    // is compared first, so the identity is read from disk only when the count still matches.
    if (!state || state->modified != modified_) return true;
    auto id = get_attr(fd_, kIdentityAttr);
    if (!id) return std::unexpected(id.error());
    return id->value_or("") != identity_;
  }

  SyncRootStore& store_;
  // Borrowed, not owned: it is the descriptor in FetchJob::writable, which must outlive the
  // request.
  int fd_;
  ino_t ino_;
  std::string rel_;
  std::filesystem::path path_;
  std::string identity_;
  CallerInfo caller_;
  std::uint64_t size_, offset_, length_;
  std::int64_t modified_;
  std::array<struct timespec, 2> times_;
  std::function<void()> progressed_;
  bool failed_ = false;
};
}  // namespace

// Asks the provider for a folder's children unless that is already done. The provider flag decides
// what an obstacle means: the provider gets ENOTDIR or ENOTCONN, while a program goes on with what
// is on disk. Plain folders are left alone.
SyncResult<> SyncRootStore::ensure_populated(std::string_view dir_rel, CallerInfo caller, bool provider) {
  auto entry = load_entry(store_fd_.get(), dir_rel);
  if (!entry) return std::unexpected(entry.error());
  if (!entry->is_dir()) return provider ? fail_code(ENOTDIR) : SyncResult<>{};
  if (!entry->managed_dir() || entry->state->populated) return {};
  // One listing at a time for each folder; the others wait here and then find it populated in the
  // second look. These locks are kept apart from the node locks because PopulateRequest::transfer
  // takes the folder's node lock while this one is held.
  auto lock = keyed_lock(populate_locks_, static_cast<ino_t>(entry->stx.stx_ino));
  std::lock_guard l(*lock);
  auto again = load_entry(store_fd_.get(), dir_rel);
  if (!again) return std::unexpected(again.error());
  if (!again->managed_dir() || again->state->populated) return {};
  auto cb = use_callbacks();
  // Without a provider a program sees what is there; the provider itself is told.
  if (!cb) return provider ? fail_code(ENOTCONN) : SyncResult<>{};
  PopulateRequest request(*this, store_fd_.get(), std::string(dir_rel), again->identity, caller);
  cb->fetch_placeholders(request);
  if (!request.transferred()) return fail_code(EIO);
  // The listed children are no change of the folder: its times stay as they were.
  const struct timespec times[2] = {{again->stx.stx_atime.tv_sec, again->stx.stx_atime.tv_nsec},
                                    {again->stx.stx_mtime.tv_sec, again->stx.stx_mtime.tv_nsec}};
  (void)::utimensat(AT_FDCWD, proc_path(again->fd.get()).c_str(), times, 0);
  return {};
}

// Makes sure each folder on the way to an entry has been listed, from the top down. For "a/b/c"
// that is the root, "a" and "a/b", in this order, as "a/b" may exist only once "a" has been
// listed. The entry itself is not populated.
SyncResult<> SyncRootStore::ensure_ancestors_populated(std::string_view rel, CallerInfo caller) {
  if (rel.empty()) return {};
  auto step = [&](std::string_view dir) -> std::optional<SyncResult<>> {
    auto r = ensure_populated(dir, caller, false);
    if (r) return std::nullopt;
    // A missing step is the lookup's own answer, which the caller gives.
    if (r.error().code == ENOENT || r.error().code == ENOTDIR) return SyncResult<>{};
    return r;
  };
  if (auto r = step({})) return *r;
  for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1))
    if (auto r = step(rel.substr(0, slash))) return *r;
  return {};
}

// One fetch of a file's content: the reads that wait for it, and what it has placed so far.
struct SyncRootStore::Fetch {
  std::condition_variable cv;  // with fetch_mu_: a piece placed, or the fetch's end
  std::uint64_t progress = 0;  // pieces placed
  bool done = false;           // the provider answered
  int reads = 0;               // other programs' reads that have waited for it
  bool ended = false;          // its thread has nothing left to do but return
  bool threaded = false;       // runs on `thread`, not on the provider's own
  std::thread thread;
};

// What one fetch needs, made before it starts.
struct SyncRootStore::FetchJob {
  std::string rel;
  ino_t ino = 0;
  common::UniqueFd writable;
  std::uint64_t listed_size = 0;
  std::array<struct timespec, 2> times{};
  std::optional<HydrateRequest> request;
  std::optional<CallbackUse> callbacks;
};

SyncRootStore::~SyncRootStore() {
  // Only a fetch thread can still hold one; the last of them may be the one ending here.
  for (auto& f : fetch_threads_) {
    if (!f->thread.joinable()) continue;
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // process, so the store's last owner detaches its own thread.
    if (f->thread.get_id() == std::this_thread::get_id()) f->thread.detach();
    else f->thread.join();
  }
}

// Joins finished fetch threads, or all of them when told that they are about to end. They are
// moved out of the list first and joined without fetch_mu_, because a fetch thread needs that lock
// for its last step.
void SyncRootStore::reap_fetches(bool all) {
  std::vector<std::shared_ptr<Fetch>> ended;
  {
    std::lock_guard l(fetch_mu_);
    auto keep = std::partition(fetch_threads_.begin(), fetch_threads_.end(),
                               [&](const std::shared_ptr<Fetch>& f) { return !(all || f->ended); });
    ended.assign(keep, fetch_threads_.end());
    fetch_threads_.erase(keep, fetch_threads_.end());
  }
  for (auto& f : ended)
    if (f->thread.joinable()) f->thread.join();
}

// Runs the provider's fetch_data to its return and then ends the fetch, whether or not the content
// came. Must be called without fetch_mu_: the pieces placed during the call take it, and so do the
// steps that follow.
void SyncRootStore::run_fetch(Fetch& fetch, FetchJob& job) {
  (*job.callbacks)->fetch_data(*job.request);
  // Whether the kernel is told the new status here. A notice that reaches the kernel while
  // it waits for an answer that gives the length (a read, a stat) makes it disregard that
  // answer's length, so a new length is told once, and only where nothing else tells it:
  // a longer one was told as the content set it (HydrateRequest::set_length), before any
  // read could go on; a shorter one is told by the short answer of each read that waited
  // for this fetch, and is told here only when none did (whether such a read has been
  // answered yet is not known here).
  auto after = statx_fd(job.writable.get());
  // For a file listed with 100 bytes: still 100 afterwards is told; 80 is told if no read waited
  // and is left out if one did; 120 is left out. After a failed request the notice goes out
  // whatever the length.
  bool tell = true;
  if (!job.request->failed() && after && after->stx_size != job.listed_size) {
    std::lock_guard l(fetch_mu_);
    tell = after->stx_size < job.listed_size && fetch.reads == 0;
  }
  if (tell) watch(job.rel, StoreWatcher::Change::Attributes);
  {
    std::lock_guard l(fetch_mu_);
    fetch.done = true;
    // The pointer is compared, so a fetch takes only itself out of the map. With the entry gone
    // and done set, later reads start a new fetch instead of waiting for this one.
    if (auto it = fetches_.find(job.ino); it != fetches_.end() && it->second.get() == &fetch)
      fetches_.erase(it);
    if (fetch.threaded) --running_fetches_;
  }
  fetch.cv.notify_all();
  fetch_slot_cv_.notify_all();
}

// Returns once the asked range is on disk, starting a fetch or joining the one running for the
// same file. A program's fetch gets a thread of its own, so the read can go on as soon as its
// range is there; the provider's own call fetches on the calling thread. A length of UINT64_MAX
// means the whole file.
SyncResult<> SyncRootStore::ensure_present(std::string_view rel, int fd, ino_t ino, std::uint64_t offset,
                                           std::uint64_t length, CallerInfo caller, bool provider) {
  // Answers whether something must be fetched: nullopt when not, otherwise the identity, size and
  // edit count that a new fetch starts from. It works from the disk and takes no lock, so it can
  // be repeated at any point.
  auto check = [&]() -> SyncResult<std::optional<std::tuple<std::string, std::uint64_t, std::int64_t>>> {
    auto stx = statx_fd(fd);
    if (!stx) return std::unexpected(stx.error());
    auto state = read_state(fd);
    if (!state) return std::unexpected(state.error());
    if (!*state || (*state)->sync_root || !(*state)->partial) return std::nullopt;
    const std::uint64_t size = stx->stx_size;
    // Cuts the range at the file's end without computing a sum that could overflow. With size 100
    // and offset 90, a length of 50 exceeds the 10 bytes left and the end becomes 100; a length of
    // UINT64_MAX at offset 0 ends at 100 too.
    const std::uint64_t end = length > size - std::min(size, offset) ? size : offset + length;
    // Of a length that is not known nothing is there; only an empty range needs none of it.
    if ((*state)->unsized ? length == 0 : covered((*state)->present, std::min(offset, size), end)) return std::nullopt;
    auto id = get_attr(fd, kIdentityAttr);
    if (!id) return std::unexpected(id.error());
    return std::optional(std::tuple{id->value_or(""), size, (*state)->modified});
  };
  auto need = check();
  if (!need) return std::unexpected(need.error());
  if (!*need) return {};
  // A read answers with what is on disk once its range is there (see run_fetch); a call
  // for the whole file answers no read.
  const bool read_waiter = !provider && length != UINT64_MAX;
  std::unique_lock l(fetch_mu_);
  std::shared_ptr<Fetch> fetch;
  for (bool asked = false;;) {
    if (auto it = fetches_.find(ino); it != fetches_.end()) {
      fetch = it->second;
    } else {
      // None running: asked again under the lock, since one may have ended meanwhile.
      need = check();
      if (!need) return std::unexpected(need.error());
      if (!*need) return {};
      // Fetches go on after the reads that asked for them: as many run at once as the file
      // system has threads to ask for them, and a read beyond waits for one to end.
      if (!provider && running_fetches_ >= kMaxRunningFetches) {
        // The lock is given up while waiting, so the loop starts over afterwards: another read may
        // have begun a fetch of this very file, which can then be joined.
        fetch_slot_cv_.wait(l);
        continue;
      }
      auto cb = use_callbacks();
      if (!cb) return fail_code(provider ? ENOTCONN : EIO);
      auto& [identity, size, modified] = **need;
      auto job = std::make_shared<FetchJob>();
      job->rel = std::string(rel);
      job->listed_size = size;
      // The content is written through a descriptor of the fetch's own: the one it was
      // asked through may be open for reading only.
      job->writable.reset(::open(proc_path(fd).c_str(), O_RDWR | O_CLOEXEC));
      if (!job->writable) return fail_errno();
      auto before = statx_fd(fd);
      if (!before) return std::unexpected(before.error());
      job->times = {timespec{before->stx_atime.tv_sec, before->stx_atime.tv_nsec},
                    timespec{before->stx_mtime.tv_sec, before->stx_mtime.tv_nsec}};
      fetch = std::make_shared<Fetch>();
      // The range handed to the provider is cut to the file's size. The progress function holds a
      // plain pointer to the fetch, which stays valid because whoever runs the job also holds the
      // shared one until the job is gone.
      job->request.emplace(*this, job->writable.get(), ino, std::string(rel), identity, caller, size, std::min(offset, size),
                           std::min(length, size - std::min(offset, size)), modified, job->times,
                           [this, f = fetch.get()] {
                             {
                               std::lock_guard pl(fetch_mu_);
                               ++f->progress;
                             }
                             f->cv.notify_all();
                           });
      job->callbacks.emplace(std::move(cb));
      job->ino = ino;
      fetches_[ino] = fetch;
      asked = true;
      if (provider) {
        // The provider's own call fetches on its thread, as its callers expect.
        l.unlock();
        // Run with fetch_mu_ released, so the fetch can report its pieces and other reads of the
        // file can join it. The job goes before the lock is taken again, which ends this use of
        // the callbacks.
        run_fetch(*fetch, *job);
        job.reset();
        l.lock();
      } else {
        try {
          // The thread owns references to the store, the fetch and the job, so the read that
          // started it may return long before it ends.
          fetch->thread = std::thread([self = shared_from_this(), fetch, job]() mutable {
            self->run_fetch(*fetch, *job);
            job.reset();  // the callbacks are released: a detach waiting for them may go on
            std::lock_guard el(self->fetch_mu_);
            fetch->ended = true;
          });
        } catch (const std::system_error& e) {
          // No other read can have joined this fetch, since fetch_mu_ has been held from the
          // lookup until here. Taking it out of the map lets the next read try again.
          fetches_.erase(ino);
          return fail_code(e.code().value() ? e.code().value() : EAGAIN);
        }
        // Still under fetch_mu_, which the new thread needs before it can finish. run_fetch
        // therefore sees threaded set and the count raised before it lowers it.
        fetch->threaded = true;
        ++running_fetches_;
        // Those that ended are joined as new ones start (an ended one only returns).
        std::erase_if(fetch_threads_, [](const std::shared_ptr<Fetch>& f) {
          if (!f->ended) return false;
          if (f->thread.joinable()) f->thread.join();
          return true;
        });
        fetch_threads_.push_back(fetch);
      }
    }
    {
      // Waits for the range, or for the fetch's end.
      if (read_waiter) ++fetch->reads;
      for (;;) {
        // Progress and end are noted under the lock before the disk is checked without it. A piece
        // placed during the check makes progress differ from seen, so the wait returns at once and
        // no wake-up is lost. If the fetch was already done before a check that still finds the
        // range missing, waiting longer is useless.
        const std::uint64_t seen = fetch->progress;
        const bool was_done = fetch->done;
        l.unlock();
        need = check();
        l.lock();
        if (!need) return std::unexpected(need.error());
        if (!*need) return {};
        if (was_done) break;
        fetch->cv.wait(l, [&] { return fetch->progress != seen || fetch->done; });
      }
    }
    // The fetch ended without the range. A read fails, and the next read asks again; the
    // provider, when it only waited for another's fetch, asks once itself.
    if (asked || !provider) return fail_code(EIO);
    fetch.reset();
  }
}

// ---- the provider's operations ------------------------------------------------------------

namespace {
// The provider's open handle. It holds an open count that its destructor gives back and a read
// position of its own. Status and record are read afresh for each call, so changes made elsewhere
// since the open are seen.
class StoreFile final : public SyncFile {
 public:
  StoreFile(std::shared_ptr<SyncRootStore> store, common::UniqueFd fd, ino_t ino, OpenMode mode, bool dir)
      : store_(std::move(store)), fd_(std::move(fd)), ino_(ino), mode_(mode), dir_(dir) {}
  ~StoreFile() override { store_->release_open(ino_, mode_, false); }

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

  // Reads from pos_ only what is on disk. A missing byte in the range gives ENODATA and no fetch;
  // the provider would otherwise be asked for content by its own read. At or past the end it
  // returns 0.
  SyncResult<std::size_t> read(std::span<std::byte> buffer) override {
    if (mode_ == OpenMode::Attributes || dir_) return fail_code(EBADF);
    auto e = entry();
    if (!e) return std::unexpected(e.error());
    if (e->placeholder() && e->is_file() && e->state->unsized) return fail_code(ENODATA);
    if (pos_ >= e->size()) return std::size_t{0};
    // Cut to the file's end, so the test for missing content covers only bytes that exist: at
    // position 90 of 100, a buffer of 50 asks for 10.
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

  // Applies a set of changes in one go under the node lock. Unsuitable combinations are refused
  // before anything is altered. The record is written once at the end, from the copy read here, so
  // the lock has to last from that read to the write.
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
      return write_state(fd_.get(), s);
    }
    // Lets the provider update only if no local edit has come in between. The test and the change
    // happen under the same lock that user_write takes to clear the mark.
    if (u.verify_in_sync && !s.in_sync)
      return std::unexpected(refusal(EBUSY, "The placeholder has local changes that are not in sync"));
    if (u.identity && u.identity->size() > kMaxIdentity) return fail_code(EINVAL);
    if (e->is_dir() && (u.readonly || u.size || u.dehydrate)) return fail_code(EINVAL);
    // A new size without dropping the content would leave the bytes and the length at odds. It is
    // accepted only when it equals the present size, where it changes nothing.
    if (u.size && !u.dehydrate && *u.size != e->size()) return fail_code(EINVAL);
    if (u.unsized && (!u.dehydrate || e->is_dir())) return fail_code(EINVAL);
    if (u.dehydrate) {
      if (mode_ != OpenMode::Exclusive) return fail_code(EBUSY);
      const std::uint64_t size = u.size.value_or(e->size());
      // Cutting to nothing frees the content, and growing again gives a hole of the wanted length.
      // Needs the exclusive open checked above, so that no reader has the file open while its
      // bytes vanish.
      if (::ftruncate(fd_.get(), 0) != 0 || ::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0)
        return fail_errno();
      s.unsized = u.unsized;
      s.partial = size > 0 || s.unsized;
      s.present.clear();
      s.modified = 0;
    }
    if (u.identity)
      if (auto a = set_attr(fd_.get(), kIdentityAttr, *u.identity); !a) return a;
    if (u.readonly) s.readonly = *u.readonly;
    if (u.mark_in_sync) {
      s.in_sync = true;
      s.modified = 0;
    }
    // Comes after the marking step, so when both are asked for the placeholder ends up not in
    // sync.
    if (u.clear_in_sync) s.in_sync = false;
    if (u.enable_population && e->is_dir()) s.populated = false;
    return write_state(fd_.get(), s);
  }

  // Turns a plain file or folder into a placeholder that lacks nothing: partial stays unset for a
  // file and populated is set for a folder. An entry that already has a record, the root included,
  // is refused.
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
    // The identity goes in before the state. An entry counts as a placeholder only through its
    // state record, so a failure in between leaves it a plain one.
    if (auto a = set_attr(fd_.get(), kIdentityAttr, identity); !a) return a;
    return write_state(fd_.get(), s);
  }

 private:
  SyncResult<Entry> entry() {
    // entry_of takes over the descriptor it is given and closes it with the entry, so it gets a
    // duplicate and the handle keeps its own.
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

// Opens the folder that holds an entry and returns it with the entry's name, for calls that work
// on a name, such as unlink and rename. The entry itself need not exist. The root is refused,
// since no folder in the store holds it.
SyncResult<SyncRootStore::Located> locate_in(int store_fd, std::string_view rel) {
  if (!valid_rel(rel) || rel.empty()) return fail_code(EINVAL);
  auto [parent, name] = split_rel(rel);
  auto dir = walk_dir(store_fd, parent);
  if (!dir) return std::unexpected(dir.error());
  return SyncRootStore::Located{std::move(*dir), std::string(name)};
}
}  // namespace

SyncResult<EntryInfo> SyncRootStore::stat(std::string_view rel, bool follow) {
  auto e = load_entry(store_fd_.get(), rel, follow);
  if (!e) return std::unexpected(e.error());
  return info_of(*e);
}

namespace {
// The names of a folder held open (O_PATH will do), its own and the store's hidden ones left out.
SyncResult<std::vector<std::string>> names_in(int dir_fd) {
  // A descriptor opened with O_PATH cannot be read, so the folder is opened again for reading.
  // This also gives the listing its own position. From fdopendir on, closedir closes it.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return fail_code(e);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error. Only an errno cleared beforehand tells
    // them apart, and a partial list must not pass for a complete one.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) break;
    std::string_view name = ent->d_name;
    if (name == "." || name == ".." || hidden_name(name)) continue;
    names.emplace_back(name);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return fail_code(e);
  return names;
}
}  // namespace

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

// Opens an entry for the provider under one of the open modes. With Attributes the O_PATH
// descriptor itself becomes the handle, so no access to the content is needed.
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
    // A file without write permission can still be opened exclusively, for instance to convert it,
    // so this falls back to reading. A folder is opened for reading in any case.
    if (!fd && errno == EACCES && (flags & O_RDWR)) fd.reset(::open(proc_path(e->fd.get()).c_str(), base | O_RDONLY));
    if (!fd) return fail_errno();
  }
  const auto ino = static_cast<ino_t>(e->stx.stx_ino);
  // Counted after the open has succeeded and before the handle exists. A refusal simply closes the
  // descriptor; from the next line on, the handle's destructor gives the count back.
  if (auto r = register_provider_open(ino, mode); !r) return std::unexpected(r.error());
  return std::unique_ptr<SyncFile>(new StoreFile(shared_from_this(), std::move(fd), ino, mode, dir));
}

// Reports one result for each spec, in the same order, and a failed one does not stop the rest.
// The call as a whole fails only when the parent cannot be reached.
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
  // Passes itself off as the provider, so a needed fetch runs on the calling thread and the call
  // returns once the content is there or the fetch has failed.
  return ensure_present(rel, fd.get(), static_cast<ino_t>(e->stx.stx_ino), 0, e->size(), CallerInfo{::getpid()}, true);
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

// For a placeholder file only the record changes, so the store can still write content to it.
// Other entries have their mode changed: 0644 becomes 0444, and back again only the owner's bit is
// added, giving 0644 from 0444.
SyncResult<> SyncRootStore::set_readonly(std::string_view rel, bool readonly) {
  auto e = load_entry(store_fd_.get(), rel);
  if (!e) return std::unexpected(e.error());
  if (e->placeholder() && e->is_file()) {
    auto lock = node_lock(static_cast<ino_t>(e->stx.stx_ino));
    std::lock_guard l(*lock);
    // The record loaded with the entry was read without the lock. It is read again here so that a
    // change made meanwhile is not written over.
    auto state = read_state(e->fd.get());
    if (!state) return std::unexpected(state.error());
    if (!*state) return fail_code(EINVAL);
    (*state)->readonly = readonly;
    return write_state(e->fd.get(), **state);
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
  // A name with the temporary prefix would make the entry vanish from view, so it is refused as a
  // target.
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

// Replaces or creates a file so that others see either the old content or all of the new. The
// result is a new inode with no attributes: a placeholder that stood under the name is gone, along
// with its record.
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
  // The content must be on disk before the name points to it, or a crash could leave the name on
  // an empty file. The folder is synced after the rename so that the new name lasts too; if that
  // fails, the file is already in place although an error is returned.
  if (::fsync(fd.get()) != 0) return undo(errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), at->name.c_str()) != 0) return undo(errno);
  if (::fsync(dir.get()) != 0) return fail_errno();
  return {};
}

// ---- other programs' side -------------------------------------------------------------------

namespace {
// A move into the desktop trash of this file system: ".Trash/<uid>" or ".Trash-<uid>" at the top.
bool in_trash(std::string_view rel) {
  // Looks at the first component only: ".Trash-1000/files/a" is in the trash, while ".Trashcan/a"
  // and "docs/.Trash/a" are not.
  auto first = rel.substr(0, rel.find('/'));
  return first == ".Trash" || first.starts_with(".Trash-");
}
}  // namespace

SyncResult<struct stat> SyncRootStore::user_getattr(std::string_view rel, CallerInfo caller) {
  // Hidden names are answered as if they did not exist, in the same way as malformed paths.
  if (!valid_rel(rel) || rel_hidden(rel)) return fail_code(ENOENT);
  if (auto p = ensure_ancestors_populated(rel, caller); !p) return std::unexpected(p.error());
  auto e = load_entry(store_fd_.get(), rel);
  if (!e) return std::unexpected(e.error());
  struct stat st {};
  if (::fstatat(e->fd.get(), "", &st, AT_EMPTY_PATH) != 0) return fail_errno();
  return user_stat_of(st, e->state);
}

SyncResult<struct stat> SyncRootStore::user_fgetattr(UserHandle& h) {
  struct stat st {};
  if (::fstat(h.fd.get(), &st) != 0) return fail_errno();
  auto state = read_state(h.fd.get());
  if (!state) return std::unexpected(state.error());
  return user_stat_of(st, *state);
}

SyncResult<std::vector<SyncRootStore::DirEntry>> SyncRootStore::user_readdir(std::string_view rel, CallerInfo caller) {
  // Order matters here: the ancestors must be listed before this folder can be found, and the
  // folder must be listed before its names are read. An entry that disappears between the listing
  // and its own status call is left out without failing the whole.
  if (!valid_rel(rel) || rel_hidden(rel)) return fail_code(ENOENT);
  if (auto p = ensure_ancestors_populated(rel, caller); !p) return std::unexpected(p.error());
  if (auto p = ensure_populated(rel, caller, false); !p) return std::unexpected(p.error());
  auto names = list(rel);
  if (!names) return std::unexpected(names.error());
  std::vector<DirEntry> out;
  for (auto& name : *names) {
    const std::string child = join_rel(rel, name);
    auto e = load_entry(store_fd_.get(), child);
    if (!e) continue;  // gone meanwhile
    struct stat st {};
    if (::fstatat(e->fd.get(), "", &st, AT_EMPTY_PATH) != 0) continue;
    out.push_back(DirEntry{std::move(name), user_stat_of(st, e->state)});
  }
  return out;
}

SyncResult<> SyncRootStore::user_enter(int dir_fd, std::string_view rel, CallerInfo caller) {
  auto state = read_state(dir_fd);
  if (!state) return std::unexpected(state.error());
  // A quick way out that needs only the open descriptor: for plain or already populated folders no
  // path is walked. The lookups that follow, such as user_lookup_at, do not populate anything
  // themselves.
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
  // The descriptor is handed over only for a folder and only on request, so that the caller can go
  // on looking up names in it. Otherwise it closes here.
  if (want_dir_fd && S_ISDIR(st->st_mode)) out.dir = std::move(fd);
  return out;
}

SyncResult<std::vector<std::string>> SyncRootStore::user_names_at(int dir_fd) { return names_in(dir_fd); }

SyncResult<> SyncRootStore::user_prepare_read(UserHandle& h, off_t offset, std::size_t size, CallerInfo caller) {
  if (offset < 0) return fail_code(EINVAL);
  return ensure_present(h.rel, h.fd.get(), h.ino, static_cast<std::uint64_t>(offset), size, caller, false);
}

// Opens a file for another program and returns a handle that the caller must give back through
// user_release. O_TRUNC counts as writing even with read-only access, so it is refused on a
// read-only placeholder and while the provider denies writers.
SyncResult<SyncRootStore::UserHandle*> SyncRootStore::user_open(std::string_view rel, int flags, CallerInfo caller) {
  if (!valid_rel(rel) || rel.empty() || rel_hidden(rel)) return fail_code(rel.empty() ? EISDIR : ENOENT);
  if (auto p = ensure_ancestors_populated(rel, caller); !p) return std::unexpected(p.error());
  auto e = load_entry(store_fd_.get(), rel);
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
  // May wait for an exclusive open by the provider to end. Once this has succeeded, the failures
  // below must go through user_release, which lowers the count and frees the handle.
  if (auto r = register_user_open(ino, writes); !r) return std::unexpected(r.error());
  auto* h = new UserHandle{std::move(fd), ino, writes, false, std::string(rel)};
  if (flags & O_TRUNC) {
    if (auto t = user_truncate(rel, h, 0, caller); !t) {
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
  // O_EXCL is always added, so that success proves the file is new and a Created notice is due. If
  // the name exists and the program did not insist on a new file, the call turns into a plain
  // open.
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
  notify(ChangeNotice::Kind::Created, rel);
  return new UserHandle{std::move(owned), st.st_ino, true, false, std::string(rel)};
}

SyncResult<std::size_t> SyncRootStore::user_read(UserHandle& h, char* buffer, std::size_t size, off_t offset,
                                                 CallerInfo caller) {
  if (auto p = user_prepare_read(h, offset, size, caller); !p) return std::unexpected(p.error());
  for (;;) {
    ssize_t n = ::pread(h.fd.get(), buffer, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    return static_cast<std::size_t>(n);
  }
}

// Writes for another program. For a placeholder the whole content is fetched first, then the edit
// is recorded, and only then do the bytes go in. Plain files skip the first two steps.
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
    // Held just while the record changes. A running fetch takes the same lock for each piece: a
    // piece before this point finishes first, and one after it sees the new count and stops.
    auto lock = node_lock(h.ino);
    std::lock_guard l(*lock);
    auto fresh = read_state(h.fd.get());
    if (!fresh) return std::unexpected(fresh.error());
    if (*fresh) {
      // Recorded before the bytes land, so no crash can leave an edit marked as none.
      (*fresh)->in_sync = false;
      (*fresh)->modified = static_cast<std::int64_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>((*fresh)->modified) + size, INT64_MAX));
      if (auto w = write_state(h.fd.get(), **fresh); !w) return std::unexpected(w.error());
    }
  }
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(h.fd.get(), data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // After some bytes have landed, their number is returned instead of the error, as write
      // does; the caller meets the error when it tries the rest.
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
  return {};
}

// Copies what the notice needs before deleting the handle. The open is given back before the
// notice goes out, so a provider that reacts by opening the file is not refused because of this
// handle.
void SyncRootStore::user_release(UserHandle* h) {
  if (!h) return;
  const bool wrote = h->wrote;
  const std::string rel = h->rel;
  release_open(h->ino, OpenMode::Read, h->writes);
  delete h;
  if (wrote) notify(ChangeNotice::Kind::Modified, rel);
}

// Works on an open handle, or on a path, for which it makes and counts an open of its own. For a
// placeholder it fetches what is kept, records the edit and then changes the length. Cutting 100
// bytes to 40 needs 0-40 on disk and adds 60 to the modified count.
SyncResult<> SyncRootStore::user_truncate(std::string_view rel, UserHandle* handle, off_t size, CallerInfo caller) {
  if (size < 0) return fail_code(EINVAL);
  common::UniqueFd own;
  int fd = -1;
  ino_t ino = 0;
  bool own_open = false;
  if (handle) {
    fd = handle->fd.get();
    ino = handle->ino;
  } else {
    if (!valid_rel(rel) || rel.empty() || rel_hidden(rel)) return fail_code(rel.empty() ? EISDIR : ENOENT);
    if (auto p = ensure_ancestors_populated(rel, caller); !p) return std::unexpected(p.error());
    auto e = load_entry(store_fd_.get(), rel);
    if (!e) return std::unexpected(e.error());
    if (e->is_dir()) return fail_code(EISDIR);
    if (e->placeholder() && e->state->readonly) return fail_code(EACCES);
    own.reset(::open(proc_path(e->fd.get()).c_str(), O_RDWR | O_CLOEXEC));
    if (!own) return fail_errno();
    fd = own.get();
    ino = static_cast<ino_t>(e->stx.stx_ino);
    if (auto r = register_user_open(ino, true); !r) return std::unexpected(r.error());
    own_open = true;
  }
  // Gives the path form's open back on whichever return is taken; for a handle it does nothing,
  // since user_release does that.
  struct ReleaseOnExit {
    SyncRootStore* s;
    ino_t ino;
    bool on;
    ~ReleaseOnExit() {
      if (on) s->release_open(ino, OpenMode::Read, true);
    }
  } release{this, ino, own_open};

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
    auto lock = node_lock(ino);
    std::lock_guard l(*lock);
    auto fresh = read_state(fd);
    if (!fresh) return std::unexpected(fresh.error());
    if (*fresh) {
      auto& s = **fresh;
      s.in_sync = false;
      const std::uint64_t diff = old_size > new_size ? old_size - new_size : new_size - old_size;
      s.modified = static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(s.modified) + diff, INT64_MAX));
      if (s.unsized) {
        s.unsized = false;
        s.present.clear();
      }
      if (s.partial) {
        trim_ranges(s.present, new_size);
        // The bytes gained by growing are zeros by definition, and the provider has none to offer
        // for them. Growing from 100 to 150 therefore marks 100-150 as present.
        if (new_size > old_size) add_range(s.present, old_size, new_size);
        if (covered(s.present, 0, new_size)) {
          s.partial = false;
          s.present.clear();
        }
      }
      if (auto w = write_state(fd, s); !w) return std::unexpected(w.error());
    }
  }
  // After the record, so that a crash in between leaves a file marked as changed and not an
  // unnoticed edit.
  if (old_size != new_size && ::ftruncate(fd, size) != 0) return fail_errno();
  if (changes) {
    // With a handle the notice waits for user_release, which sends it because wrote is set.
    // Without one there is no close to wait for, so it goes out now.
    if (handle) handle->wrote = true;
    else notify(ChangeNotice::Kind::Modified, rel);
  }
  return {};
}

// The new folder has no record. It is a plain folder, and the provider is never asked for its
// children unless it is converted later.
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

// Asks the provider before removing a placeholder, while the entry and its identity still exist.
// Plain files are removed without asking. The Removed notice follows for both, and only after
// success.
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

// Asks, moves, then reports. A placeholder moved into the trash is put to the provider as a
// deletion, and any other move of a placeholder as a rename. Plain entries need no consent, except
// where one would replace a folder placeholder.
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
  // Kept from the question to the completion, so both reach the same provider and detach waits for
  // the rename in between.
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
  if (auto r = move(from, to, (flags & RENAME_NOREPLACE) ? MoveMode::NoReplace : MoveMode::Replace); !r) return r;
  // A move to the trash was agreed to as a deletion, so no rename is reported as completed for it;
  // the plain change notices still go out.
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
    // The write bit stays on the stored file so that content can still be placed in it. A mode of
    // 0444 sets the read-only flag and is stored as 0644, and user_stat_of shows it as 0444 again.
    mode |= 0200;
  }
  if (::chmod(proc_path(e->fd.get()).c_str(), mode & 07777) != 0) return fail_errno();
  return {};
}

SyncResult<> SyncRootStore::user_chown(std::string_view rel, uid_t uid, gid_t gid) {
  if (!valid_rel(rel) || rel_hidden(rel)) return fail_code(ENOENT);
  // The root has no parent in the store for locate_in to open, so it is changed through the
  // store's own descriptor.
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
    // The mark is cleared before the time is set. If setting the time fails, the file is merely
    // taken for changed, which is the harmless way round.
    auto lock = node_lock(static_cast<ino_t>(e->stx.stx_ino));
    std::lock_guard l(*lock);
    auto state = read_state(e->fd.get());
    if (!state) return std::unexpected(state.error());
    if (*state && (*state)->in_sync) {
      (*state)->in_sync = false;
      if (auto w = write_state(e->fd.get(), **state); !w) return std::unexpected(w.error());
    }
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

// ---- giving the registration up ---------------------------------------------------------------

namespace {
// Empties the store into a target folder, or in place just takes the marks off. It carries on
// after an error and keeps the first one, so as much as possible is moved and the caller still
// learns that something stayed behind.
struct Surfacer {
  bool in_place;
  std::optional<SyncRootError> first;

  void note(SyncRootError e) {
    if (!first) first = std::move(e);
  }

  void strip(int fd) {
    drop_attr(fd, kIdentityAttr);
    drop_attr(fd, kStateAttr);
  }

  // Tries a plain unlink first, which serves for everything but folders, then empties and removes
  // a folder. Links are unlinked and not entered. Failures are not reported; what cannot be
  // removed stays.
  void remove_tree(int dir_fd, const std::string& name) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return;
    common::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return;
    for (auto& child : names(sub.get())) remove_tree(sub.get(), child);
    (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }

  // Unlike names_in, this one returns the store's hidden names as well, because walk has to find
  // them to delete them. A folder that cannot be read gives an empty list.
  static std::vector<std::string> names(int dir_fd) {
    std::vector<std::string> out;
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return out;
    }
    while (dirent* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
    return out;
  }

  // Moves one plain entry to target (or leaves it, in place).
  void place(int dir_fd, const std::string& name, const std::filesystem::path& target, bool is_file) {
    if (in_place) return;
    // Never replaces what is at the target: a clash is noted as an error and the entry stays in
    // the store. Across file systems a rename fails with EXDEV, and then regular files are copied;
    // other kinds are noted as failed.
    if (::renameat2(dir_fd, name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EXDEV || !is_file) {
      note(os_error(errno));
      return;
    }
    if (auto c = copy_file_across(dir_fd, name, target); !c) {
      note(c.error());
      return;
    }
    (void)::unlinkat(dir_fd, name.c_str(), 0);
  }

  // Goes through one folder, with its names collected before anything in it is moved or removed.
  // Each entry is opened without following links, so only what lies in the store itself is dealt
  // with.
  void walk(int dir_fd, const std::filesystem::path& target) {
    for (const auto& name : names(dir_fd)) {
      if (hidden_name(name)) {
        remove_tree(dir_fd, name);
        continue;
      }
      Entry e;
      e.fd.reset(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!e.fd) continue;
      auto stx = statx_fd(e.fd.get());
      if (!stx) continue;
      e.stx = *stx;
      if (auto a = load_attrs(e); !a) {
        note(a.error());
        continue;
      }
      const auto child_target = target / name;
      if (e.is_dir()) {
        // A folder that is already at the target is used as it is, and the children are merged
        // into it. The source folder is removed after its children; if one of them stayed behind,
        // that removal fails and the folder remains with it.
        if (!in_place && ::mkdir(child_target.c_str(), 0755) != 0 && errno != EEXIST) {
          note(os_error(errno));
          continue;
        }
        common::UniqueFd sub(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        walk(sub.get(), child_target);
        if (in_place) strip(sub.get());
        else (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
        continue;
      }
      if (e.placeholder() && e.is_file()) {
        if (e.content_missing(0, e.size())) {
          // Nothing of the user's is in it: the service has the content.
          (void)::unlinkat(dir_fd, name.c_str(), 0);
          continue;
        }
        // Attributes travel with a rename, so they are dropped before the file is moved.
        strip(e.fd.get());
        // The record that said read-only is gone now, so the real mode has to say it: 0644 becomes
        // 0444.
        if (e.state->readonly) (void)::chmod(proc_path(e.fd.get()).c_str(), e.stx.stx_mode & 07555);
      }
      place(dir_fd, name, child_target, e.is_file());
    }
  }
};
}  // namespace

SyncResult<> SyncRootStore::surface_into(const std::filesystem::path& target) {
  const bool in_place = std::filesystem::path(target).lexically_normal() == store_.lexically_normal();
  Surfacer s{in_place, std::nullopt};
  if (!in_place) {
    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (ec) return fail_code(ec.value());
  }
  s.walk(store_fd_.get(), target);
  // On an error the root mark and the store folder are left alone, so the store can still be
  // opened and the call repeated for what is left.
  if (s.first) return std::unexpected(*s.first);
  s.strip(store_fd_.get());
  if (in_place) return {};
  if (::rmdir(store_.c_str()) != 0) return fail_errno();
  return {};
}

// ---- StoreSyncRoot ------------------------------------------------------------------------------

namespace {
// A provider's open file whose placeholder changes are told to the store's watcher.
class WatchedFile final : public SyncFile {
 public:
  WatchedFile(std::shared_ptr<SyncRootStore> store, std::string rel, std::unique_ptr<SyncFile> inner)
      : store_(std::move(store)), rel_(std::move(rel)), inner_(std::move(inner)) {}
  SyncResult<EntryInfo> info() override { return inner_->info(); }
  SyncResult<PlaceholderInfo> placeholder_info() override { return inner_->placeholder_info(); }
  SyncResult<std::size_t> read(std::span<std::byte> buffer) override { return inner_->read(buffer); }
  SyncResult<> rewind() override { return inner_->rewind(); }
  SyncResult<> update_placeholder(const PlaceholderUpdate& update) override {
    // The watcher is told whatever the result, since an update can fail after the content has
    // already been cut. Dropping content is told as a content change, the rest as a change of
    // attributes.
    auto r = inner_->update_placeholder(update);
    store_->watch(rel_, update.dehydrate ? StoreWatcher::Change::Content : StoreWatcher::Change::Attributes);
    return r;
  }
  SyncResult<> convert_to_placeholder(std::string_view identity, bool mark_in_sync) override {
    auto r = inner_->convert_to_placeholder(identity, mark_in_sync);
    store_->watch(rel_, StoreWatcher::Change::Attributes);
    return r;
  }

 private:
  std::shared_ptr<SyncRootStore> store_;
  std::string rel_;
  std::unique_ptr<SyncFile> inner_;
};
}  // namespace

// Turns an absolute path into a store-relative string named var, or returns the error from the
// enclosing function. It expands to several statements, so it cannot be the body of an unbraced
// if. The reference stays valid until the end of the scope, where var_r holds the string.
#define QV_REL(var, path)                          \
  auto var##_r = store_->relative(path);           \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  const std::string& var = *var##_r

SyncResult<EntryInfo> StoreSyncRoot::stat(const std::filesystem::path& path, bool follow) {
  QV_REL(rel, path);
  return store_->stat(rel, follow);
}
SyncResult<std::vector<std::string>> StoreSyncRoot::list(const std::filesystem::path& folder) {
  QV_REL(rel, folder);
  return store_->list(rel);
}
// The provider's changes are told to the store's watcher (a cache of what the store shows).
// Changes made by other programs pass through the file system that caches them, which
// keeps track of them itself.
using Change = StoreWatcher::Change;
SyncResult<> StoreSyncRoot::populate(const std::filesystem::path& folder) {
  QV_REL(rel, folder);
  auto r = store_->populate(rel, CallerInfo{::getpid()});
  // Told even when populating failed, because some of the children may have been created before
  // the error.
  store_->watch(rel, Change::Attributes);
  return r;
}
SyncResult<std::unique_ptr<SyncFile>> StoreSyncRoot::open(const std::filesystem::path& path, OpenMode mode) {
  QV_REL(rel, path);
  auto file = store_->open_file(rel, mode);
  if (!file) return file;
  // Changes through the handle are told under the name it was opened by.
  return std::unique_ptr<SyncFile>(new WatchedFile(store_, rel, std::move(*file)));
}
SyncResult<std::vector<SyncResult<>>> StoreSyncRoot::create_placeholders(const std::filesystem::path& parent,
                                                                         std::span<const PlaceholderSpec> specs) {
  QV_REL(rel, parent);
  auto r = store_->create_placeholders(rel, specs);
  // A name may have been free a moment ago: the folder changed, and so did the names.
  if (r) {
    store_->watch(rel, Change::Attributes);
    for (std::size_t i = 0; i < specs.size() && i < r->size(); ++i)
      if ((*r)[i]) store_->watch(rel.empty() ? specs[i].name : rel + "/" + specs[i].name, Change::Removed);
  }
  return r;
}
SyncResult<> StoreSyncRoot::hydrate(const std::filesystem::path& path) {
  QV_REL(rel, path);
  auto r = store_->hydrate(rel);
  store_->watch(rel, Change::Attributes);
  return r;
}
SyncResult<> StoreSyncRoot::remove_file(const std::filesystem::path& path) {
  QV_REL(rel, path);
  auto r = store_->remove_file(rel);
  if (r) store_->watch(rel, Change::Removed);
  return r;
}
SyncResult<> StoreSyncRoot::remove_dir(const std::filesystem::path& path) {
  QV_REL(rel, path);
  auto r = store_->remove_dir(rel);
  if (r) store_->watch(rel, Change::Removed);
  return r;
}
SyncResult<> StoreSyncRoot::set_readonly(const std::filesystem::path& path, bool readonly) {
  QV_REL(rel, path);
  auto r = store_->set_readonly(rel, readonly);
  if (r) store_->watch(rel, Change::Attributes);
  return r;
}
SyncResult<> StoreSyncRoot::move(const std::filesystem::path& from, const std::filesystem::path& to, MoveMode mode) {
  QV_REL(a, from);
  QV_REL(b, to);
  auto r = store_->move(a, b, mode);
  if (r) {
    store_->watch(b, Change::Removed);  // whatever stood there, and the name itself
    // The old name is told as removed as well, so that neither end of the move is answered from
    // what was remembered before it.
    store_->watch(a, Change::Removed);
  }
  return r;
}
std::optional<std::uint64_t> StoreSyncRoot::file_id(const std::filesystem::path& path) {
  // The macro is not used because this function has no error to return: a path outside the root
  // and an entry that cannot be loaded both give nullopt.
  auto rel = store_->relative(path);
  if (!rel) return std::nullopt;
  return store_->file_id(*rel);
}
SyncResult<> StoreSyncRoot::publish_file(const std::filesystem::path& path, std::string_view content) {
  QV_REL(rel, path);
  auto r = store_->publish_file(rel, content);
  if (r) store_->watch(rel, Change::Removed);  // a new file under the name
  return r;
}
#undef QV_REL

}  // namespace platform
