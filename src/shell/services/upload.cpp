/*
 * Moves a file to or from an HTTPS URL on behalf of a caller. A call is looked up in kCommands and
 * run in its row's lane, where transfer_args reads and checks the arguments before anything is
 * sent or written. hand_over then gives the checked Transfer to a transfer thread, where upload or
 * download makes the request and the reply is answered. While the request runs, a Progress object
 * emits events carrying the caller's id. An upload streams from the open file; a download fills a
 * part file that is renamed over the target at the end.
 */
#include "shell/services/upload.hpp"

#include "common/fd.hpp"
#include "common/atomic_file.hpp"
#include "common/http/http_client.hpp"
#include "common/os_error.hpp"
#include "common/seams.hpp"
#include "shell/access/acl.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"
#include "shell/services/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <random>

namespace quorvane::shell {
using common::Json;
namespace fs = std::filesystem;

namespace {
using Result = std::expected<Json, std::string>;
// 16 MiB, the cap upload puts on the server's answer, which is held in memory and returned to the
// caller as text.
constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;
static_assert(kMaxDownloadBytes <= std::uint64_t{1} << 40);

// kMaxDownloadBytes; the test build may lower it for the test of it.
std::uint64_t download_bound() {
  // Read once, at the first call, and kept for the life of the process. The seam can only lower
  // the bound: "1000" gives 1000, while "0", "12x" or a number above kMaxDownloadBytes gives
  // kMaxDownloadBytes.
  static const std::uint64_t bound = [] {
    auto seam = common::test_seam("DOWNLOAD_BOUND_BYTES");
    if (!seam) return kMaxDownloadBytes;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(seam->c_str(), &end, 10);
    return end != seam->c_str() && *end == '\0' && n > 0 ? std::min<std::uint64_t>(n, kMaxDownloadBytes) : kMaxDownloadBytes;
  }();
  return bound;
}

// Holds all a transfer needs by value, because it outlives the call it was read from.
struct Transfer {
  Json id;
  std::string url;
  // The path as the caller wrote it, used in messages; file access goes through the resolved
  // `path`.
  std::string raw_path;
  ResolvedPath path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string method;
};

std::string refuse(std::string_view command, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + cause;
}

enum class Direction { up, down };

// Arguments are read first, then the URL and the path are checked, and the first failure is
// returned as the caller's error text. A download gets two more checks, on the target and on the
// place of its part file.
std::expected<Transfer, std::string> transfer_args(App& app, const CommandCall& call, std::string_view command,
                                                   Direction direction) {
  ServiceArgs args(command, call.body);
  Transfer t;
  auto id = args.member("id");
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(refuse(command, "id", "command " + std::string(command) + " missing required key id"));
  t.id = **id;
  auto url = args.text("url");
  if (!url) return std::unexpected(url.error());
  auto path = args.text("filePath");
  if (!path) return std::unexpected(path.error());
  auto headers = args.member("headers");
  if (!headers) return std::unexpected(headers.error());
  if (*headers && !(*headers)->is_null()) {
    const Json& h = **headers;
    // Takes one header into the transfer, or returns false if it is not a pair of texts or could
    // break out of its line in the request.
    auto add = [&](const Json& k, const Json& v) -> bool {
      if (!k.is_string() || !v.is_string()) return false;
      const auto& ks = k.get_ref<const std::string&>();
      const auto& vs = v.get_ref<const std::string&>();
      // The lengths 4 and 3 are passed because the sets contain a NUL, at which a plain C string
      // would end. A colon is refused in names only, so a value such as "a:b" passes.
      if (ks.empty() || ks.find_first_of(":\r\n\0", 0, 4) != std::string::npos ||
          vs.find_first_of("\r\n\0", 0, 3) != std::string::npos)
        return false;
      t.headers.emplace_back(ks, vs);
      return true;
    };
    // Once false it stays false and no more pairs are added. With [["A","1"],["B",2]] the first
    // pair is taken, the second fails, and the whole call is refused.
    bool good = h.is_object() || h.is_array();
    if (h.is_object())
      for (auto& [k, v] : h.items()) good = good && add(Json(k), v);
    if (h.is_array())
      for (const auto& pair : h) good = good && pair.is_array() && pair.size() == 2 && add(pair[0], pair[1]);
    if (!good) return std::unexpected(refuse(command, "headers", "expected a map of texts or a list of [name, value] pairs"));
  }
  t.method = direction == Direction::up ? "POST" : "GET";
  if (direction == Direction::up) {
    auto method = args.opt_text("method");
    if (!method) return std::unexpected(method.error());
    if (*method) {
      // The comparison is exact, so "put" in lower case is refused.
      if (**method != "POST" && **method != "PUT") return std::unexpected(refuse(command, "method", "expected \"POST\" or \"PUT\""));
      t.method = **method;
    }
  }
  // Plain HTTP would carry the caller's files and headers in the clear.
  auto origin = common::url_origin(*url);
  if (!origin || !origin->starts_with("https://")) return std::unexpected("only https URLs may be used: " + *url);
  t.url = *url;
  auto scoped = fs_scoped_path(app, Json::array(), *path, FinalLink::Follow);
  if (!scoped) return std::unexpected(scoped.error());
  t.raw_path = *path;
  t.path = std::move(*scoped);
  if (direction == Direction::down) {
    // A folder is no target: replacing it would put the new file beside it, outside the
    // folder that was checked. Refused before anything is written.
    struct stat st{};
    // The entry itself is looked at, so a link to a folder does not count as a folder here. A
    // target that does not exist yet makes fstatat fail, which is no reason to refuse.
    if (t.path.parent() >= 0 && ::fstatat(t.path.parent(), t.path.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      return std::unexpected("failed to download " + t.url + ": " + *path + " is a folder");
    // The new file is made beside the target before it replaces it: that place too must
    // lie within the scope (the scope's own folders admit themselves, not their parents).
    const fs::path part = t.path.path().parent_path() / ("." + t.path.name() + ".part");
    // For a target /data/a.bin the path checked here is /data/.a.bin.part.
    if (!acl::path_allowed(app.context().acl->assemble_scope("fs", Json::array()), app.paths(), part))
      return std::unexpected("forbidden path: " + *path);
  }
  return t;
}

// Both directions share these limits: 30 seconds to connect, 60 seconds of stall and five
// redirects. The protocol is named again here because a redirect can lead to a URL that
// transfer_args never saw.
common::HttpRequest request_for(const Transfer& t) {
  common::HttpRequest req;
  req.method = t.method;
  req.url = t.url;
  req.headers = t.headers;
  req.connect_timeout_ms = 30'000;
  req.stall_timeout_s = 60;
  req.max_redirects = 5;
  req.protocols = "https";
  return req;
}

// Progress as it moves, one event per change: the bytes since the last event, the bytes so
// far, and the whole size when known.
struct Progress {
  App& app;
  const char* event;
  Json id;
  // The byte count at the last event, from which the next event's difference is taken.
  std::uint64_t last = 0;
  void operator()(std::uint64_t done, std::uint64_t total) {
    // A repeated count emits nothing. If last is 100 and done is 250, the event says progress 150
    // and progressTotal 250; a total of 0 means unknown and is sent as null.
    if (done == last) return;
    (void)app.emit(event, Json{{"id", id}, {"progress", done - last}, {"progressTotal", done},
                               {"total", total ? Json(total) : Json(nullptr)}});
    last = done;
  }
};

// Quotes at most the first 200 bytes of the answer, so a long error page does not fill the
// message.
std::string status_error(long status, const std::string& body) {
  std::string text = "request failed with status " + std::to_string(status);
  if (!body.empty()) text += ": " + body.substr(0, 200);
  return text;
}

Result upload(App& app, const Transfer& t) {
  const std::string failed = "failed to upload " + t.raw_path + ": ";
  // Opened without waiting and refused unless a regular file: a FIFO would hold the
  // transfer until some writer came.
  auto file = open_regular(t.path, 0);
  if (!file) return std::unexpected(failed + file.error());
  const int fd = file->get();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(failed + common::os_error_text(errno));
  // Keeps the cause when the body callback stops the request, since the client cannot know why the
  // read failed.
  int read_error = 0;
  common::HttpRequest req = request_for(t);
  // The size is taken once, from the open descriptor, and is what the request announces as its
  // body length.
  const auto upload_size = static_cast<std::uint64_t>(st.st_size);
  req.body_source = common::HttpBodySource{
      .size = upload_size,
      .read = [&](char* buf, std::size_t n) -> std::optional<std::size_t> {
        for (;;) {
          ssize_t got = ::read(fd, buf, n);
          // A read interrupted by a signal is tried again rather than failing the upload.
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) {
            read_error = errno;
            return std::nullopt;
          }
          return static_cast<std::size_t>(got);
        }
      }};
  req.max_body_bytes = kMaxReplyBytes;
  Progress progress{app, "upload://upload-progress", t.id};
  // The first two counts concern the answer and are ignored. When the client reports no size to
  // send, the size of the file stands in for it.
  req.on_progress = [&](std::uint64_t, std::uint64_t, std::uint64_t sent, std::uint64_t to_send) {
    progress(sent, to_send ? to_send : upload_size);
  };
  // The callbacks hold references to locals of this function, so the request must be over before
  // it returns.
  auto response = common::http_send(req);
  file->reset();
  // Checked before the response, because a failed read also ends the request and would otherwise
  // be reported as the client's error.
  if (read_error) return std::unexpected(failed + common::os_error_text(read_error));
  if (!response) return std::unexpected(failed + response.error().text);
  if (response->status < 200 || response->status >= 300) return std::unexpected(failed + status_error(response->status, response->body));
  return Json(response->body);
}

// The target keeps its earlier content until the final rename; the failures after the part file is
// made go through discard, which removes that file.
Result download(App& app, const Transfer& t) {
  const std::string failed = "failed to download " + t.url + ": ";
  const int folder = t.path.parent();
  if (folder < 0) return std::unexpected(failed + common::os_error_text(ENOENT));
  // Into a new file in the target's own folder, as the path check opened it, moved over
  // the target only once complete.
  std::random_device rd;
  // The random number keeps two downloads to the same target from sharing a part file. Should the
  // name exist all the same, O_EXCL makes the open fail instead of writing into it.
  const std::string part = "." + t.path.name() + ".part" + std::to_string(rd());
  int fd = ::openat(folder, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);  // the user's alone
  if (fd < 0) return std::unexpected(failed + common::os_error_text(errno));
  int write_error = 0;
  common::HttpRequest req = request_for(t);
  // Returning false stops the request; the reason is left in write_error for the checks after
  // http_send.
  req.on_data = [&](std::string_view chunk) {
    if (auto w = common::write_all(fd, chunk); !w) {
      write_error = w.error();
      return false;
    }
    return true;
  };
  // A file larger than the bound is refused on the answer's head when it says so, and cut
  // off at the bound when it does not.
  const std::uint64_t bound = download_bound();
  bool too_large = false;
  std::uint64_t received = 0;
  req.on_head = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    // Answers outside 2xx are let through here, so that the caller is told the status rather than
    // a size.
    if (status < 200 || status >= 300) return true;
    for (const auto& [name, value] : headers) {
      // strncasecmp compares just 14 characters, so the length test is what keeps a longer name
      // with the same beginning from matching.
      if (name.size() != 14 || strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (end != value.c_str() && n > bound) too_large = true;
    }
    return !too_large;
  };
  // Wraps the writer set above, which is moved into the new callback. The chunk is counted before
  // it is written: with a bound of 1000 and 900 received, a chunk of 200 is dropped whole, while
  // one of 100 is still written.
  req.on_data = [&, write = std::move(req.on_data)](std::string_view chunk) {
    received += chunk.size();
    if (received > bound) {
      too_large = true;
      return false;
    }
    return write(chunk);
  };
  Progress progress{app, "upload://download-progress", t.id};
  req.on_progress = [&](std::uint64_t got, std::uint64_t expected, std::uint64_t, std::uint64_t) { progress(got, expected); };
  auto response = common::http_send(req);
  // The data is flushed before the rename below, so that the target's name is not moved to content
  // the disk has not taken.
  int closed = ::fsync(fd) == 0 && ::close(fd) == 0 ? 0 : errno;
  auto discard = [&](const std::string& why) -> Result {
    ::unlinkat(folder, part.c_str(), 0);
    return std::unexpected(failed + why);
  };
  // The causes found by the callbacks come first, because stopping the request makes http_send
  // fail as well and its text would hide them.
  if (too_large) return discard("the file is larger than " + std::to_string(bound) + " bytes");
  if (write_error) return discard(common::os_error_text(write_error));
  if (!response) return discard(response.error().text);
  // The answer's body went to the part file, so there is none to quote.
  if (response->status < 200 || response->status >= 300) return discard(status_error(response->status, ""));
  if (closed) return discard(common::os_error_text(closed));
  // Both names are relative to the folder already open, so renaming that folder meanwhile does not
  // send the file elsewhere.
  if (::renameat(folder, part.c_str(), folder, t.path.name().c_str()) != 0) return discard(common::os_error_text(errno));
  return Json(nullptr);
}

// The path is walked in the lane of path walks (under its bound); the transfer itself then
// waits its turn in the lane of transfers, whose threads are its own: transfers that
// trickle hold only that lane.
using Transferring = Result (*)(App&, const Transfer&);

// Answers a refused Transfer at once, and otherwise queues `run` on the transfer lane. `failed` is
// the opening of the message used when the lane takes no more.
void hand_over(App& app, CommandCall& call, std::expected<Transfer, std::string> t, Transferring run,
               const std::string& failed) {
  if (!t) return call.reply.err(t.error());
  if (!call.reply.hold()) return;  // the walk bound answered meanwhile: nothing is sent
  // The task shares ownership of the transfer and copies the reply, since `call` may be gone by
  // the time it runs. `app` is captured by reference and must outlive the task.
  auto transfer = std::make_shared<Transfer>(std::move(*t));
  auto reply = call.reply;
  const bool taken = app.runtime().spawn_transfer([&app, transfer, run, reply] {
    // An exception becomes an error reply, so the caller is not left without an answer.
    try {
      reply.answer(run(app, *transfer));
    } catch (const std::exception& e) {
      reply.err(std::string("upload command failed unexpectedly: ") + e.what());
    }
  });
  if (!taken)
    reply.err(failed + "too many transfers: a page runs at most " + std::to_string(kMaxTransfers) +
              " at once and " + std::to_string(kMaxWaitingTransfers) + " more wait their turn; wait for one to end");
}

void send_file(App& app, CommandCall& call) {
  auto t = transfer_args(app, call, "upload", Direction::up);
  // Copied before t is moved into hand_over, which may still need it for its message.
  const std::string path = t ? t->raw_path : std::string();
  hand_over(app, call, std::move(t), &upload, "failed to upload " + path + ": ");
}

void fetch_file(App& app, CommandCall& call) {
  auto t = transfer_args(app, call, "download", Direction::down);
  const std::string url = t ? t->url : std::string();
  hand_over(app, call, std::move(t), &download, "failed to download " + url + ": ");
}

// Turns one entry of the command list into a table row: the name as text, its lane, scope use and
// paths, and the address of its handler.
#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &handler},
constexpr ServiceCommand<void (*)(App&, CommandCall&)> kCommands[] = {QUORVANE_UPLOAD_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
}  // namespace

bool UploadService::handle(App& app, std::string_view command, CommandCall& call) {
  // An unknown command returns false with the call untouched. The row lies in a static table, so
  // the pointer stays good for work that runs later.
  const auto* row = find_command(kCommands, command);
  if (!row) return false;
  run_in_lane(app, *row, name(), call, [&app, row](CommandCall& c) { row->handler(app, c); });
  return true;
}

}  // namespace quorvane::shell
