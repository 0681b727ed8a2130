#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::testsupport {
// A fresh folder under /tmp, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes text to a file, creating its folders.
void write_text(const std::filesystem::path& file, const std::string& text);
std::string read_text(const std::filesystem::path& file);
// The mount points at or under folder that /proc/mounts lists.
std::vector<std::string> mounts_under(const std::filesystem::path& folder);
// Whether a mount stands at point whose file system's process answers: the new program's
// mount is up, not the dead one a killed program may have left there.
bool live_mount_at(const std::filesystem::path& point);
}  // namespace quorvane::testsupport
