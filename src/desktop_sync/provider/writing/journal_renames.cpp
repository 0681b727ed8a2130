/*
 * Turns renames into lines of JSON and back, and keeps them in an append-only file beside a queue
 * in memory. record() numbers a rename, appends and flushes its line, and only then queues it in
 * fresh_; take() empties that queue but leaves the file alone; keep_only() later shrinks the file
 * to what the caller still has open. open() puts the file's old records into the same queue, so
 * renames from before a restart come out of take() like new ones. These four methods hold mu_
 * throughout.
 */
#include "desktop_sync/provider/writing/journal_renames.hpp"

#include "common/atomic_file.hpp"
#include "common/strict_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quorvane::desktop_sync {
namespace {

using common::Json;

// A rename's record is a few hundred bytes; its paths at most a few thousand.
constexpr std::size_t kMaxRenameLine = 65536;

// A negative or fractional number, or one in quotes, gives nullopt instead of being converted.
std::optional<std::uint64_t> count_of(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

std::expected<std::string, int> read_bounded(int fd) {
  std::string out;
  std::array<char, 65536> buf;
  while (out.size() < kMaxRenameJournalBytes) {
    // The last read is cut to the room left: with 8388600 bytes gathered, only 8 are asked for, so
    // the text never passes the limit.
    const std::size_t want = std::min(buf.size(), kMaxRenameJournalBytes - out.size());
    // The offset is the count of bytes gathered so far, so a short or interrupted read goes on
    // where it stopped.
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string serialize_rename(const RecordedRename& r) {
  Json j = Json::object();
  j["seq"] = r.seq;
  j["from"] = r.from.string();
  j["to"] = r.to.string();
  j["file_id"] = r.file_id;
  j["placeholder"] = r.placeholder;
  j["directory"] = r.directory;
  j["identity"] = r.identity;
  // Without indentation the text stays on one line, and a line break inside a name is escaped, so
  // one record never spans two lines.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<RecordedRename> parse_rename(std::string_view line) {
  common::JsonLimits limits;
  limits.max_bytes = kMaxRenameLine;
  limits.max_depth = 2;
  limits.max_values = 16;
  auto tree = common::parse_json(line, limits);
  if (!tree || !tree->is_object()) return std::nullopt;
  const Json& j = *tree;
  // Gives a pointer into the tree, valid only while the tree lives; the strings are copied into
  // the result at the end.
  auto text = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  // Tested with contains() first, because operator[] on a const object requires the key to be
  // there.
  auto seq = j.contains("seq") ? count_of(j["seq"]) : std::nullopt;
  auto file_id = j.contains("file_id") ? count_of(j["file_id"]) : std::nullopt;
  const auto* from = text("from");
  const auto* to = text("to");
  const auto* identity = text("identity");
  auto placeholder = flag("placeholder");
  auto directory = flag("directory");
  // Tests presence, not value: a seq of 0 or a flag that is false passes, a missing one does not.
  if (!seq || !file_id || !from || !to || !identity || !placeholder || !directory) return std::nullopt;
  const std::filesystem::path a(*from), b(*to);
  // Only full paths are ever recorded.
  if (!a.is_absolute() || !b.is_absolute()) return std::nullopt;
  return RecordedRename{*seq, a, b, *file_id, *placeholder, *directory, *identity};
}

std::vector<RecordedRename> parse_rename_journal(std::string_view text) {
  std::vector<RecordedRename> out;
  for (std::size_t start = 0; start < text.size();) {
    // "a\nb\nc" yields the lines "a" and "b". A whole line that does not decode is skipped and the
    // ones after it are still read.
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) break;  // cut short
    if (auto r = parse_rename(text.substr(start, end - start))) out.push_back(std::move(*r));
    start = end + 1;
  }
  return out;
}

std::expected<void, DesktopSyncError> RenameJournal::open(const std::filesystem::path& file) {
  std::lock_guard l(mu_);
  if (auto made = common::create_private_dirs(file.parent_path()); !made)
    return std::unexpected(DesktopSyncError::local_os(made.error()));
  // O_NOFOLLOW refuses a symbolic link in the file's place, and O_APPEND puts each record at the
  // end wherever the descriptor was read.
  common::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(DesktopSyncError::local_os(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(DesktopSyncError::local_os(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(DesktopSyncError::local_os(EINVAL));
  auto text = read_bounded(fd.get());
  if (!text) return std::unexpected(DesktopSyncError::local_os(text.error()));
  auto recorded = parse_rename_journal(*text);
  // The file itself must survive a power loss before anything is recorded in it.
  if (auto s = common::sync_folder(file.parent_path()); !s) return std::unexpected(DesktopSyncError::local_os(s.error()));
  // Records 4 and 9 make the next number 10; the counter is never lowered.
  for (const auto& r : recorded) next_seq_ = std::max(next_seq_, r.seq + 1);
  in_file_ = recorded.size();
  fresh_.insert(fresh_.begin(), recorded.begin(), recorded.end());
  file_ = file;
  fd_ = std::move(fd);
  return {};
}

std::expected<void, DesktopSyncError> RenameJournal::record(RecordedRename rename) {
  std::lock_guard l(mu_);
  rename.seq = next_seq_++;
  // Happens when keep_only() replaced the file but could not open the new one. Without a file
  // name, the rename is only queued in memory.
  if (!fd_ && !file_.empty()) {
    fd_.reset(::open(file_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) return std::unexpected(DesktopSyncError::local_os(errno));
  }
  if (fd_) {
    const std::string line = serialize_rename(rename) + "\n";
    if (auto w = common::write_all(fd_.get(), line); !w) return std::unexpected(DesktopSyncError::local_os(w.error()));
    // A failed write or flush returns before the rename is queued, so take() never hands out one
    // whose recording was reported as failed.
    if (::fdatasync(fd_.get()) != 0) return std::unexpected(DesktopSyncError::local_os(errno));
    ++in_file_;
  }
  fresh_.push_back(std::move(rename));
  return {};
}

std::vector<RecordedRename> RenameJournal::take() {
  std::lock_guard l(mu_);
  return std::exchange(fresh_, {});
}

void RenameJournal::keep_only(const std::vector<RecordedRename>& open) {
  std::lock_guard l(mu_);
  // Anything in fresh_ is not yet known to the caller, and a rewrite from its list would lose it.
  // Equal counts mean that no record is done with.
  if (!fd_ || !fresh_.empty() || in_file_ == open.size()) return;
  if (open.empty()) {
    if (::ftruncate(fd_.get(), 0) == 0 && ::fdatasync(fd_.get()) == 0) in_file_ = 0;
    return;
  }
  std::string text;
  for (const auto& r : open) text += serialize_rename(r) + "\n";
  // On failure the old file is still in place, and fd_ and in_file_ still belong to it.
  if (!common::write_file_atomic(file_, text)) return;
  // The old descriptor names the file replaced: the next record opens the new one.
  fd_.reset(::open(file_.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  in_file_ = open.size();
}

}  // namespace quorvane::desktop_sync
