/*
 * Serves file commands on paths limited by the granted scope, and closes the resource ids that
 * some of them hand out. FsService::handle moves a known call into a background task, where an
 * FsCall picks the method by name and returns its result as the reply. Path commands first go
 * through path_arg and fs_scoped_path, and work on the resolved path from then on. Files opened by
 * create live in FileHandles under a number, which write and ftruncate look up and
 * ResourcesService closes. That table is shared between tasks and guarded by its mutex.
 */
#include "shell/services_fs.hpp"

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/os_error.hpp"
#include "shell/resources.hpp"
#include "shell/service_args.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>

namespace shell {
using common::Json;
namespace fs = std::filesystem;

// Takes over the descriptor and returns the id that stands for it. The File is built before the
// lock is taken, which keeps the locked part short.
std::uint64_t FileHandles::add(int fd) {
  auto file = std::make_shared<File>(fd);
  std::lock_guard l(mu_);
  const std::uint64_t rid = next_resource_id();
  files_.emplace(rid, std::move(file));
  return rid;
}

// Hands out shared ownership: a task that is writing keeps its file alive even if another call
// closes the id meanwhile. An unknown id gives null.
std::shared_ptr<FileHandles::File> FileHandles::get(std::uint64_t rid) const {
  std::lock_guard l(mu_);
  auto it = files_.find(rid);
  return it == files_.end() ? nullptr : it->second;
}

bool FileHandles::close(std::uint64_t rid) {
  // Declared before the lock so that it is destroyed after it: if this was the last owner, the
  // file is released with the mutex already free.
  std::shared_ptr<File> gone;
  std::lock_guard l(mu_);
  auto it = files_.find(rid);
  if (it == files_.end()) return false;
  gone = std::move(it->second);
  files_.erase(it);
  return true;
}

// The id is tried first among the files of the fs service, if that service is there, and then
// among the other resources. Only when neither knows it is the id called invalid, so closing a
// file twice gives an error the second time.
bool ResourcesService::handle(App& app, std::string_view command, CommandCall& call) {
  if (command != "close") return false;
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
  return true;
}

std::expected<fs::path, std::string> fs_scoped_path(const App& app, const Grants& grants, std::string_view raw,
                                                    acl::FinalLink final_link) {
  // The same text serves each refusal below, so a caller cannot tell a path that failed to resolve
  // from one outside its scope.
  const std::string refused = "forbidden path: " + std::string(raw);
  const auto& authority = app.context().acl;
  // Without an authority nothing is granted.
  if (!authority) return std::unexpected(refused);
  auto resolved = acl::resolve_call_path(raw, final_link);
  if (!resolved) return std::unexpected(refused);
  if (!acl::path_allowed(authority->assemble_scope("fs", grants), app.paths(), *resolved))
    return std::unexpected(refused);
  // Callers must open this path and not the raw one, since this is the one that was checked.
  return *resolved;
}

std::expected<common::UniqueFd, std::string> fs_open_regular(const fs::path& path, std::string_view raw, int flags) {
  // Opened without waiting (a FIFO's open would wait for a writer), then checked.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | flags));
  auto failure = [&](int e) { return std::unexpected("failed to read " + std::string(raw) + ": " + common::os_error_text(e)); };
  if (!fd) return failure(errno);
  // Asked of the descriptor, not the path, so the file checked is the very one that will be read
  // even if the name is replaced meanwhile.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  // Opening a folder for reading succeeds on Linux, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected("failed to read " + std::string(raw) + ": not a regular file");
  // A regular file never blocks; reads go on as usual.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return failure(errno);
  return fd;
}

namespace {
using Result = std::expected<Json, std::string>;

std::string failed(const char* what, std::string_view path, int err) {
  return std::string("failed to ") + what + " " + std::string(path) + ": " + common::os_error_text(err);
}
// The value is read as an errno number, which holds for the codes the filesystem library gives on
// Linux.
std::string failed(const char* what, std::string_view path, const std::error_code& ec) {
  return failed(what, path, ec.value());
}

// Going through unsigned char keeps bytes in the range 0 to 255: 0xFF becomes 255 and not -1.
Json bytes_json(const std::string& data) {
  Json out = Json::array();
  for (unsigned char c : data) out.push_back(static_cast<unsigned>(c));
  return out;
}

// Reads a regular file only: a FIFO or a device under a granted folder would otherwise
// hold the reader for as long as nobody writes to it.
std::expected<std::string, std::string> read_regular(const fs::path& p, std::string_view raw) {
  auto fd = fs_open_regular(p, raw, O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  // The whole content is gathered in memory, so the cost of a call grows with the size of the
  // file.
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed("read", raw, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The new content goes to a temporary file beside the target, which is then renamed over
// it: a full disk or a crash mid-write leaves the earlier version whole. The target's own
// rules still hold: a file that may not be written stays refused, and its mode is kept.
// The path is already resolved: a link that appears there since the check is not followed.
std::expected<void, std::string> write_all(const fs::path& p, std::string_view raw, std::string_view data, bool append) {
  // The mode of a file that does not exist yet: the user's alone. An existing file's mode replaces
  // it below.
  mode_t mode = 0600;
  std::string old;
  // Opened only to test the target, without truncating it. A rename needs write access to the
  // folder, not to the file, so without this test a read-only file could be replaced. A link at
  // this name fails the open and is refused further down.
  if (common::UniqueFd target(::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)); target) {
    struct stat st{};
    const bool regular = ::fstat(target.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (!regular) return std::unexpected("failed to write " + std::string(raw) + ": not a regular file");
    // Keeps the permission bits and drops the file type: 0100644 becomes 0644.
    mode = st.st_mode & 07777;
    // Appending also replaces the file: its content is read, then written out again before the new
    // data. The file must therefore be readable as well as writable.
    if (append) {
      auto earlier = read_regular(p, raw);
      if (!earlier) return std::unexpected(earlier.error());
      old = std::move(*earlier);
    }
  } else if (errno != ENOENT) {
    // A missing target is the one failure that is let pass; the file is then made new, and an
    // append starts from nothing.
    return std::unexpected(failed("write", raw, errno));
  }
  // For /data/a.txt this is /data/.a.txt.XXXXXX. Being in the same folder keeps the rename within
  // one filesystem, and mkostemp writes the real name over the X's, so tmpl can be used for the
  // unlink and the rename.
  std::string tmpl = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
  common::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // created 0600
  if (!fd) return std::unexpected(failed("write", raw, errno));
  // The error number arrives by value, so closing and unlinking cannot change what is reported.
  auto give_up = [&](int e) {
    fd.reset();
    ::unlink(tmpl.c_str());
    return std::unexpected(failed("write", raw, e));
  };
  // Set on the open file, because the umask does not apply to fchmod and the mode comes out
  // exactly as it was.
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) return give_up(errno);
  if (auto w = common::write_all(fd.get(), old); !w) return give_up(w.error());
  if (auto w = common::write_all(fd.get(), data); !w) return give_up(w.error());
  // The data must be on disk before the name moves to it, or a crash could leave the target's name
  // on an incomplete file.
  if (::fsync(fd.get()) != 0) return give_up(errno);
  // Closing can still report a failed write, so it is checked while the earlier version is in
  // place.
  if (auto c = fd.close(); !c) return give_up(c.error());
  if (::rename(tmpl.c_str(), p.c_str()) != 0) return give_up(errno);
  return {};
}

// The work of a single call: it borrows the app, the call and the handle table, and must not
// outlive them.
class FsCall {
 public:
  FsCall(App& app, std::string command, CommandCall& call, FileHandles& handles)
      : app_(app), command_(std::move(command)), call_(call), args_(command_, call.body), handles_(handles) {}

  // nullopt: no such command.
  std::optional<Result> run() {
    // These names must match kServed in FsService::handle. One listed only there is answered as
    // not found; one listed only here is never reached.
    if (command_ == "exists") return exists();
    if (command_ == "read_file") return read_file(false);
    if (command_ == "read_text_file") return read_file(true);
    if (command_ == "read_text_file_lines") return read_lines();
    if (command_ == "read_text_file_lines_next") return fs_next_lines(handles_, call_.body);
    if (command_ == "read_dir") return read_dir();
    if (command_ == "mkdir") return mkdir();
    if (command_ == "remove") return remove();
    if (command_ == "rename") return rename();
    if (command_ == "copy_file") return copy_file();
    if (command_ == "write_file") return write_file(false);
    if (command_ == "write_text_file") return write_file(true);
    if (command_ == "truncate") return truncate();
    if (command_ == "create") return create();
    if (command_ == "write") return write();
    if (command_ == "ftruncate") return ftruncate();
    return std::nullopt;
  }

 private:
  // Returns the path twice: first as the caller wrote it, for messages, then resolved, for the
  // disk.
  std::expected<std::pair<std::string, fs::path>, std::string> path_arg(const char* key, acl::FinalLink link) {
    auto raw = args_.text(key);
    if (!raw) return std::unexpected(raw.error());
    auto p = fs_scoped_path(app_, call_.grants, *raw, link);
    if (!p) return std::unexpected(p.error());
    return std::pair{*raw, *p};
  }

  Result exists() {
    auto p = path_arg("path", acl::FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    // A missing file is no error and gives false; the code is set when the question cannot be
    // answered, for instance when a folder above may not be searched.
    std::error_code ec;
    const bool there = fs::exists(p->second, ec);
    if (ec) return std::unexpected(failed("check", p->first, ec));
    return there;
  }

  Result read_file(bool text) {
    auto p = path_arg("path", acl::FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    auto data = read_regular(p->second, p->first);
    if (!data) return std::unexpected(data.error());
    if (text) return Json(*data);
    return bytes_json(*data);
  }

  Result read_lines() {
    auto p = path_arg("path", acl::FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    auto stream = args_.option_flag("stream");
    if (!stream) return std::unexpected(stream.error());
    // With stream set, the file is passed to the line reader instead of being read whole here.
    if (*stream) return fs_open_line_reader(handles_, p->second, p->first);
    auto data = read_regular(p->second, p->first);
    if (!data) return std::unexpected(data.error());
    Json lines = Json::array();
    std::size_t start = 0;
    // "a\r\nb\n" gives "a" and "b": the newline at the end does not start another line, and one
    // carriage return before a newline is dropped. An empty file gives an empty list, and a last
    // line without a newline is still included.
    while (start < data->size()) {
      auto nl = data->find('\n', start);
      std::string line = data->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return lines;
  }

  Result read_dir() {
    auto p = path_arg("path", acl::FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    std::error_code ec;
    fs::directory_iterator it(p->second, ec);
    if (ec) return std::unexpected(failed("read folder", p->first, ec));
    Json out = Json::array();
    // When increment fails it sets ec and the iterator becomes the end, so the loop stops and the
    // check after it reports the error instead of a partial list.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // Separate from ec, so an entry that vanishes while being listed does not fail the whole
      // call. The folder and file tests follow links: a link to a folder has both isDirectory and
      // isSymlink true.
      std::error_code e2;
      const auto& entry = *it;
      out.push_back({{"name", entry.path().filename().string()},
                     {"isDirectory", entry.is_directory(e2)},
                     {"isFile", entry.is_regular_file(e2)},
                     {"isSymlink", entry.is_symlink(e2)}});
    }
    if (ec) return std::unexpected(failed("read folder", p->first, ec));
    return out;
  }

  Result mkdir() {
    auto p = path_arg("path", acl::FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    auto recursive = args_.option_flag("recursive");
    if (!recursive) return std::unexpected(recursive.error());
    if (*recursive) {
      // The scope limits the folder asked for; missing folders above it are made on the way.
      if (auto made = common::create_private_dirs(p->second); !made)
        return std::unexpected(failed("create folder", p->first, made.error()));
      return nullptr;
    }
    // Makes just the one folder: it fails if the name is already taken or the folder above is
    // missing.
    if (::mkdir(p->second.c_str(), 0700) != 0) return std::unexpected(failed("create folder", p->first, errno));
    return nullptr;
  }

  Result remove() {
    // Keep leaves a link at the end of the path unresolved, so it is the link that gets removed
    // and not its target.
    auto p = path_arg("path", acl::FinalLink::Keep);
    if (!p) return std::unexpected(p.error());
    auto recursive = args_.option_flag("recursive");
    if (!recursive) return std::unexpected(recursive.error());
    std::error_code ec;
    if (*recursive) {
      // Links inside are removed as links; what they point at is left alone.
      fs::remove_all(p->second, ec);
      if (ec) return std::unexpected(failed("remove", p->first, ec));
      return nullptr;
    }
    // fs::remove returns false without an error when nothing is there, and that is turned into a
    // "no such file" error. The recursive branch above differs: remove_all counts a missing path
    // as success.
    if (!fs::remove(p->second, ec)) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::unexpected(failed("remove", p->first, ec));
    }
    return nullptr;
  }

  Result rename() {
    // Both ends must lie within the scope. A link is renamed as a link, an existing file at
    // newPath is replaced, and a move to another filesystem fails.
    auto from = path_arg("oldPath", acl::FinalLink::Keep);
    if (!from) return std::unexpected(from.error());
    auto to = path_arg("newPath", acl::FinalLink::Keep);
    if (!to) return std::unexpected(to.error());
    if (::rename(from->second.c_str(), to->second.c_str()) != 0)
      return std::unexpected(failed("rename", from->first, errno));
    return nullptr;
  }

  Result copy_file() {
    auto from = path_arg("fromPath", acl::FinalLink::Follow);
    if (!from) return std::unexpected(from.error());
    auto to = path_arg("toPath", acl::FinalLink::Follow);
    if (!to) return std::unexpected(to.error());
    std::error_code ec;
    fs::copy_file(from->second, to->second, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(failed("copy", from->first, ec));
    return nullptr;
  }

  Result write_file(bool text) {
    auto p = path_arg("path", acl::FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    // Only the way the argument is read differs; from here on both commands write plain bytes.
    std::expected<std::string, std::string> data = text ? args_.text("data") : args_.bytes("data");
    if (!data) return std::unexpected(data.error());
    auto append = args_.option_flag("append");
    if (!append) return std::unexpected(append.error());
    if (auto r = write_all(p->second, p->first, *data, *append); !r) return std::unexpected(r.error());
    return nullptr;
  }

  Result truncate() {
    auto p = path_arg("path", acl::FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    auto len = args_.opt_unsigned("len");
    if (!len) return std::unexpected(len.error());
    std::error_code ec;
    // Without len the file is emptied. A len beyond the present size extends the file with zero
    // bytes.
    fs::resize_file(p->second, len->value_or(0), ec);
    if (ec) return std::unexpected(failed("truncate", p->first, ec));
    return nullptr;
  }

  Result create() {
    auto p = path_arg("path", acl::FinalLink::Follow);
    if (!p) return std::unexpected(p.error());
    // An existing file is emptied but keeps its mode; 0600 applies to a new one, less what the
    // umask takes away. O_NOFOLLOW refuses a link put there after the path was resolved.
    int fd = ::open(p->second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return std::unexpected(failed("create", p->first, errno));
    // The table owns the descriptor from here on, and the caller gets the id to pass as rid.
    return handles_.add(fd);
  }

  // No scope check is made here: it was done when create opened the file, and the id stands for
  // that opened file.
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
    // Writes at the file's current position, so successive calls follow one another.
    if (auto w = common::write_all((*f)->fd.get(), *data); !w)
      return std::unexpected("failed to write: " + common::os_error_text(w.error()));
    return data->size();
  }

  Result ftruncate() {
    auto f = file_arg();
    if (!f) return std::unexpected(f.error());
    auto len = args_.opt_unsigned("len");
    if (!len) return std::unexpected(len.error());
    // The write position does not move. After writing 10 bytes, truncating to 0 and writing 3
    // more, the file has 13 bytes, the first 10 of them zero.
    if (::ftruncate((*f)->fd.get(), static_cast<off_t>(len->value_or(0))) != 0)
      return std::unexpected("failed to truncate: " + common::os_error_text(errno));
    return nullptr;
  }

  App& app_;
  // Must stay declared before args_, which is constructed from it; members are initialized in the
  // order of declaration.
  std::string command_;
  CommandCall& call_;
  ServiceArgs args_;
  FileHandles& handles_;
};
}  // namespace

bool FsService::handle(App& app, std::string_view command, CommandCall& call) {
  static constexpr std::string_view kServed[] = {
      "exists", "read_file",  "read_text_file",  "read_text_file_lines", "read_text_file_lines_next", "read_dir", "mkdir",    "remove",
      "rename", "copy_file", "write_file", "write_text_file", "truncate",             "create",   "write", "ftruncate"};
  // Decided before the call is moved away below, since after a false the caller still needs it
  // whole.
  bool served = false;
  for (auto s : kServed) served = served || s == command;
  if (!served) return false;
  // Disk work leaves the loop thread; the reply is sent from the task.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  // The command is copied into a string because the view may not last until the task runs. app is
  // held by reference and must outlive the task.
  app.runtime().spawn([&app, owned, handles = handles_, name = std::string(command)] {
    // An exception in a task has no caller to reach, so it is turned into an error reply here.
    try {
      FsCall work(app, name, *owned, *handles);
      // Two layers: an empty optional means that no method has this name, while the inner result
      // carries the value or the error text of the method that ran.
      auto r = work.run();
      if (!r) owned->reply.err("Command " + name + " not found");
      else owned->reply.answer(*r);
    } catch (const std::exception& e) {
      owned->reply.err(std::string("fs command failed unexpectedly: ") + e.what());
    }
  });
  return true;
}

}  // namespace shell
