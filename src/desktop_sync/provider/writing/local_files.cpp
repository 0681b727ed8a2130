/*
 * Keeps a map from path to file id in memory and mirrors it on disk as one JSON array. open()
 * loads the map, contains() answers from memory alone, and add() and prune() write the whole file
 * anew after a change. The public methods take mu_, and save_locked() relies on its caller holding
 * it. Until open() has named a file, changes stay in memory.
 */
#include "desktop_sync/provider/writing/local_files.hpp"

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/strict_json.hpp"

#include <cerrno>

namespace quorvane::desktop_sync {
namespace {

using common::Json;

auto log() { return common::logger("quorvane::desktop_sync::sync_root::writes"); }

}  // namespace

std::string serialize_local_files(const LocalFileMap& files) {
  Json j = Json::array();
  for (const auto& [path, id] : files) {
    Json entry = Json::object();
    entry["path"] = path.string();
    entry["file_id"] = id;
    j.push_back(std::move(entry));
  }
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One bad entry refuses the whole text, and open() then sets the file aside rather than work with
// part of the list.
std::optional<LocalFileMap> parse_local_files(std::string_view text) {
  common::JsonLimits limits;
  limits.max_bytes = kMaxLocalFilesBytes;
  limits.max_depth = 3;
  limits.max_values = 4 * kMaxLocalFiles;
  auto tree = common::parse_json(text, limits);
  if (!tree || !tree->is_array() || tree->size() > kMaxLocalFiles) return std::nullopt;
  LocalFileMap out;
  for (const auto& entry : *tree) {
    if (!entry.is_object()) return std::nullopt;
    auto path = entry.find("path");
    auto id = entry.find("file_id");
    if (path == entry.end() || !path->is_string() || id == entry.end() || !id->is_number_unsigned()) return std::nullopt;
    const std::filesystem::path p(path->get<std::string>());
    if (!p.is_absolute()) return std::nullopt;
    // If a path occurs twice, the later entry wins.
    out.insert_or_assign(p, id->get<std::uint64_t>());
  }
  return out;
}

std::expected<void, DesktopSyncError> LocalFiles::open(const std::filesystem::path& file) {
  std::lock_guard l(mu_);
  file_ = file;
  files_.clear();
  auto text = common::read_regular_file(file, kMaxLocalFilesBytes);
  if (!text) {
    const auto code = text.error().os_code();
    // No file yet is the normal first start, not damage.
    if (code && *code == ENOENT) return {};
    // Unreadable (too large, not a file): set aside as below.
  } else if (auto parsed = parse_local_files(*text)) {
    files_ = std::move(*parsed);
    return {};
  }
  log()->warn("Desktop local files record could not be read; set aside");
  std::error_code ec;
  // The suffix is appended to the full name, so "list.json" becomes "list.json.damaged". A failed
  // rename is ignored and the list still starts empty.
  std::filesystem::rename(file, std::filesystem::path(file) += ".damaged", ec);
  return {};
}

bool LocalFiles::contains(const std::filesystem::path& path, std::uint64_t file_id) {
  std::lock_guard l(mu_);
  auto it = files_.find(path);
  // Both must match: a new file at a known path has another id and does not count as local.
  return it != files_.end() && it->second == file_id;
}

std::expected<void, DesktopSyncError> LocalFiles::add(const std::filesystem::path& path, std::uint64_t file_id) {
  std::lock_guard l(mu_);
  auto it = files_.find(path);
  if (it != files_.end() && it->second == file_id) return {};
  // The limit stops new paths only; with 10000 entries, a known path can still get a new file id.
  if (it == files_.end() && files_.size() >= kMaxLocalFiles)
    return std::unexpected(DesktopSyncError::local_message("too many local files are kept"));
  // Kept to undo the change when saving fails, so that memory does not list a file the record on
  // disk lacks.
  const auto before = files_;
  files_.insert_or_assign(path, file_id);
  if (auto s = save_locked(); !s) {
    files_ = before;
    return s;
  }
  return {};
}

void LocalFiles::prune(const std::function<bool(const std::filesystem::path&, std::uint64_t)>& still_there) {
  std::lock_guard l(mu_);
  const auto before = files_.size();
  // The callback runs with mu_ held, so it must not call back into this object.
  std::erase_if(files_, [&](const auto& entry) { return !still_there(entry.first, entry.second); });
  if (files_.size() != before) (void)save_locked();
}

LocalFileMap LocalFiles::all() {
  std::lock_guard l(mu_);
  return files_;
}

std::expected<void, DesktopSyncError> LocalFiles::save_locked() {
  if (file_.empty()) return {};
  if (auto made = common::create_private_dirs(file_.parent_path()); !made)
    return std::unexpected(DesktopSyncError::local_os(made.error()));
  if (auto w = common::write_file_atomic(file_, serialize_local_files(files_)); !w)
    return std::unexpected(DesktopSyncError::local_os(w.error()));
  return {};
}

}  // namespace quorvane::desktop_sync
