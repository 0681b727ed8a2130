// The fs service's line reader: a text file handed out a batch of lines at a time.
#include "common/os_error.hpp"
#include "shell/service_args.hpp"
#include "shell/services_fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace shell {
using common::Json;

namespace {
// A batch ends at whichever of these two limits is met first. Both are tested before a line is
// taken, so the last line may carry a batch past the byte limit.
constexpr std::size_t kBatchLines = 1000;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// A longer line than this is no text file's line.
constexpr std::size_t kMaxLine = std::size_t{16} << 20;
}  // namespace

std::expected<Json, std::string> fs_open_line_reader(FileHandles& handles, const ResolvedPath& path,
                                                     std::string_view raw) {
  // Asked before the file is opened, so that a call without room opens nothing.
  if (auto room = handles.room(); !room) return std::unexpected(room.error());
  auto fd = fs_open_regular(path, raw, 0);
  if (!fd) return std::unexpected(fd.error());
  auto rid = handles.add(std::move(*fd));
  if (!rid) return std::unexpected(rid.error());
  return *rid;
}

std::expected<Json, std::string> fs_next_lines(FileHandles& handles, const CallBody& body) {
  ServiceArgs args("read_text_file_lines_next", body);
  auto rid = args.opt_unsigned("rid");
  if (!rid) return std::unexpected(rid.error());
  if (!*rid)
    return std::unexpected(std::string("invalid args `rid` for command `read_text_file_lines_next`: command "
                                       "read_text_file_lines_next missing required key rid"));
  auto file = handles.get(**rid);
  if (!file) return std::unexpected("resource id " + std::to_string(**rid) + " is invalid");
  // pending and at_end carry the reader's state from one call to the next, so calls for the same
  // rid must take turns.
  std::lock_guard l(file->lines_mu);
  Json lines = Json::array();
  std::size_t bytes = 0;
  std::size_t start = 0;
  std::string& buf = file->pending;
  char chunk[65536];
  while (lines.size() < kBatchLines && bytes < kBatchBytes) {
    auto nl = buf.find('\n', start);
    if (nl == std::string::npos) {
      if (file->at_end) {
        // A last line without a newline still counts: "a\nb" gives "a", then "b".
        if (start < buf.size()) {
          lines.push_back(buf.substr(start));
          bytes += buf.size() - start;
        }
        start = buf.size();
        break;
      }
      // Tested before each read, so an unfinished line can pass the limit by up to one chunk
      // before it is refused.
      if (buf.size() - start > kMaxLine) return std::unexpected(std::string("failed to read: a line is too long"));
      ssize_t n = ::read(file->fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected("failed to read: " + common::os_error_text(errno));
      if (n == 0) file->at_end = true;
      else buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    std::string line = buf.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bytes += line.size() + 1;
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  // Drops only what was handed out; a half-read line waits for the next call.
  buf.erase(0, start);
  // A file of exactly 1000 newline-ended lines fills its batch before a read returns 0, so done is
  // false there and the next call answers an empty list with done true.
  const bool done = file->at_end && buf.empty();
  if (done) handles.close(**rid);
  // Invalid UTF-8 in a line must not break the reply.
  for (auto& line : lines) line = Json::parse(Json(line).dump(-1, ' ', false, Json::error_handler_t::replace));
  return Json{{"lines", lines}, {"done", done}};
}

}  // namespace shell
