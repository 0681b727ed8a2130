#pragma once
// Update packages on disk: mapped rather than read into memory, and the program they hold
// written over the program's own file without a second copy in memory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::shell::updater {

// A read-only private mapping of a regular file (opened without following a link and
// without waiting on a FIFO), released with the object.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // Error: errno (EINVAL for something other than a regular file, EFBIG past max_bytes).
  std::expected<void, int> open(const std::filesystem::path& file, std::size_t max_bytes = SIZE_MAX);
  std::string_view bytes() const;

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Writes the program inside a package over `target`, with the permission bits `mode`: the
// package itself when it is a program file (ELF), or the program entry of a ZIP archive
// (the entry named like the target's file, or its only file), streamed out of the archive.
// The target is replaced only once the whole program is written. Error: what is wrong;
// `package_fault` tells a package that can never install (true) from a local failure.
struct InstallError {
  std::string text;
  bool package_fault = false;
};
std::expected<void, InstallError> install_program(std::string_view package, const std::filesystem::path& target,
                                                  unsigned mode, std::size_t max_program_bytes);

// The new program is written to a hidden file of a fixed name beside the target (".<name>.update"),
// so that one left by an install cut off (a kill, a power cut) is found at the next start.
std::filesystem::path install_temp_path(const std::filesystem::path& target);
// Removes what an install cut off left beside the target. Nothing when there is nothing.
void remove_interrupted_install(const std::filesystem::path& target);

}  // namespace quorvane::shell::updater
