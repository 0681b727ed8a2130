/*
 * Maps a package file into memory and installs the program it holds over a target file.
 * install_program tells by the first bytes whether the package is the program itself or a ZIP
 * archive. Either way the program is written to a temporary file beside the target, flushed and
 * then renamed over it, so the target keeps its old content until the rename. A failure before
 * that removes the temporary file. Errors carry a flag that separates a bad package from a local
 * system error.
 */
#include "shell/updater/package.hpp"

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/os_error.hpp"
#include "common/seams.hpp"
#include "common/text/text.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace quorvane::shell::updater {
namespace fs = std::filesystem;

// Views returned by bytes() point into the mapping, so they must not outlive this object.
MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

std::expected<void, int> MappedFile::open(const fs::path& file, std::size_t max_bytes) {
  // O_NOFOLLOW makes a symbolic link at this path fail. O_NONBLOCK keeps the open from hanging on
  // a FIFO without a writer, which the regular-file test below then rejects.
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(EFBIG);
  // mmap refuses a length of zero, so an empty file counts as success without a mapping, and
  // bytes() returns an empty view.
  if (st.st_size == 0) return {};
  // The mapping stays valid after fd closes on return. data_ and size_ are set only once it has
  // succeeded, so the destructor never unmaps a failed one.
  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) return std::unexpected(errno);
  data_ = p;
  size_ = static_cast<std::size_t>(st.st_size);
  (void)::madvise(data_, size_, MADV_SEQUENTIAL);
  return {};
}

std::string_view MappedFile::bytes() const {
  return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view{};
}

namespace {
// The literal is split because E is a hex digit: written as one piece, the escape would swallow it
// and the bytes would be different.
bool is_program(std::string_view bytes) { return bytes.starts_with("\x7f" "ELF"); }

// The flag is true for a fault of the package and false, in local_fault, for a system call that
// failed on this machine.
std::unexpected<InstallError> package_fault(std::string text) { return std::unexpected(InstallError{std::move(text), true}); }
std::unexpected<InstallError> local_fault(int e) { return std::unexpected(InstallError{common::os_error_text(e), false}); }

// zip_discard closes the archive without writing anything back, and also releases the source the
// archive took over.
struct ZipOwner {
  zip_t* z = nullptr;
  ~ZipOwner() {
    if (z) zip_discard(z);
  }
};
struct ZipFileOwner {
  zip_file_t* f = nullptr;
  ~ZipFileOwner() {
    if (f) zip_fclose(f);
  }
};

// The install's own file beside the target, new and empty; one an earlier install left is
// replaced (a link there is removed, never followed).
std::expected<common::UniqueFd, int> open_install_temp(const fs::path& target) {
  const fs::path tmp = install_temp_path(target);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  // O_EXCL makes the open fail if the name has reappeared since the unlink, so the file written is
  // a new one. It stays private to the owner until the caller sets the final mode.
  common::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno);
  return fd;
}

// The written program made durable and renamed over the target.
std::expected<void, InstallError> finish_install(common::UniqueFd& fd, const fs::path& tmp, const fs::path& target,
                                                 bool& kept) {
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete program. Closing comes before it too, so that an error reported by close still
  // stops the install.
  if (::fsync(fd.get()) != 0) return local_fault(errno);
  if (auto c = fd.close(); !c) return local_fault(c.error());
  common::durable_step("update written");
  if (::rename(tmp.c_str(), target.c_str()) != 0) return local_fault(errno);
  // Set as soon as the rename succeeds, which tells the caller's cleanup not to unlink the
  // temporary name. The result of syncing the folder is ignored, since the target has already been
  // replaced.
  kept = true;
  (void)common::sync_folder(target.parent_path());
  return {};
}

// The entry named like the program, or the archive's only file.
std::optional<zip_uint64_t> program_entry(zip_t* archive, std::string_view program_name) {
  const zip_int64_t n = zip_get_num_entries(archive, 0);
  std::optional<zip_uint64_t> chosen, only;
  int files = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (!name) continue;
    std::string_view entry(name);
    // Names ending in a slash are folders and don't count as files.
    if (entry.empty() || entry.back() == '/') continue;
    ++files;
    only = static_cast<zip_uint64_t>(i);
    auto slash = entry.rfind('/');
    // Only the last part of the path is compared, so "bin/app" matches the program "app". If
    // several entries match, the last one wins.
    if (entry.substr(slash == std::string_view::npos ? 0 : slash + 1) == program_name) chosen = static_cast<zip_uint64_t>(i);
  }
  if (!chosen && files == 1) chosen = only;
  return chosen;
}

// The program entry streamed into a new file beside the target, which then replaces it.
std::expected<void, InstallError> install_from_zip(std::string_view package, const fs::path& target, unsigned mode,
                                                   std::size_t max_program_bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The archive is read in place: libzip neither copies nor frees the mapping.
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &err);
  if (!src) {
    zip_error_fini(&err);
    return package_fault("the package is not a readable ZIP archive");
  }
  ZipOwner archive;
  archive.z = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (!archive.z) {
    // The source has to be freed by hand only when opening fails; after a successful open the
    // archive owns it.
    zip_source_free(src);
    return package_fault("the package is not a readable ZIP archive");
  }
  // The entry is looked up under the target's own file name, so a renamed program expects its new
  // name in the archive, unless the archive holds a single file.
  const std::string program_name = target.filename().string();
  auto chosen = program_entry(archive.z, program_name);
  if (!chosen) return package_fault("the package holds no program named " + program_name);
  zip_stat_t st;
  // The size may be used only if libzip marks it as valid. The limit is applied to the unpacked
  // size, before anything is written.
  if (zip_stat_index(archive.z, *chosen, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > max_program_bytes)
    return package_fault("the package's program is too large or unreadable");
  // Declared after the archive so that it is destroyed first, closing the entry while its archive
  // is still open.
  ZipFileOwner entry;
  entry.f = zip_fopen_index(archive.z, *chosen, 0);
  if (!entry.f) return package_fault("the package's program cannot be read");

  // The temporary file is created only now, so a package refused above doesn't touch the target's
  // folder.
  auto opened = open_install_temp(target);
  if (!opened) return local_fault(opened.error());
  common::UniqueFd fd = std::move(*opened);
  const fs::path tmp = install_temp_path(target);
  // Removes the temporary file on each early return below, until finish_install sets keep through
  // its reference.
  struct Unlink {
    const fs::path* path;
    bool keep = false;
    ~Unlink() {
      if (!keep) ::unlink(path->c_str());
    }
  } cleanup{&tmp};
  std::vector<char> buf(1 << 16);
  zip_uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(entry.f, buf.data(), buf.size());
    if (got < 0) return package_fault("the package's program cannot be read");
    if (got == 0) break;
    const std::string_view piece(buf.data(), static_cast<std::size_t>(got));
    // The start of the program is checked on the first piece, before any of it is written.
    if (total == 0 && !is_program(piece)) return package_fault("the package's program is not a program file");
    total += static_cast<zip_uint64_t>(got);
    // Stops an entry that unpacks to more than its stated size, which keeps the file within
    // max_program_bytes as well.
    if (total > st.size) return package_fault("the package's program cannot be read");
    if (auto w = common::write_all(fd.get(), piece); !w) return local_fault(w.error());
  }
  // A total below the stated size means the entry ended early, so the file is not installed.
  if (total != st.size) return package_fault("the package's program cannot be read");
  // An empty entry leaves the loop before the check of the first piece, so it has to be refused
  // here.
  if (total == 0) return package_fault("the package's program is not a program file");
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return local_fault(errno);
  return finish_install(fd, tmp, target, cleanup.keep);
}
}  // namespace

std::expected<void, InstallError> install_program(std::string_view package, const fs::path& target, unsigned mode,
                                                  std::size_t max_program_bytes) {
  if (is_program(package)) {
    auto opened = open_install_temp(target);
    if (!opened) return local_fault(opened.error());
    common::UniqueFd fd = std::move(*opened);
    const fs::path tmp = install_temp_path(target);
    bool kept = false;
    struct Unlink {
      const fs::path* path;
      const bool* keep;
      ~Unlink() {
        if (!*keep) ::unlink(path->c_str());
      }
    } cleanup{&tmp, &kept};
    // The mode is set through the descriptor, which stays writable whatever the new mode says, so
    // the write can follow it.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return local_fault(errno);
    if (auto w = common::write_all(fd.get(), package); !w) return local_fault(w.error());
    return finish_install(fd, tmp, target, kept);
  }
  // These bytes open a ZIP archive's first entry, so an archive without entries, which starts
  // differently, is refused here.
  if (!package.starts_with("PK\x03\x04")) return package_fault("the package is neither a program nor a ZIP archive");
  return install_from_zip(package, target, mode, max_program_bytes);
}

// The file sits in the target's own folder because rename works only within one file system. For a
// target named "app" it is ".app.update".
fs::path install_temp_path(const fs::path& target) {
  return target.parent_path() / common::concat(".", target.filename().string(), ".update");
}

// Must not run during an install of the same target, since it would remove the file being written.
// lstat looks at a link itself, so the link is removed and not what it points to.
void remove_interrupted_install(const fs::path& target) {
  const fs::path tmp = install_temp_path(target);
  struct stat st{};
  // Only a file or a link of that name is the install's; a folder is left alone.
  if (::lstat(tmp.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) ::unlink(tmp.c_str());
}

}  // namespace quorvane::shell::updater
