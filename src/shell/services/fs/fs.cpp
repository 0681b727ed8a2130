#include "shell/services/fs/fs.hpp"

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/os_error.hpp"
#include "common/text/utf8.hpp"
#include "shell/access/acl.hpp"
#include "shell/bridge/channel_json.hpp"
#include "shell/desktop/resources.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>

namespace quorvane::shell {
using common::Json;
namespace fs = std::filesystem;

namespace {
std::string too_many_handles() {
  return "too many open files: a page holds at most " + std::to_string(kMaxOpenHandles) +
         " files and line readers open at once; close one first";
}
}  // namespace

std::expected<void, std::string> FileHandles::room() const {
  std::lock_guard l(mu_);
  if (files_.size() >= kMaxOpenHandles) return std::unexpected(too_many_handles());
  return {};
}

std::expected<std::uint64_t, std::string> FileHandles::add(common::UniqueFd fd) {
  std::lock_guard l(mu_);
  if (files_.size() >= kMaxOpenHandles) return std::unexpected(too_many_handles());
  auto file = std::make_shared<File>(fd.release(), budget_);
  const std::uint64_t rid = next_resource_id();
  files_.emplace(rid, std::move(file));
  return rid;
}

bool FileHandles::File::hold(std::size_t bytes) {
  std::lock_guard l(budget->mu);
  const std::size_t others = budget->held - held;
  if (bytes > held && others + bytes > kMaxLineReaderBytes) return false;
  budget->held = others + bytes;
  held = bytes;
  return true;
}

std::shared_ptr<FileHandles::File> FileHandles::get(std::uint64_t rid) const {
  std::lock_guard l(mu_);
  auto it = files_.find(rid);
  return it == files_.end() ? nullptr : it->second;
}

bool FileHandles::close(std::uint64_t rid) {
  std::shared_ptr<File> gone;
  std::lock_guard l(mu_);
  auto it = files_.find(rid);
  if (it == files_.end()) return false;
  gone = std::move(it->second);
  files_.erase(it);
  return true;
}

namespace {
void close_by_id(App& app, CommandCall& call) {
  ServiceArgs args("close", call.body);
  auto rid = args.opt_unsigned("rid");
  if (!rid) {
    call.reply.err(rid.error());
  } else if (!*rid) {
    call.reply.err("invalid args `rid` for command `close`: command close missing required key rid");
  } else if (auto* fs = app.service<FsService>(); fs && fs->handles().close(**rid)) {
    call.reply.ok(nullptr);
  } else if (closes_resource(app, **rid)) {
    call.reply.ok(nullptr);
  } else {
    call.reply.err("resource id " + std::to_string(**rid) + " is invalid");
  }
}

#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &handler},
constexpr ServiceCommand<void (*)(App&, CommandCall&)> kResourcesCommands[] = {
    QUORVANE_RESOURCES_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
}  // namespace

bool ResourcesService::handle(App& app, std::string_view command, CommandCall& call) {
  const auto* row = find_command(kResourcesCommands, command);
  if (!row) return false;
  run_in_lane(app, *row, name(), call, [&app, row](CommandCall& c) { row->handler(app, c); });
  return true;
}

std::expected<ResolvedPath, std::string> fs_scoped_path(const App& app, const Grants& grants, std::string_view raw,
                                                        FinalLink final_link) {
  const std::string refused = "forbidden path: " + std::string(raw);
  const auto& authority = app.context().acl;
  // Without an authority nothing is granted.
  if (!authority) return std::unexpected(refused);
  const acl::GrantedScope scope = authority->assemble_scope("fs", grants);
  // A path that no scope can hold is refused by its text, before anything is looked up:
  // its walk could wait on a stalled file system outside every scope.
  if (!check_path_text(raw)) return std::unexpected(refused);
  auto within = acl::may_lie_within(scope, app.paths(), raw);
  if (!within) return std::unexpected("failed to resolve " + std::string(raw) + ": " + within.error().text);
  if (!*within) return std::unexpected(refused);
  auto resolved = resolve_path(raw, final_link);
  if (!resolved) {
    if (resolved.error().kind == PathFault::Kind::System)
      return std::unexpected("failed to resolve " + std::string(raw) + ": " + resolved.error().text);
    return std::unexpected(refused);
  }
  auto allowed = acl::check_path(scope, app.paths(), resolved->path());
  if (!allowed) return std::unexpected("failed to resolve " + std::string(raw) + ": " + allowed.error().text);
  if (!*allowed) return std::unexpected(refused);
  return std::move(*resolved);
}

std::expected<common::UniqueFd, std::string> open_regular(const ResolvedPath& path, int flags) {
  // Opened without waiting (a FIFO's open would wait for a writer), then checked.
  auto fd = path.open(O_RDONLY | O_NONBLOCK | flags);
  if (!fd) return std::unexpected(common::os_error_text(fd.error()));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(common::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(common::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // A regular file never blocks; reads go on as usual.
  if (::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK) != 0)
    return std::unexpected(common::os_error_text(errno));
  return std::move(*fd);
}

std::expected<common::UniqueFd, std::string> fs_open_regular(const ResolvedPath& path, std::string_view raw, int flags) {
  auto fd = open_regular(path, flags);
  if (!fd) return std::unexpected("failed to read " + std::string(raw) + ": " + fd.error());
  return fd;
}

std::expected<std::string, common::IoError> read_whole_regular(const ResolvedPath& path, std::size_t max_bytes) {
  using common::IoError;
  // Opened without waiting (a FIFO's open would wait for a writer), then checked.
  auto fd = path.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(IoError::os(fd.error()));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::last_os());
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "not a regular file"));
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(IoError::custom(IoError::Kind::InvalidData, too_large));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;  // a regular file is never really busy
      return std::unexpected(IoError::last_os());
    }
    if (n == 0) break;
    // It may have grown since it was measured.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return std::unexpected(IoError::custom(IoError::Kind::InvalidData, too_large));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {
// Flushes the folder the descriptor (an O_PATH one will do) names: what names it holds
// is then kept across a power loss. Error: errno.
std::expected<void, int> flush_folder(int folder_fd) {
  common::UniqueFd folder(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(errno);
  if (::fsync(folder.get()) != 0) return std::unexpected(errno);
  return {};
}

// Moves the finished temporary file `from` to `to` in one folder, as `existing` asks: over
// whatever is there, only where nothing is (an entry made meanwhile is not replaced), or
// only over an entry that is there (one removed meanwhile is not made again). Error: errno.
std::expected<void, int> put_in_place(int folder, const std::string& from, const std::string& to, Existing existing) {
  switch (existing) {
    case Existing::either:
      if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) return std::unexpected(errno);
      return {};
    case Existing::refuse:
      if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
      if (errno != EINVAL) return std::unexpected(errno);
      // A file system without it: a link fails as well where the name is taken.
      if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return std::unexpected(errno);
      ::unlinkat(folder, from.c_str(), 0);
      return {};
    case Existing::require:
      if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_EXCHANGE) == 0) {
        ::unlinkat(folder, from.c_str(), 0);  // the version it replaced
        return {};
      }
      if (errno != EINVAL) return std::unexpected(errno);
      // A file system without it: the entry was there a moment ago.
      if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) return std::unexpected(errno);
      return {};
  }
  return std::unexpected(EINVAL);
}
}  // namespace

// A new version of `target` goes to a temporary file in the target's own folder (the
// one the path check opened), which is then renamed over it: a full disk or a crash
// mid-write leaves the earlier version whole. A file replaced keeps its mode, and one that
// may not be written stays refused.
std::expected<void, std::string> replace_file(const ResolvedPath& target,
                                              const std::function<std::expected<void, int>(int fd)>& fill,
                                              mode_t new_mode, Existing existing) {
  auto cause = [](int e) { return std::unexpected(common::os_error_text(e)); };
  // A path that names a folder is never a file's, as the kernel would answer it.
  if (target.dir_only()) return cause(EISDIR);
  mode_t mode = new_mode;
  if (auto old = target.open(O_WRONLY | O_NONBLOCK); old) {
    if (existing == Existing::refuse) return cause(EEXIST);
    struct stat st{};
    if (::fstat(old->get(), &st) != 0) return cause(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    mode = st.st_mode & 07777;
  } else if (old.error() != ENOENT) {
    return cause(old.error());
  } else if (existing == Existing::require) {
    return cause(ENOENT);
  }
  if (target.parent() < 0) return cause(ENOENT);
  auto temp = common::create_temp_file_at(target.parent());
  if (!temp) return cause(temp.error());
  auto& [fd, name] = *temp;
  auto give_up = [&](int e) {
    fd.reset();
    ::unlinkat(target.parent(), name.c_str(), 0);
    return cause(e);
  };
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) return give_up(errno);
  if (auto w = fill(fd.get()); !w) return give_up(w.error());
  if (::fsync(fd.get()) != 0) return give_up(errno);
  if (auto c = fd.close(); !c) return give_up(c.error());
  if (auto put = put_in_place(target.parent(), name, target.name(), existing); !put) return give_up(put.error());
  // The rename itself is kept across a power loss once the folder is flushed: a flush that
  // fails is the write's failure, never an answer that it was kept.
  if (auto flushed = flush_folder(target.parent()); !flushed) return cause(flushed.error());
  return {};
}

namespace {
using Result = std::expected<Json, std::string>;
static_assert(kMaxWholeReadBytes == kChannelLimits.max_values);

std::string failed(const char* what, std::string_view path, int err) {
  return std::string("failed to ") + what + " " + std::string(path) + ": " + common::os_error_text(err);
}
std::string failed(const char* what, std::string_view path, const std::error_code& ec) {
  return failed(what, path, ec.value());
}

// Reads a regular file whole, up to the bound of one reply: a FIFO or a device under a
// granted folder would otherwise hold the reader for as long as nobody writes to it.
std::expected<std::string, std::string> read_regular(const ResolvedPath& p, std::string_view raw) {
  auto data = read_whole_regular(p, kMaxWholeReadBytes);
  if (data) return std::move(*data);
  if (data.error().kind() == common::IoError::Kind::InvalidData)
    return std::unexpected("failed to read " + std::string(raw) + ": the file is larger than " +
                           std::to_string(kMaxWholeReadBytes) + " bytes, the most one reply carries");
  return std::unexpected("failed to read " + std::string(raw) + ": " + data.error().text());
}

// Copies a whole regular file's content, leaving its holes holes: a sparse file's size
// costs neither memory nor disk. Error: errno.
std::expected<void, int> copy_content(int in, int out) {
  struct stat st{};
  if (::fstat(in, &st) != 0) return std::unexpected(errno);
  const off_t size = st.st_size;
  off_t at = 0;
  while (at < size) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      data = at;                  // no hole support: copy everything
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    off_t from = data, to = data;
    while (from < hole) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(hole - from, off_t{1} << 30));
      ssize_t n = ::copy_file_range(in, &from, out, &to, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        // Not between these two: by hand.
        char buf[65536];
        n = ::pread(in, buf, std::min(sizeof buf, want), from);
        if (n > 0) {
          if (::lseek(out, to, SEEK_SET) < 0) return std::unexpected(errno);
          if (auto w = common::write_all(out, std::string_view(buf, static_cast<std::size_t>(n))); !w)
            return std::unexpected(w.error());
          from += n;
          to += n;
        }
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (n == 0) break;  // it shrank meanwhile
    }
    at = hole;
  }
  if (::ftruncate(out, size) != 0) return std::unexpected(errno);
  return {};
}

// Cuts off what a failed append wrote, [start, end), only where that cannot cut another
// writer's bytes: under a write lease, which the kernel grants only while no other
// descriptor has the file open, and which holds any other open off until it is let go. A
// size checked without it could be passed by another program's append before the cut. A
// file open elsewhere keeps what was written.
void cut_back(int fd, off_t start, off_t end) {
  // Another open during the lease tells the holder by a signal: SIGURG's default is to ignore it.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return;
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return;
  struct stat now{};
  if (::fstat(fd, &now) == 0 && now.st_size == end) (void)::ftruncate(fd, start);
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
}

// An append adds to the file in place, through one descriptor opened with O_APPEND: the
// kernel puts each write at the end as it is then, so appends made at once all land, the
// file keeps its inode (a hard link or a `tail -f` sees the new line) and what is already
// there is never read, copied or held. A new file is 0600. A write that fails part-way
// (a full disk) cuts off again what it had added, where no other writer can be passed
// (cut_back).
std::expected<void, std::string> append_to(const ResolvedPath& p, std::string_view data, Existing existing) {
  auto cause = [](int e) { return std::unexpected(common::os_error_text(e)); };
  if (p.dir_only()) return cause(EISDIR);
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY;
  bool created = false;
  std::expected<common::UniqueFd, int> fd = std::unexpected(ENOENT);
  if (existing == Existing::refuse) {
    fd = p.open(kFlags | O_CREAT | O_EXCL, 0600);
    created = fd.has_value();
  } else {
    fd = p.open(kFlags);
    if (!fd && fd.error() == ENOENT && p.parent() >= 0 && existing == Existing::either) {
      fd = p.open(kFlags | O_CREAT, 0600);
      created = fd.has_value();
    }
  }
  // A FIFO without a reader (or a socket) is no file to append to.
  if (!fd && fd.error() == ENXIO) return std::unexpected(std::string("not a regular file"));
  if (!fd) return cause(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return cause(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK) != 0) return cause(errno);
  std::size_t done = 0;
  off_t start = -1, end = -1;  // where this append's bytes lie, while they lie together
  bool together = true;
  while (done < data.size()) {
    const std::size_t want = std::min<std::size_t>(data.size() - done, std::size_t{1} << 30);
    const ssize_t n = ::write(fd->get(), data.data() + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : ENOSPC;
      if (done > 0 && together) cut_back(fd->get(), start, end);
      return cause(e);
    }
    const off_t at = ::lseek(fd->get(), 0, SEEK_CUR);  // the end of what this write added
    if (at < 0 || (end >= 0 && at - n != end)) together = false;
    if (start < 0) start = at - n;
    end = at;
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd->get()) != 0) return cause(errno);
  if (auto c = fd->close(); !c) return cause(c.error());
  // A new file's name is kept across a power loss once its folder is flushed: until then
  // the append is not kept, whatever its data.
  if (created)
    if (auto flushed = flush_folder(p.parent()); !flushed) return cause(flushed.error());
  return {};
}

std::expected<void, std::string> write_all(const ResolvedPath& p, std::string_view raw, std::string_view data,
                                           bool append, Existing existing) {
  if (append) {
    if (auto r = append_to(p, data, existing); !r)
      return std::unexpected("failed to write " + std::string(raw) + ": " + r.error());
    return {};
  }
  auto done = replace_file(p, [&](int fd) { return common::write_all(fd, data); }, 0600, existing);
  if (!done) return std::unexpected("failed to write " + std::string(raw) + ": " + done.error());
  return {};
}

// A text's lines ("\n" or "\r\n" ending each) as the JSON text of a list of strings,
// appended to out; ill-formed UTF-8 becomes U+FFFD, as in every reply.
void append_lines_json(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 3 * static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 8);
  out += '[';
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += ',';
    first = false;
    const bool plain = std::none_of(line.begin(), line.end(), [](char c) {
      return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    }) && common::utf8_valid(line);
    if (plain) {
      out += '"';
      out += line;
      out += '"';
    } else {
      out += Json(std::string(line)).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += ']';
}

class FsCall {
 public:
  FsCall(App& app, std::string command, CommandCall& call, FileHandles& handles)
      : app_(app), command_(std::move(command)), call_(call), args_(command_, call.body), handles_(handles) {}

  using Row = ServiceCommand<Result (FsCall::*)()>;
  // The row of the command; null when the service has none of that name.
  static const Row* command(std::string_view name);
  Result run(const Row& row) { return (this->*row.handler)(); }

 private:
  Result read_bytes() { return read_file(false); }
  Result read_text() { return read_file(true); }
  Result next_lines() { return fs_next_lines(handles_, call_.body); }
  Result write_bytes() { return write_file(false); }
  Result write_text() { return write_file(true); }

  struct PathArg {
    std::string raw;
    ResolvedPath path;
  };

  // Before the first change: the call keeps its reply, so that the walk bound no longer
  // answers it. Error: the bound answered already, and nothing is to change (the text is
  // not sent; the call is answered).
  std::expected<void, std::string> begin_change() {
    if (call_.reply.hold()) return {};
    return std::unexpected(std::string("the walk bound answered"));
  }
  std::expected<PathArg, std::string> path_arg(const char* key, FinalLink link) {
    auto raw = args_.text(key);
    if (!raw) return std::unexpected(raw.error());
    auto p = fs_scoped_path(app_, *call_.grants, *raw, link);
    if (!p) return std::unexpected(p.error());
    return PathArg{std::move(*raw), std::move(*p)};
  }

  Result exists() {
    auto p = path_arg("path", FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    auto st = p->path.entry_status();
    if (st) return true;
    if (st.error() == ENOENT || st.error() == ENOTDIR) return false;
    return std::unexpected(failed("check", p->raw, st.error()));
  }

  Result read_file(bool text) {
    auto p = path_arg("path", FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    auto data = read_regular(p->path, p->raw);
    if (!data) return std::unexpected(data.error());
    if (text) return Json(std::move(*data));
    bytes_reply = std::move(*data);
    return nullptr;
  }

  Result read_lines() {
    auto p = path_arg("path", FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    auto stream = args_.option_flag("stream");
    if (!stream) return std::unexpected(stream.error());
    if (*stream) return fs_open_line_reader(handles_, p->path, p->raw);
    auto data = read_regular(p->path, p->raw);
    if (!data) return std::unexpected(data.error());
    // The reply's text is written straight from the file: a JSON tree of a line each would
    // cost some hundred times a file of short lines.
    text_reply = [data = std::make_shared<std::string>(std::move(*data))](std::string& out) {
      append_lines_json(out, *data);
    };
    return nullptr;
  }

  Result read_dir() {
    auto p = path_arg("path", FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    auto fd = p->path.open(O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(failed("read folder", p->raw, fd.error()));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd->get()), ::closedir);
    if (!dir) return std::unexpected(failed("read folder", p->raw, errno));
    (void)fd->release();  // the stream owns it now
    const int dfd = ::dirfd(dir.get());
    Json out = Json::array();
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (!e) {
        if (errno != 0) return std::unexpected(failed("read folder", p->raw, errno));
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Kinds as the entry shows them, a link by what it points at, as a listing shows.
      struct stat own{}, target{};
      const bool link = ::fstatat(dfd, e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
      const bool seen = link ? ::fstatat(dfd, e->d_name, &target, 0) == 0 : (target = own, true);
      out.push_back({{"name", std::string(name)},
                     {"isDirectory", seen && S_ISDIR(target.st_mode)},
                     {"isFile", seen && S_ISREG(target.st_mode)},
                     {"isSymlink", link}});
    }
    return out;
  }

  Result mkdir() {
    auto p = path_arg("path", FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    auto recursive = args_.option_flag("recursive");
    if (!recursive) return std::unexpected(recursive.error());
    if (auto go = begin_change(); !go) return std::unexpected(go.error());
    if (*recursive) {
      // The scope limits the folder asked for; missing folders above it are made on the way.
      if (auto made = p->path.create_folders(); !made)
        return std::unexpected(failed("create folder", p->raw, made.error()));
      return nullptr;
    }
    if (p->path.parent() < 0) return std::unexpected(failed("create folder", p->raw, ENOENT));
    if (::mkdirat(p->path.parent(), p->path.name().c_str(), 0700) != 0)
      return std::unexpected(failed("create folder", p->raw, errno));
    return nullptr;
  }

  Result remove() {
    auto p = path_arg("path", FinalLink::Keep);
    if (!p) return std::unexpected(p.error());
    auto recursive = args_.option_flag("recursive");
    if (!recursive) return std::unexpected(recursive.error());
    if (auto go = begin_change(); !go) return std::unexpected(go.error());
    const int parent = p->path.parent();
    // A path that names a folder removes only a folder.
    if (p->path.dir_only())
      if (auto st = p->path.entry_status(); !st && st.error() != ENOENT) return std::unexpected(failed("remove", p->raw, st.error()));
    if (*recursive) {
      if (parent < 0) return nullptr;  // nothing there to remove
      // Links inside are removed as links; what they point at is left alone. The walk
      // starts from the folder the check opened.
      std::error_code ec;
      fs::remove_all(p->path.through_parent(), ec);
      if (ec) return std::unexpected(failed("remove", p->raw, ec));
      return nullptr;
    }
    if (parent < 0) return std::unexpected(failed("remove", p->raw, ENOENT));
    if (::unlinkat(parent, p->path.name().c_str(), 0) != 0) {
      if (errno != EISDIR || ::unlinkat(parent, p->path.name().c_str(), AT_REMOVEDIR) != 0)
        return std::unexpected(failed("remove", p->raw, errno));
    }
    return nullptr;
  }

  Result rename() {
    auto from = path_arg("oldPath", FinalLink::Keep);
    if (!from) return std::unexpected(from.error());
    auto to = path_arg("newPath", FinalLink::Keep);
    if (!to) return std::unexpected(to.error());
    if (from->path.parent() < 0 || to->path.parent() < 0) return std::unexpected(failed("rename", from->raw, ENOENT));
    // A path that names a folder moves only a folder, or only onto one's place.
    auto source = from->path.entry_status();
    if (!source) return std::unexpected(failed("rename", from->raw, source.error()));
    if (to->path.dir_only() && !S_ISDIR(source->st_mode)) return std::unexpected(failed("rename", from->raw, ENOTDIR));
    if (auto go = begin_change(); !go) return std::unexpected(go.error());
    if (::renameat(from->path.parent(), from->path.name().c_str(), to->path.parent(), to->path.name().c_str()) != 0)
      return std::unexpected(failed("rename", from->raw, errno));
    return nullptr;
  }

  Result copy_file() {
    auto from = path_arg("fromPath", FinalLink::Follow);
    if (!from) return std::unexpected(from.error());
    auto to = path_arg("toPath", FinalLink::Follow);
    if (!to) return std::unexpected(to.error());
    const std::string failure = "failed to copy " + from->raw + ": ";
    auto source = open_regular(from->path, 0);
    if (!source) return std::unexpected(failure + source.error());
    if (auto go = begin_change(); !go) return std::unexpected(go.error());
    // Into a new file that replaces the target only when whole: a copy that fails part-way
    // leaves the old target as it was.
    auto done = replace_file(to->path, [&](int fd) { return copy_content(source->get(), fd); });
    if (!done) return std::unexpected(failure + done.error());
    return nullptr;
  }

  Result write_file(bool text) {
    auto p = path_arg("path", FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    std::expected<std::string, std::string> data = text ? args_.text("data") : args_.bytes("data");
    if (!data) return std::unexpected(data.error());
    auto how = write_options();
    if (!how) return std::unexpected(how.error());
    if (auto go = begin_change(); !go) return std::unexpected(go.error());
    if (auto r = write_all(p->path, p->raw, *data, how->append, how->existing); !r) return std::unexpected(r.error());
    return nullptr;
  }

  // The options of write_file and write_text_file: `append`, `create` (default true: a
  // missing file is made) and `createNew` (the file must not exist yet; `create` then
  // counts for nothing). Any other option is refused, before anything is written.
  struct WriteHow {
    bool append = false;
    Existing existing = Existing::either;
  };
  std::expected<WriteHow, std::string> write_options() {
    static constexpr std::string_view kSupported[] = {"append", "create", "createNew"};
    auto options = args_.member("options");
    if (!options) return std::unexpected(options.error());
    if (*options && (*options)->is_object())
      for (const auto& [key, value] : (*options)->items())
        if (std::find(std::begin(kSupported), std::end(kSupported), key) == std::end(kSupported))
          return std::unexpected("invalid args `options` for command `" + command_ + "`: the option `" + key +
                                 "` is not supported (only `append`, `create` and `createNew` are)");
    WriteHow how;
    auto append = args_.option_flag("append");
    if (!append) return std::unexpected(append.error());
    how.append = *append;
    auto create_new = args_.option_flag("createNew");
    if (!create_new) return std::unexpected(create_new.error());
    auto create = args_.option_flag("create", true);
    if (!create) return std::unexpected(create.error());
    if (*create_new) how.existing = Existing::refuse;
    else if (!*create) how.existing = Existing::require;
    return how;
  }

  Result truncate() {
    auto p = path_arg("path", FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    auto len = args_.opt_unsigned("len");
    if (!len) return std::unexpected(len.error());
    const std::uint64_t to = len->value_or(0);
    if (to > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return std::unexpected(failed("truncate", p->raw, EFBIG));
    auto fd = p->path.open(O_WRONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(failed("truncate", p->raw, fd.error()));
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(failed("truncate", p->raw, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected("failed to truncate " + p->raw + ": not a regular file");
    if (auto go = begin_change(); !go) return std::unexpected(go.error());
    if (::ftruncate(fd->get(), static_cast<off_t>(to)) != 0) return std::unexpected(failed("truncate", p->raw, errno));
    return nullptr;
  }

  Result create() {
    auto p = path_arg("path", FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    // Refused before the file is made (or emptied).
    if (auto room = handles_.room(); !room) return std::unexpected(room.error());
    if (auto go = begin_change(); !go) return std::unexpected(go.error());
    auto fd = p->path.open(O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0600);
    if (!fd) return std::unexpected(failed("create", p->raw, fd.error()));
    auto rid = handles_.add(std::move(*fd));
    if (!rid) return std::unexpected(rid.error());
    return *rid;
  }

  std::expected<std::shared_ptr<FileHandles::File>, std::string> file_arg() {
    auto rid = args_.opt_unsigned("rid");
    if (!rid) return std::unexpected(rid.error());
    if (!*rid) return std::unexpected("invalid args `rid` for command `" + command_ + "`: command " + command_ +
                                      " missing required key rid");
    auto f = handles_.get(**rid);
    if (!f) return std::unexpected("resource id " + std::to_string(**rid) + " is invalid");
    return f;
  }

  Result write() {
    auto f = file_arg();
    if (!f) return std::unexpected(f.error());
    auto data = args_.bytes("data");
    if (!data) return std::unexpected(data.error());
    if (auto go = begin_change(); !go) return std::unexpected(go.error());
    if (auto w = common::write_all((*f)->fd.get(), *data); !w)
      return std::unexpected("failed to write: " + common::os_error_text(w.error()));
    return data->size();
  }

  Result ftruncate() {
    auto f = file_arg();
    if (!f) return std::unexpected(f.error());
    auto len = args_.opt_unsigned("len");
    if (!len) return std::unexpected(len.error());
    if (auto go = begin_change(); !go) return std::unexpected(go.error());
    if (::ftruncate((*f)->fd.get(), static_cast<off_t>(len->value_or(0))) != 0)
      return std::unexpected("failed to truncate: " + common::os_error_text(errno));
    return nullptr;
  }


 public:
  // The reply of read_file: its bytes, sent as a list of byte values.
  std::optional<std::string> bytes_reply;
  // A reply written as JSON text (read_text_file_lines).
  Reply::ValueWriter text_reply;

 private:
  App& app_;
  std::string command_;
  CommandCall& call_;
  ServiceArgs args_;
  FileHandles& handles_;
};

const FsCall::Row* FsCall::command(std::string_view name) {
#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &FsCall::handler},
  static constexpr Row kCommands[] = {QUORVANE_FS_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
  return find_command(kCommands, name);
}
}  // namespace

bool FsService::handle(App& app, std::string_view command, CommandCall& call) {
  const auto* row = FsCall::command(command);
  if (!row) return false;
  // Disk work leaves the loop thread, in the lane of path walks: a path on a stalled file
  // system holds a thread of that lane, never a task worker. The reply is sent from there.
  run_in_lane(app, *row, name(), call, [&app, handles = handles_, row](CommandCall& c) {
    FsCall work(app, std::string(row->name), c, *handles);
    auto r = work.run(*row);
    if (r && work.bytes_reply) c.reply.ok_bytes(*work.bytes_reply);
    else if (r && work.text_reply) c.reply.ok_json_text(work.text_reply);
    else c.reply.answer(r);
  });
  return true;
}

}  // namespace quorvane::shell
