// Names and paths of the store, and the walks from its top that refuse links.
#include "platform/sync_root/store_internal.hpp"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>
#include <random>

namespace quorvane::platform::store_detail {

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}
bool hidden_name(std::string_view name) { return name.starts_with(kStoreTempPrefix); }

// Every component of a store-relative path is a plain name; "" is the root.
bool valid_rel(std::string_view rel) {
  if (rel.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    auto part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!valid_name(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Any component hidden: other programs never see it.
bool rel_hidden(std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    auto part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (hidden_name(part)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::pair<std::string_view, std::string_view> split_rel(std::string_view rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string join_rel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s;
  for (int i = 0; i < 12; ++i) s += kAlphabet[pick(rng)];
  return s;
}

namespace {

// The folder at rel resolved by the kernel in one call, beneath the store and through no
// link; ENOSYS where the kernel (or a sandbox) has no openat2, EAGAIN where a rename kept
// it from resolving. A link on the way is ENOTDIR, as the walk a name at a time finds it.
SyncResult<common::UniqueFd> resolve_dir(int store_fd, const std::string& rel) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, store_fd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return common::UniqueFd(static_cast<int>(fd));
  if (errno == EPERM) return fail_code(ENOSYS);  // refused by a seccomp filter
  if (errno == ELOOP) return fail_code(ENOTDIR);
  return fail_errno();
}

}  // namespace

// Walks a store-relative folder path from the store folder, refusing links on the way: one
// call of the kernel's where it can, otherwise a name at a time.
SyncResult<common::UniqueFd> walk_dir(int store_fd, std::string_view rel) {
  if (!rel.empty()) {
    static std::atomic<bool> no_openat2{false};
    const std::string path(rel);
    for (int tries = 0; tries < 3 && !no_openat2.load(std::memory_order_relaxed); ++tries) {
      auto fd = resolve_dir(store_fd, path);
      if (fd || (fd.error().code != ENOSYS && fd.error().code != EAGAIN)) return fd;
      if (fd.error().code == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
    }
  }
  common::UniqueFd cur(::openat(store_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return fail_errno();
  if (rel.empty()) return cur;
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    std::string part(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    common::UniqueFd next(::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail_errno();
    cur = std::move(next);
    if (slash == std::string_view::npos) return cur;
    start = slash + 1;
  }
}

SyncResult<SyncRootStore::Located> locate_in(int store_fd, std::string_view rel) {
  if (!valid_rel(rel) || rel.empty()) return fail_code(EINVAL);
  auto [parent, name] = split_rel(rel);
  auto dir = walk_dir(store_fd, parent);
  if (!dir) return std::unexpected(dir.error());
  return SyncRootStore::Located{std::move(*dir), std::string(name)};
}

// The names of a folder held open (O_PATH will do), its own and the store's hidden ones left out.
SyncResult<std::vector<std::string>> names_in(int dir_fd) {
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return fail_code(e);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) break;
    std::string_view name = ent->d_name;
    if (name == "." || name == ".." || hidden_name(name)) continue;
    names.emplace_back(name);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return fail_code(e);
  return names;
}

std::vector<std::string> all_names(int dir_fd) {
  std::vector<std::string> out;
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

}  // namespace quorvane::platform::store_detail
