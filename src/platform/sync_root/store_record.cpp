// The state record of an entry and the extended attributes that hold it.
#include "platform/sync_root/store_internal.hpp"

#include <sys/xattr.h>

#include <array>

namespace quorvane::platform {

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

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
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
  const auto& ranges = s.partial ? s.present : std::vector<std::pair<std::uint64_t, std::uint64_t>>{};
  put_le(out, ranges.size(), 2);
  for (auto [b, e] : ranges) {
    put_le(out, b, 8);
    put_le(out, e, 8);
  }
  return out;
}

std::optional<NodeState> decode_node_state(std::string_view in) {
  constexpr std::size_t kHead = 4 + 1 + 8 + 2;
  if (in.size() < kHead || in.substr(0, 4) != kStateMagic) return std::nullopt;
  const auto flags = static_cast<unsigned char>(in[4]);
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
  if (count > kMaxPresentRanges || in.size() != kHead + count * 16) return std::nullopt;
  if (count > 0 && !s.partial) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t b = get_le(in, kHead + i * 16, 8), e = get_le(in, kHead + i * 16 + 8, 8);
    if (b >= e) return std::nullopt;
    if (!s.present.empty() && b <= s.present.back().second) return std::nullopt;
    s.present.emplace_back(b, e);
  }
  return s;
}

// ---- the record ---------------------------------------------------------------------------

namespace {
constexpr char kRecordVersion = 'q';
constexpr unsigned char kIdentityText = 0, kIdentityCompact = 1;
constexpr unsigned char kRevisionNone = 0, kRevisionText = 1, kRevisionUuid = 2;
constexpr std::size_t kUuidText = 36, kMaxKind = 16;

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The shortest form only, so that a record reads back to the bytes it was written as.
std::optional<std::uint64_t> get_varint(std::string_view in, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= in.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(in[at++]);
    if (shift == 63 && (b & 0x7e)) return std::nullopt;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      if (b == 0 && shift > 0) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 16 bytes of a UUID in its canonical lower-case text (8-4-4-4-12), else nullopt.
std::optional<std::string> uuid_bytes(std::string_view text) {
  if (text.size() != kUuidText) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string uuid_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// "kind:uuid" and an optional "|revision", as the compact identity holds them.
struct CompactIdentity {
  std::string_view kind;
  std::string uuid;  // 16 bytes
  std::optional<std::string_view> revision;
  std::optional<std::string> revision_uuid;  // 16 bytes, when the revision is a UUID
};
std::optional<CompactIdentity> compact_identity(std::string_view identity) {
  const auto colon = identity.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > kMaxKind) return std::nullopt;
  CompactIdentity c;
  c.kind = identity.substr(0, colon);
  if (c.kind.find('|') != std::string_view::npos) return std::nullopt;
  const auto rest = identity.substr(colon + 1);
  auto uuid = uuid_bytes(rest.substr(0, kUuidText));
  if (!uuid) return std::nullopt;
  c.uuid = std::move(*uuid);
  if (rest.size() > kUuidText) {
    if (rest[kUuidText] != '|') return std::nullopt;
    c.revision = rest.substr(kUuidText + 1);
    c.revision_uuid = uuid_bytes(*c.revision);
  }
  return c;
}
}  // namespace

std::string encode_node_record(const NodeRecord& r) {
  const NodeState& s = r.state;
  std::string out(1, kRecordVersion);
  unsigned char flags = 0;
  if (s.sync_root) flags |= kFlagSyncRoot;
  if (s.in_sync) flags |= kFlagInSync;
  if (s.populated) flags |= kFlagPopulated;
  if (s.partial) flags |= kFlagPartial;
  if (s.readonly) flags |= kFlagReadonly;
  if (s.unsized) flags |= kFlagUnsized;
  out.push_back(static_cast<char>(flags));
  put_varint(out, static_cast<std::uint64_t>(s.modified));
  const auto& ranges = s.partial ? s.present : std::vector<std::pair<std::uint64_t, std::uint64_t>>{};
  put_varint(out, ranges.size());
  // Each range as its gap from the end of the one before and its length.
  std::uint64_t end = 0;
  for (auto [b, e] : ranges) {
    put_varint(out, b - end);
    put_varint(out, e - b);
    end = e;
  }
  if (auto c = compact_identity(r.identity)) {
    out.push_back(static_cast<char>(kIdentityCompact));
    out.push_back(static_cast<char>(c->kind.size()));
    out += c->kind;
    out += c->uuid;
    if (!c->revision) {
      out.push_back(static_cast<char>(kRevisionNone));
    } else if (c->revision_uuid) {
      out.push_back(static_cast<char>(kRevisionUuid));
      out += *c->revision_uuid;
    } else {
      out.push_back(static_cast<char>(kRevisionText));
      out += *c->revision;
    }
  } else {
    out.push_back(static_cast<char>(kIdentityText));
    out += r.identity;
  }
  return out;
}

std::optional<NodeRecord> decode_node_record(std::string_view in) {
  if (in.size() < 2 || in[0] != kRecordVersion) return std::nullopt;
  const auto flags = static_cast<unsigned char>(in[1]);
  if (flags & ~0x3f) return std::nullopt;
  NodeRecord r;
  NodeState& s = r.state;
  s.sync_root = flags & kFlagSyncRoot;
  s.in_sync = flags & kFlagInSync;
  s.populated = flags & kFlagPopulated;
  s.partial = flags & kFlagPartial;
  s.readonly = flags & kFlagReadonly;
  s.unsized = flags & kFlagUnsized;
  if (s.unsized && !s.partial) return std::nullopt;
  std::size_t at = 2;
  auto modified = get_varint(in, at);
  if (!modified || *modified > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  s.modified = static_cast<std::int64_t>(*modified);
  auto count = get_varint(in, at);
  if (!count || *count > kMaxPresentRanges || (*count > 0 && !s.partial)) return std::nullopt;
  std::uint64_t end = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto gap = get_varint(in, at);
    auto length = get_varint(in, at);
    if (!gap || !length || *length == 0) return std::nullopt;
    // Ranges never touch: every one after the first starts past the end of the one before.
    if (i > 0 && *gap == 0) return std::nullopt;
    if (*gap > UINT64_MAX - end || *length > UINT64_MAX - end - *gap) return std::nullopt;
    const std::uint64_t b = end + *gap, e = b + *length;
    s.present.emplace_back(b, e);
    end = e;
  }
  if (at >= in.size()) return std::nullopt;
  const auto form = static_cast<unsigned char>(in[at++]);
  std::string_view rest = in.substr(at);
  if (form == kIdentityText) {
    // What the compact form could hold is never written as text.
    if (compact_identity(rest) || rest.size() > kMaxIdentity) return std::nullopt;
    r.identity = std::string(rest);
    return r;
  }
  if (form != kIdentityCompact || rest.empty()) return std::nullopt;
  const auto kind_size = static_cast<unsigned char>(rest[0]);
  if (kind_size == 0 || kind_size > kMaxKind || rest.size() < 1u + kind_size + 16u + 1u) return std::nullopt;
  const std::string_view kind = rest.substr(1, kind_size);
  if (kind.find(':') != std::string_view::npos || kind.find('|') != std::string_view::npos) return std::nullopt;
  r.identity = std::string(kind) + ":" + uuid_text(rest.substr(1 + kind_size, 16));
  const auto revision_form = static_cast<unsigned char>(rest[1 + kind_size + 16]);
  const std::string_view revision = rest.substr(1 + kind_size + 16 + 1);
  if (revision_form == kRevisionNone) {
    if (!revision.empty()) return std::nullopt;
  } else if (revision_form == kRevisionUuid) {
    if (revision.size() != 16) return std::nullopt;
    r.identity += "|" + uuid_text(revision);
  } else if (revision_form == kRevisionText) {
    if (uuid_bytes(revision)) return std::nullopt;
    r.identity += "|";
    r.identity += revision;
  } else {
    return std::nullopt;
  }
  if (r.identity.size() > kMaxIdentity) return std::nullopt;
  return r;
}

namespace store_detail {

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

SyncResult<std::optional<NodeRecord>> read_record(int fd, bool* earlier) {
  if (earlier) *earlier = false;
  auto damaged = [] { return std::unexpected(refusal(EIO, "The placeholder's state record is damaged")); };
  auto raw = get_attr(fd, kRecordAttr);
  if (!raw) return std::unexpected(raw.error());
  if (*raw) {
    auto record = decode_node_record(**raw);
    if (!record) return damaged();
    return std::optional<NodeRecord>(std::move(*record));
  }
  auto old = get_attr(fd, kStateAttr);
  if (!old) return std::unexpected(old.error());
  if (!*old) return std::optional<NodeRecord>{};
  auto state = decode_node_state(**old);
  if (!state) return damaged();
  NodeRecord record{std::move(*state), {}};
  if (!record.state.sync_root) {
    auto id = get_attr(fd, kIdentityAttr);
    if (!id) return std::unexpected(id.error());
    record.identity = id->value_or("");
  }
  if (earlier) *earlier = true;
  return std::optional<NodeRecord>(std::move(record));
}

SyncResult<> write_record(int fd, const NodeRecord& record, bool earlier) {
  if (record.identity.size() > kMaxIdentity) return fail_code(EINVAL);
  if (auto w = set_attr(fd, kRecordAttr, encode_node_record(record)); !w) return w;
  if (earlier) {
    drop_attr(fd, kStateAttr);
    drop_attr(fd, kIdentityAttr);
  }
  return {};
}

void drop_records(int fd) {
  drop_attr(fd, kRecordAttr);
  drop_attr(fd, kStateAttr);
  drop_attr(fd, kIdentityAttr);
}

SyncResult<std::optional<NodeState>> read_state(int fd) {
  auto record = read_record(fd);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<NodeState>{};
  return std::optional<NodeState>(std::move((*record)->state));
}

SyncResult<std::optional<std::string>> read_identity(int fd) {
  auto record = read_record(fd);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<std::string>{};
  return std::optional<std::string>(std::move((*record)->identity));
}

SyncResult<> write_state(int fd, const NodeState& s) {
  bool earlier = false;
  auto record = read_record(fd, &earlier);
  if (!record) return std::unexpected(record.error());
  return write_record(fd, NodeRecord{s, *record ? std::move((*record)->identity) : std::string()}, earlier);
}

}  // namespace store_detail

}  // namespace quorvane::platform
