#include "support/temp_dir.hpp"

#include <sys/vfs.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

using namespace quorvane;

namespace quorvane::testsupport {
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only files inside must not stop the clean-up.
  // (Stepped with error codes: an entry that cannot be read, such as a dead mount, must not
  // throw out of a destructor.)
  for (std::filesystem::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
std::vector<std::string> mounts_under(const std::filesystem::path& folder) {
  std::ifstream in("/proc/mounts");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target.starts_with(folder.string())) out.push_back(target);
  }
  return out;
}

bool live_mount_at(const std::filesystem::path& point) {
  bool listed = false;
  for (const auto& at : mounts_under(point)) listed = listed || at == point.string();
  // A statfs always reaches the file system's process (the kernel keeps no answer of it), so
  // a mount whose process died answers ENOTCONN here even while its attributes are cached.
  struct statfs st{};
  return listed && ::statfs(point.c_str(), &st) == 0;
}
}  // namespace quorvane::testsupport
