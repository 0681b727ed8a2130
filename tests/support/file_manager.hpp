#pragma once
// Plays the other programs (a file manager, an editor) against a FakeSyncRoot: each call
// is what one of their system calls asks of the sync root through the mount, made as
// another process: the same store calls, in the same order, that the mount's operations
// make for the kernel (a path walked by look-ups, a folder read through its descriptor, a
// read served from the open file's descriptor).
#include "common/fd.hpp"
#include "support/fake_sync_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::testsupport {

class FileManager {
 public:
  // pid: the process the requests come from; by default one that is not this process.
  explicit FileManager(FakeSyncRoot& root, pid_t pid = ::getpid() + 1)
      : store_(root.user_side()), caller_{pid} {}

  // Names in the folder (a look into it populates it first).
  std::expected<std::vector<std::string>, int> list(const std::filesystem::path& folder);
  std::expected<struct stat, int> stat(const std::filesystem::path& path);
  std::expected<std::string, int> read(const std::filesystem::path& path);
  // Up to size bytes from offset (fewer at the end), in reads of 64 KiB.
  std::expected<std::string, int> read_range(const std::filesystem::path& path, off_t offset, std::size_t size);
  // Opens with O_TRUNC (creating it when missing) and writes content: a save in place.
  std::expected<void, int> save(const std::filesystem::path& path, const std::string& content);
  // Writes bytes at offset of the existing file without changing anything else.
  std::expected<void, int> overwrite(const std::filesystem::path& path, off_t offset, const std::string& bytes);
  // Writes a new file beside it and renames it over the old one, as editors save.
  std::expected<void, int> save_by_rename(const std::filesystem::path& path, const std::string& content);
  std::expected<void, int> truncate(const std::filesystem::path& path, off_t size);
  std::expected<void, int> touch(const std::filesystem::path& path);
  std::expected<void, int> mkdir(const std::filesystem::path& path);
  std::expected<void, int> remove(const std::filesystem::path& path);
  std::expected<void, int> remove_dir(const std::filesystem::path& path);
  std::expected<void, int> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                  unsigned int flags = 0);
  // Moves the entry into the desktop trash of the root's file system (".Trash-<uid>").
  std::expected<void, int> trash(const std::filesystem::path& path);

  // An open file, for tests that hold one open across other steps.
  class Open {
   public:
    Open(platform::SyncRootStore& store, platform::SyncRootStore::UserHandle* h) : store_(&store), h_(h) {}
    Open(Open&& o) noexcept : store_(o.store_), h_(std::exchange(o.h_, nullptr)) {}
    ~Open() {
      if (h_) store_->user_release(h_);
    }

   private:
    platform::SyncRootStore* store_;
    platform::SyncRootStore::UserHandle* h_;
  };
  std::expected<Open, int> open(const std::filesystem::path& path, int flags);

 private:
  struct Walked {
    std::string rel;       // store-relative path of what was reached
    common::UniqueFd dir;  // its descriptor, when a folder
    struct stat st {};     // its attributes as the last look-up gave them
  };
  std::expected<Walked, int> walk(const std::filesystem::path& path);
  std::string rel(const std::filesystem::path& path);
  platform::SyncRootStore& store_;
  platform::CallerInfo caller_;
};

}  // namespace quorvane::testsupport
