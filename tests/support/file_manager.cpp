#include "support/file_manager.hpp"

#include <fcntl.h>

#include <algorithm>

namespace testsupport {

std::string FileManager::rel(const std::filesystem::path& path) {
  auto r = store_.relative(path);
  return r ? *r : std::string("..");  // outside the root: refused by every call
}

std::expected<std::vector<std::string>, int> FileManager::list(const std::filesystem::path& folder) {
  auto r = store_.user_readdir(rel(folder), caller_);
  if (!r) return std::unexpected(r.error().code);
  std::vector<std::string> names;
  for (auto& e : *r) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<struct stat, int> FileManager::stat(const std::filesystem::path& path) {
  auto r = store_.user_getattr(rel(path), caller_);
  if (!r) return std::unexpected(r.error().code);
  return *r;
}

std::expected<std::string, int> FileManager::read(const std::filesystem::path& path) {
  return read_range(path, 0, SIZE_MAX);
}

std::expected<std::string, int> FileManager::read_range(const std::filesystem::path& path, off_t offset,
                                                        std::size_t size) {
  auto h = store_.user_open(rel(path), O_RDONLY, caller_);
  if (!h) return std::unexpected(h.error().code);
  std::string out;
  char buf[65536];
  while (out.size() < size) {
    const std::size_t want = std::min(sizeof buf, size - out.size());
    auto n = store_.user_read(**h, buf, want, offset + static_cast<off_t>(out.size()), caller_);
    if (!n) {
      store_.user_release(*h);
      return std::unexpected(n.error().code);
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  store_.user_release(*h);
  return out;
}

namespace {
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
  auto temp = path.parent_path() / (".goutputstream-" + path.filename().string());
  if (auto s = save(temp, content); !s) return s;
  return rename(temp, path);
}

std::expected<void, int> FileManager::truncate(const std::filesystem::path& path, off_t size) {
  auto r = store_.user_truncate(rel(path), nullptr, size, caller_);
  if (!r) return std::unexpected(r.error().code);
  return {};
}

std::expected<void, int> FileManager::touch(const std::filesystem::path& path) {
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
  if (auto m = mkdir(trash); !m && m.error() != EEXIST) return m;
  return rename(path, trash / path.filename());
}

std::expected<FileManager::Open, int> FileManager::open(const std::filesystem::path& path, int flags) {
  auto h = store_.user_open(rel(path), flags, caller_);
  if (!h) return std::unexpected(h.error().code);
  return Open(store_, *h);
}

}  // namespace testsupport
