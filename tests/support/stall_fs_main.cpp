// A file system that answers every look-up, for the tests that stop it (SIGSTOP) to play a
// share that went away: every name with a dot is a small file, every other name a folder,
// at any depth, and nothing is cached by the kernel, so that each look-up asks this
// process. Usage: stall-fs <mountpoint>.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <sys/prctl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

namespace {
constexpr std::string_view kContent = "stalled share\n";

bool names_file(const char* path) {
  const std::string_view p(path);
  const auto slash = p.rfind('/');
  return p.substr(slash == std::string_view::npos ? 0 : slash + 1).find('.') != std::string_view::npos;
}

int getattr(const char* path, struct stat* st, fuse_file_info*) {
  *st = {};
  if (names_file(path)) {
    st->st_mode = S_IFREG | 0644;
    st->st_size = static_cast<off_t>(kContent.size());
    st->st_nlink = 1;
  } else {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  }
  return 0;
}

int readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  for (const char* name : {".", "..", "x", "f.txt"}) fill(buf, name, nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int open_file(const char* path, fuse_file_info*) { return names_file(path) ? 0 : -EISDIR; }

int read_file(const char*, char* buf, size_t size, off_t at, fuse_file_info*) {
  if (at >= static_cast<off_t>(kContent.size())) return 0;
  const size_t n = std::min(size, kContent.size() - static_cast<size_t>(at));
  std::memcpy(buf, kContent.data() + at, n);
  return static_cast<int>(n);
}

void* init(fuse_conn_info*, fuse_config* config) {
  // Nothing is kept by the kernel: every look-up and every attribute comes from here.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return nullptr;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // The test that started it may end without stopping it: it goes too (and the mount with it).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  fuse_operations ops{};
  ops.getattr = getattr;
  ops.readdir = readdir;
  ops.open = open_file;
  ops.read = read_file;
  ops.init = init;
  // One thread serves it: a stop holds it all alike.
  char prog[] = "stall-fs", foreground[] = "-f", single[] = "-s", opt[] = "-o", opts[] = "auto_unmount";
  char* args[] = {prog, foreground, single, opt, opts, argv[1], nullptr};
  return fuse_main(6, args, &ops, nullptr);
}
