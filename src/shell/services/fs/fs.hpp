#pragma once
// The file-system service ("fs"): reads and writes on the local disk for the web
// interface, each path limited by the scopes of the grants that admitted the call and the
// service's global scope. A refused path answers "forbidden path: " and the path.
#include "common/fd.hpp"
#include "common/os_error.hpp"
#include "shell/loop/app.hpp"
#include "shell/access/resolved_path.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quorvane::shell {

// Most files (from `create`) and line readers a page holds open at once: each holds a
// descriptor, and a page that never closes them would otherwise take every descriptor
// of the process.
inline constexpr std::size_t kMaxOpenHandles = 64;

// What the line readers of one page may hold together of lines not yet whole: some four
// of the longest lines a reader takes (16 MiB). A reader that would pass it fails its call.
inline constexpr std::size_t kMaxLineReaderBytes = std::size_t{64} << 20;

// Files opened by `create` and line readers, named by resource id until the resources
// service closes them (or a line reader reaches its end or fails).
class FileHandles {
 public:
  // The bytes that a page's line readers hold, counted together.
  struct LineBudget {
    std::mutex mu;
    std::size_t held = 0;  // guarded by mu
  };
  struct File {
    File(int fd, std::shared_ptr<LineBudget> budget) : fd(fd), budget(std::move(budget)) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { (void)hold(0); }
    // Counts `bytes` for this reader in place of what it held; false (nothing changed) when
    // the page's readers would then hold more than kMaxLineReaderBytes.
    bool hold(std::size_t bytes);
    const common::UniqueFd fd;
    // A line reader's text read past the lines handed out so far (read_text_file_lines_next),
    // and how much of it is known to hold no line end.
    std::mutex lines_mu;
    std::string pending;     // guarded by lines_mu
    std::size_t scanned = 0;  // guarded by lines_mu
    bool at_end = false;      // guarded by lines_mu

   private:
    std::shared_ptr<LineBudget> budget;  // set at construction, then read-only
    std::size_t held = 0;                // guarded by budget->mu
  };
  // Takes the descriptor (closed on failure); error "too many open files: …" when the
  // page holds kMaxOpenHandles already.
  std::expected<std::uint64_t, std::string> add(common::UniqueFd fd);
  // The same error, asked before anything is opened (or created).
  std::expected<void, std::string> room() const;
  // The file stays open while a caller holds it, even if it is closed meanwhile.
  std::shared_ptr<File> get(std::uint64_t rid) const;
  bool close(std::uint64_t rid);

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<File>> files_;  // guarded by mu_
  std::shared_ptr<LineBudget> budget_ = std::make_shared<LineBudget>();  // read-only; locks itself
};

class FsService final : public Service {
 public:
  std::string_view name() const override { return "fs"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
  FileHandles& handles() { return *handles_; }

 private:
  std::shared_ptr<FileHandles> handles_ = std::make_shared<FileHandles>();
};

// The core "resources" service: closes what other services opened by resource id.
class ResourcesService final : public Service {
 public:
  std::string_view name() const override { return "resources"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
};

// A file read whole (read_file, read_text_file, read_text_file_lines without `stream`)
// is at most this large: as a list of byte values it is as many values as the largest
// page message may hold, so no reply is larger than a call may be. A larger file is
// refused before it is read.
inline constexpr std::size_t kMaxWholeReadBytes = std::size_t{16} << 20;

// The streaming form of read_text_file_lines: `read_text_file_lines` with the option
// `stream` opens a line reader on the checked path and answers its resource id;
// `read_text_file_lines_next` answers {"lines": [...], "done": bool}, a batch at a time, and
// closes the reader once done (lines.cpp).
std::expected<common::Json, std::string> fs_open_line_reader(FileHandles& handles, const ResolvedPath& path,
                                                             std::string_view raw);
std::expected<common::Json, std::string> fs_next_lines(FileHandles& handles, const CallBody& body);

// Opens a regular file for reading (O_RDONLY plus `flags`); anything else (a FIFO, a
// device, a folder) is refused without waiting on it. Error: the bare cause.
std::expected<common::UniqueFd, std::string> open_regular(const ResolvedPath& path, int flags);
// The same, the error "failed to read <raw>: …".
std::expected<common::UniqueFd, std::string> fs_open_regular(const ResolvedPath& path, std::string_view raw,
                                                             int flags);

// Reads a regular file whole through its resolved path: opened without waiting, refused
// unless regular, at most max_bytes. Errors: the OS error; "not a regular file"
// (InvalidInput); "larger than N bytes" (InvalidData).
std::expected<std::string, common::IoError> read_whole_regular(const ResolvedPath& path, std::size_t max_bytes);

// What a write asks of the file that is there: nothing (`either`: replaced, or made),
// that there is none (`refuse`: EEXIST otherwise, as O_EXCL answers), or that there is one
// (`require`: ENOENT otherwise, as a missing O_CREAT answers).
enum class Existing { either, refuse, require };

// A new version of the path's file: written by `fill` into a temporary file in the folder
// the walk opened, flushed, then renamed over it, so a failure part-way leaves the earlier
// version whole, and the folder flushed. New files get `new_mode`; a file replaced keeps
// its mode. A path that names a folder is refused (EISDIR). Error: the bare cause.
std::expected<void, std::string> replace_file(const ResolvedPath& target,
                                              const std::function<std::expected<void, int>(int fd)>& fill,
                                              mode_t new_mode = 0600, Existing existing = Existing::either);

// The checked form of a caller's path for the fs service: "forbidden path: " + raw when
// the scope refuses it (or its form), "failed to resolve <raw>: <cause>" when the system
// failed the walk.
std::expected<ResolvedPath, std::string> fs_scoped_path(const App& app, const Grants& grants, std::string_view raw,
                                                        FinalLink final_link);

}  // namespace quorvane::shell
