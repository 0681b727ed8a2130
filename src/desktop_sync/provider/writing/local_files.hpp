#pragma once
// Local files: files of the sync root that stay the user's own on this computer and are
// never sent. They are the backups programs make by renaming a document away before they
// write its new content beside it (cp -b, sed -i.orig, perl -i.bak, vim's backupcopy=no,
// install -b): the document keeps its name and identity, and the renamed-away file, made a
// plain file with all its bytes, stays where the program put it until the user deletes it.
//
// Known by path and file id, and kept in a small record on disk (written atomically), so
// that they stay local across restarts. A file that leaves its path (deleted, renamed,
// replaced) is no longer one of them.
#include "desktop_sync/client/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::desktop_sync {

using LocalFileMap = std::map<std::filesystem::path, std::uint64_t>;  // path to file id

// The record's text: a JSON array of {"path","file_id"} objects.
std::string serialize_local_files(const LocalFileMap& files);
// nullopt for a text that does not decode.
std::optional<LocalFileMap> parse_local_files(std::string_view text);

// At most this many are kept; a backup beyond them is not kept from being sent.
inline constexpr std::size_t kMaxLocalFiles = 10000;
inline constexpr std::size_t kMaxLocalFilesBytes = std::size_t{16} << 20;

class LocalFiles {
 public:
  // Without a file: kept in memory only.
  LocalFiles() = default;
  LocalFiles(const LocalFiles&) = delete;
  LocalFiles& operator=(const LocalFiles&) = delete;

  // Reads the record (none yet: an empty list). A record that does not decode is set aside
  // beside itself (".damaged") with a warning, and the list starts empty.
  std::expected<void, DesktopSyncError> open(const std::filesystem::path& file);
  bool contains(const std::filesystem::path& path, std::uint64_t file_id);
  // Recorded on disk before it returns.
  std::expected<void, DesktopSyncError> add(const std::filesystem::path& path, std::uint64_t file_id);
  // Those for which still_there(path, file id) is false are forgotten.
  void prune(const std::function<bool(const std::filesystem::path&, std::uint64_t)>& still_there);
  LocalFileMap all();

 private:
  std::expected<void, DesktopSyncError> save_locked();
  std::mutex mu_;  // guards the fields below
  std::filesystem::path file_;
  LocalFileMap files_;
};

}  // namespace quorvane::desktop_sync
