/*
 * Turns file operations as a user's programs would ask for them into calls on the store, all made
 * under the caller's pid. Reads, listings and stats first go through walk, which enters each
 * folder on the way; the changing calls hand a store-relative path straight to the store. Errors
 * come back as the plain codes the store or the system gave. A handle opened here is released
 * before the call returns, except in open, which passes it on to an Open object.
 */
#include "support/file_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

using namespace quorvane;

namespace quorvane::testsupport {

// The ".." stands in for an error so that callers can pass the result straight into a store call
// and report the store's refusal. walk asks the store itself instead, because it has to answer
// ENOENT.
std::string FileManager::rel(const std::filesystem::path& path) {
  auto r = store_.relative(path);
  return r ? *r : std::string("..");  // outside the root: refused by every call
}

// The kernel's walk of a path, as the mount's operations table serves it: from the top
// folder (held open, as the mount holds it), each folder entered (populated at the first
// look into it) and the next name looked up in it. The last look-up's attributes are what
// a stat of the path shows.
std::expected<FileManager::Walked, int> FileManager::walk(const std::filesystem::path& path) {
  auto r = store_.relative(path);
  if (!r) return std::unexpected(ENOENT);  // outside the root: not under the mount at all
  Walked w;
  w.dir = common::UniqueFd(::open(store_.store_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!w.dir) return std::unexpected(errno);
  auto top = store_.user_stat_fd(w.dir.get());
  if (!top) return std::unexpected(top.error().code);
  // The top folder's own attributes are the starting value: a stat of the root has no name to look
  // up and returns these.
  w.st = *top;
  const std::string& rel = *r;
  // For "a/b.txt" the first round takes "a" (start 0, slash 1) and the second "b.txt" (start 2,
  // slash 7); start is then 8, past the end. find gives npos when no slash is left, which min
  // turns into the end of the string.
  for (std::size_t start = 0; start < rel.size();) {
    const std::size_t slash = std::min(rel.find('/', start), rel.size());
    const std::string name = rel.substr(start, slash - start);
    // The previous name was no folder, so "a.txt/b" ends here before "b" is looked up.
    if (!w.dir) return std::unexpected(ENOTDIR);
    // w.rel must still name the folder being entered, the one w.dir is open on; it takes in the
    // new name only after the look-up succeeded.
    if (auto e = store_.user_enter(w.dir.get(), w.rel, caller_); !e) return std::unexpected(e.error().code);
    auto looked = store_.user_lookup_at(w.dir.get(), name, true);
    if (!looked) return std::unexpected(looked.error().code);
    w.rel = w.rel.empty() ? name : w.rel + "/" + name;
    w.st = looked->st;
    w.dir = std::move(looked->dir);
    start = slash + 1;
  }
  return w;
}

std::expected<std::vector<std::string>, int> FileManager::list(const std::filesystem::path& folder) {
  // walk enters the folders above the last name but not the folder it reaches, so that one is
  // entered separately before its names are read.
  auto w = walk(folder);
  if (!w) return std::unexpected(w.error());
  if (!w->dir) return std::unexpected(ENOTDIR);
  // opendir, then readdir: the folder entered, its names read through its descriptor.
  if (auto e = store_.user_enter(w->dir.get(), w->rel, caller_); !e) return std::unexpected(e.error().code);
  auto names = store_.user_names_at(w->dir.get());
  if (!names) return std::unexpected(names.error().code);
  std::erase_if(*names, [](const std::string& n) { return n == "." || n == ".."; });
  // Directory order is not defined; sorting lets a test compare the result with a fixed list.
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

std::expected<struct stat, int> FileManager::stat(const std::filesystem::path& path) {
  auto w = walk(path);
  if (!w) return std::unexpected(w.error());
  return w->st;
}

std::expected<std::string, int> FileManager::read(const std::filesystem::path& path) {
  // SIZE_MAX never limits the loop in read_range, so the end of the file stops it.
  return read_range(path, 0, SIZE_MAX);
}

std::expected<std::string, int> FileManager::read_range(const std::filesystem::path& path, off_t offset,
                                                        std::size_t size) {
  // Only the side effects and the error of the walk count here: the folders on the way are entered
  // before the file is opened by path.
  if (auto w = walk(path); !w) return std::unexpected(w.error());
  auto h = store_.user_open(rel(path), O_RDONLY, caller_);
  if (!h) return std::unexpected(h.error().code);
  std::string out;
  char buf[65536];
  // Each read as the mount serves it: the range brought to disk, then read from the
  // handle's descriptor (which the mount splices to the kernel).
  while (out.size() < size) {
    // A size of 100000 is asked for as 65536 and then 34464 bytes. The position follows from what
    // has been collected, so a short read simply continues where it ended.
    const std::size_t want = std::min(sizeof buf, size - out.size());
    const off_t at = offset + static_cast<off_t>(out.size());
    // The hold spans the step from bringing the range to disk to reading it, and is given up
    // before the bytes are appended or the next range is prepared.
    auto hold = store_.user_prepare_read(**h, at, want, caller_);
    if (!hold) {
      store_.user_release(*h);
      return std::unexpected(hold.error().code);
    }
    ssize_t n = ::pread((*h)->fd.get(), buf, want, at);
    hold->unlock();
    // Nothing was appended, so the next round prepares and reads the same range again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      store_.user_release(*h);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  store_.user_release(*h);
  return out;
}

namespace {
// Takes over the handle: it is released on success and on failure alike, so callers must not touch
// it afterwards. A write may accept fewer bytes than offered; the loop then goes on from the first
// byte not yet taken.
std::expected<void, int> write_through(platform::SyncRootStore& store, platform::SyncRootStore::UserHandle* h,
                                       off_t offset, const std::string& bytes, platform::CallerInfo caller) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = store.user_write(*h, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done), caller);
    if (!n) {
      store.user_release(h);
      return std::unexpected(n.error().code);
    }
    done += *n;
  }
  store.user_release(h);
  return {};
}
}  // namespace

std::expected<void, int> FileManager::save(const std::filesystem::path& path, const std::string& content) {
  auto h = store_.user_create(rel(path), O_WRONLY | O_TRUNC, 0644, caller_);
  if (!h) return std::unexpected(h.error().code);
  return write_through(store_, *h, 0, content, caller_);
}

std::expected<void, int> FileManager::overwrite(const std::filesystem::path& path, off_t offset,
                                                const std::string& bytes) {
  auto h = store_.user_open(rel(path), O_RDWR, caller_);
  if (!h) return std::unexpected(h.error().code);
  return write_through(store_, *h, offset, bytes, caller_);
}

std::expected<void, int> FileManager::save_by_rename(const std::filesystem::path& path, const std::string& content) {
  // The temporary sits in the same folder as its target, "docs/a.odt" being written as
  // "docs/.goutputstream-a.odt", so the rename stays within one directory.
  auto temp = path.parent_path() / (".goutputstream-" + path.filename().string());
  if (auto s = save(temp, content); !s) return s;
  return rename(temp, path);
}

std::expected<void, int> FileManager::truncate(const std::filesystem::path& path, off_t size) {
  auto r = store_.user_truncate_path(rel(path), size, caller_);
  if (!r) return std::unexpected(r.error().code);
  return {};
}

std::expected<void, int> FileManager::touch(const std::filesystem::path& path) {
  // UTIME_NOW in the nanoseconds field makes the seconds field ignored; the two entries are the
  // access and the modification time.
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  auto r = store_.user_utimens(rel(path), times, caller_);
  if (!r) return std::unexpected(r.error().code);
  return {};
}

std::expected<void, int> FileManager::mkdir(const std::filesystem::path& path) {
  auto r = store_.user_mkdir(rel(path), 0755, caller_);
  if (!r) return std::unexpected(r.error().code);
  return {};
}

std::expected<void, int> FileManager::remove(const std::filesystem::path& path) {
  auto r = store_.user_unlink(rel(path), caller_);
  if (!r) return std::unexpected(r.error().code);
  return {};
}

std::expected<void, int> FileManager::remove_dir(const std::filesystem::path& path) {
  auto r = store_.user_rmdir(rel(path), caller_);
  if (!r) return std::unexpected(r.error().code);
  return {};
}

std::expected<void, int> FileManager::rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                             unsigned int flags) {
  auto r = store_.user_rename(rel(from), rel(to), flags, caller_);
  if (!r) return std::unexpected(r.error().code);
  return {};
}

std::expected<void, int> FileManager::trash(const std::filesystem::path& path) {
  const auto trash = store_.root_path() / (".Trash-" + std::to_string(::getuid()));
  // EEXIST is the normal case from the second trashed entry on; any other failure ends the call
  // before the entry is moved.
  if (auto m = mkdir(trash); !m && m.error() != EEXIST) return m;
  return rename(path, trash / path.filename());
}

// No walk comes first, unlike in read_range, so this does not enter the folders on the way.
std::expected<FileManager::Open, int> FileManager::open(const std::filesystem::path& path, int flags) {
  auto h = store_.user_open(rel(path), flags, caller_);
  if (!h) return std::unexpected(h.error().code);
  return Open(store_, *h);
}

}  // namespace quorvane::testsupport
