// The state record of an entry and the extended attributes that hold it.
#include "platform/sync_root_store_internal.hpp"

#include <sys/xattr.h>

#include <array>

namespace platform {

using namespace store_detail;

// The state record: "QVS1", a flags byte, the modified size (int64 little-endian), the
// number of present ranges (uint16 little-endian) and each range as two uint64.

namespace {
constexpr std::string_view kStateMagic = "QVS1";
enum : unsigned char {
  kFlagSyncRoot = 1,
  kFlagInSync = 2,
  kFlagPopulated = 4,
  kFlagPartial = 8,
  kFlagReadonly = 16,
  kFlagUnsized = 32
};

// Appends the lowest bytes of v, least significant first, and drops whatever does not fit: 300 in
// two bytes becomes 0x2c 0x01. Each width used here must match the one decode_node_state reads.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
  // higher bytes. The caller must have checked that at + bytes lies within the text.
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}
}  // namespace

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
  // Ranges are written for a partial entry only, because decode_node_state refuses a record that
  // has ranges without the partial flag.
  const auto& ranges = s.partial ? s.present : std::vector<std::pair<std::uint64_t, std::uint64_t>>{};
  put_le(out, ranges.size(), 2);
  for (auto [b, e] : ranges) {
    put_le(out, b, 8);
    put_le(out, e, 8);
  }
  return out;
}

std::optional<NodeState> decode_node_state(std::string_view in) {
  // The head is 15 bytes: magic at 0, flags at 4, modified size at 5, range count at 13. The first
  // range starts at 15.
  constexpr std::size_t kHead = 4 + 1 + 8 + 2;
  if (in.size() < kHead || in.substr(0, 4) != kStateMagic) return std::nullopt;
  const auto flags = static_cast<unsigned char>(in[4]);
  // The mask 0x3f covers the six flags above. A new flag needs a wider mask, or records that carry
  // it are refused.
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
  const std::size_t count = get_le(in, 13, 2);
  // The length must fit the count exactly, so a cut or extended record is refused: two ranges need
  // 15 + 2 * 16 = 47 bytes.
  if (count > kMaxPresentRanges || in.size() != kHead + count * 16) return std::nullopt;
  if (count > 0 && !s.partial) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t b = get_le(in, kHead + i * 16, 8), e = get_le(in, kHead + i * 16 + 8, 8);
    if (b >= e) return std::nullopt;
    // Ranges must ascend with a gap between them. 0-10 followed by 10-20 is refused, as touching
    // ranges have to be stored as one, 0-20.
    if (!s.present.empty() && b <= s.present.back().second) return std::nullopt;
    s.present.emplace_back(b, e);
  }
  return s;
}

namespace store_detail {

SyncResult<std::optional<std::string>> get_attr(int fd, const char* name) {
  std::array<char, 8192> buf;
  ssize_t n = ::getxattr(proc_path(fd).c_str(), name, buf.data(), buf.size());
  if (n < 0) {
    // An attribute that is not there is an answer, not a failure: the result holds an empty
    // optional.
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

// Three outcomes must be kept apart: an error, an empty optional for an entry without a record,
// and the decoded state. A record that does not decode is an error, never an entry without one.
SyncResult<std::optional<NodeState>> read_state(int fd) {
  auto raw = get_attr(fd, kStateAttr);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<NodeState>{};
  auto state = decode_node_state(**raw);
  if (!state) return std::unexpected(refusal(EIO, "The placeholder's state record is damaged"));
  return std::optional<NodeState>(std::move(*state));
}

SyncResult<> write_state(int fd, const NodeState& s) { return set_attr(fd, kStateAttr, encode_node_state(s)); }

}  // namespace store_detail

}  // namespace platform
