// Caller paths as the scoped services resolve them, over a small tree of folders, a file
// and links (up, absolute, relative through "..", dangling, looping). What is resolved
// must be what the kernel reaches: the check and the use name one entry.
#include "shell/access/resolved_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace quorvane;

namespace {
namespace fs = std::filesystem;

const std::string& tree() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/resolved-path-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    const fs::path r = fs::canonical(tmpl);
    fs::create_directories(r / "a/b");
    if (int fd = ::open((r / "f").c_str(), O_CREAT | O_WRONLY, 0600); fd >= 0) ::close(fd);
    fs::create_symlink("..", r / "l_up");
    fs::create_symlink("l_loop", r / "l_loop");
    fs::create_symlink(r / "a", r / "l_abs");
    fs::create_symlink("b/../../f", r / "a/l_rel");
    fs::create_symlink("missing/x", r / "l_dang");
    fs::create_symlink("/proc/self/cwd", r / "l_proc");
    static fs::path made = r;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return r.string();
  }();
  return root;
}

bool normal_form(const fs::path& p) {
  if (!p.is_absolute()) return false;
  bool first = true;
  for (const auto& c : p) {
    if (first) {
      first = false;
      continue;
    }
    if (c.empty() || c == "." || c == "..") return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto link = (data[0] & 1) ? shell::FinalLink::Keep : shell::FinalLink::Follow;
  const std::string raw = tree() + "/" + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = shell::resolve_path(raw, link);
  if (!r) return 0;
  const fs::path& p = r->path();
  if (!normal_form(p)) __builtin_trap();
  // No folder on the way is a link: each was replaced by what it led to.
  fs::path prefix = "/";
  for (auto it = std::next(p.begin()); it != p.end(); ++it) {
    prefix /= *it;
    struct stat st{};
    if (::lstat(prefix.c_str(), &st) != 0) break;
    const bool last = std::next(it) == p.end();
    if (S_ISLNK(st.st_mode) && !(last && link == shell::FinalLink::Keep)) __builtin_trap();
  }
  if (link == shell::FinalLink::Follow && raw.size() < PATH_MAX) {
    // Where the kernel's own walk ends, this one ended too.
    char real[PATH_MAX];
    if (::realpath(raw.c_str(), real) && p != fs::path(real)) __builtin_trap();
    struct stat by_name{}, by_fd{};
    if (auto fd = r->open(O_PATH); fd && ::stat(p.c_str(), &by_name) == 0 && ::fstat(fd->get(), &by_fd) == 0 &&
        (by_name.st_ino != by_fd.st_ino || by_name.st_dev != by_fd.st_dev))
      __builtin_trap();
  }
  return 0;
}
