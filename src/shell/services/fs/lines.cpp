// The fs service's line reader: a text file handed out a batch of lines at a time.
#include "common/json.hpp"
#include "common/os_error.hpp"
#include "shell/services/args.hpp"
#include "shell/services/fs/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvane::shell {
using common::Json;

namespace {
constexpr std::size_t kBatchLines = 1000;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// A longer line than this is no text file's line.
constexpr std::size_t kMaxLine = std::size_t{16} << 20;
}  // namespace

std::expected<Json, std::string> fs_open_line_reader(FileHandles& handles, const ResolvedPath& path,
                                                     std::string_view raw) {
  if (auto room = handles.room(); !room) return std::unexpected(room.error());
  auto fd = fs_open_regular(path, raw, 0);
  if (!fd) return std::unexpected(fd.error());
  auto rid = handles.add(std::move(*fd));
  if (!rid) return std::unexpected(rid.error());
  return *rid;
}

namespace {
constexpr std::size_t kChunk = 65536;

std::string budget_spent() {
  return "failed to read: the line readers of a page hold at most " + std::to_string(kMaxLineReaderBytes) +
         " bytes of unfinished lines together; read or close another first";
}

// Why a batch failed; a reader that cannot go on (a line too long, a read error) is closed.
struct BatchFault {
  std::string text;
  bool closes = true;
};

// The next batch of lines. Each byte is looked at once for a line end, however many reads
// a long line takes, and the buffer grows only within the page's budget.
std::expected<Json, BatchFault> next_batch(FileHandles::File& f) {
  Json lines = Json::array();
  std::size_t bytes = 0;
  std::size_t start = 0;
  std::string& buf = f.pending;
  while (lines.size() < kBatchLines && bytes < kBatchBytes) {
    const auto nl = buf.find('\n', std::max(start, f.scanned));
    if (nl == std::string::npos) {
      f.scanned = buf.size();
      if (f.at_end) {
        if (start < buf.size()) {
          lines.push_back(buf.substr(start));
          bytes += buf.size() - start;
        }
        start = buf.size();
        break;
      }
      if (buf.size() - start > kMaxLine) return std::unexpected(BatchFault{"failed to read: a line is too long"});
      if (buf.size() + kChunk > buf.capacity()) {
        // What was handed out goes first; the buffer grows only when that is not enough.
        buf.erase(0, start);
        f.scanned -= start;
        start = 0;
        if (buf.size() + kChunk > buf.capacity()) {
          const std::size_t want = std::max(buf.size() + kChunk, std::min(buf.capacity() * 2, kMaxLine + 2 * kChunk));
          // Past the page's budget the call fails, and the reader gives back what it held,
          // to read it again (a regular file) once other readers are done: readers that each
          // kept a part could otherwise wait on each other for good.
          if (!f.hold(want)) {
            if (!lines.empty()) break;  // what this batch has goes out first
            if (::lseek(f.fd.get(), -static_cast<off_t>(buf.size()), SEEK_CUR) < 0)
              return std::unexpected(BatchFault{"failed to read: " + common::os_error_text(errno)});
            std::string().swap(buf);
            f.scanned = 0;
            (void)f.hold(0);
            return std::unexpected(BatchFault{budget_spent(), false});
          }
          buf.reserve(want);
          (void)f.hold(buf.capacity());
        }
      }
      const std::size_t had = buf.size();
      buf.resize(had + kChunk);  // within the capacity: no copy
      const ssize_t n = ::read(f.fd.get(), buf.data() + had, kChunk);
      const int err = errno;
      buf.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && err == EINTR) continue;
      if (n < 0) return std::unexpected(BatchFault{"failed to read: " + common::os_error_text(err)});
      if (n == 0) f.at_end = true;
      continue;
    }
    std::string line = buf.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bytes += line.size() + 1;
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  buf.erase(0, start);
  f.scanned = f.scanned > start ? f.scanned - start : 0;
  // What a long line made the buffer grow to is given back once it is handed out.
  if (buf.capacity() > 4 * std::max(buf.size(), 2 * kChunk)) buf.shrink_to_fit();
  (void)f.hold(buf.capacity());
  return lines;
}
}  // namespace

std::expected<Json, std::string> fs_next_lines(FileHandles& handles, const CallBody& body) {
  ServiceArgs args("read_text_file_lines_next", body);
  auto rid = args.opt_unsigned("rid");
  if (!rid) return std::unexpected(rid.error());
  if (!*rid)
    return std::unexpected(std::string("invalid args `rid` for command `read_text_file_lines_next`: command "
                                       "read_text_file_lines_next missing required key rid"));
  auto file = handles.get(**rid);
  if (!file) return std::unexpected("resource id " + std::to_string(**rid) + " is invalid");
  std::lock_guard l(file->lines_mu);
  auto lines = next_batch(*file);
  if (!lines && !lines.error().closes) return std::unexpected(lines.error().text);
  if (!lines) {
    // A reader that fails is closed, as one read to its end is: its buffer and its
    // descriptor go at once, not when the page thinks of closing it.
    std::string().swap(file->pending);
    (void)file->hold(0);
    handles.close(**rid);
    return std::unexpected(lines.error().text);
  }
  const bool done = file->at_end && file->pending.empty();
  if (done) handles.close(**rid);
  // Invalid UTF-8 in a line must not break the reply.
  for (auto& line : *lines) line = Json::parse(Json(line).dump(-1, ' ', false, Json::error_handler_t::replace));
  return Json{{"lines", std::move(*lines)}, {"done", done}};
}

}  // namespace quorvane::shell
