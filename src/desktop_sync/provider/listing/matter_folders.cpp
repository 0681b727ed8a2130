/*
 * Finds which folders in the sync root carry a matter's identity and moves them to the names the
 * fresh listing gives. A scan maps each identity to its folder names; the rename step takes that
 * map, first brings the working items and folder paths in line with the disk, then moves folders
 * in two passes. Both steps go through the same rebase helper, so an item's name and the paths
 * below its folder change together. The rename works from the scan's result without listing the
 * root again.
 */
#include "desktop_sync/provider/listing/matter_folders.hpp"

#include "common/log.hpp"
#include "common/text/utf8.hpp"
#include "common/text/uuid.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"

#include <set>

namespace quorvane::desktop_sync {
namespace {

auto log() { return common::logger("quorvane::desktop_sync::sync_root::matter_folders"); }

constexpr std::string_view kMatterPrefix = "matter:";

}  // namespace

// The name depends only on the id, so a matter gets the same one on every call. An id that is not
// a matter's, or whose rest is no UUID, gives none.
std::optional<std::string> matter_temporary_name(std::string_view matter_id) {
  if (!is_matter_id(matter_id)) return std::nullopt;
  auto uuid = common::parse_uuid(matter_id.substr(kMatterPrefix.size()));
  if (!uuid) return std::nullopt;
  return ".quorvane-move-" + uuid->to_string();
}

// One identity can collect several names. The first failed call ends the scan with its error, so a
// caller never gets a partial map.
std::expected<MatterPaths, DesktopSyncError> scan_matter_folders(SyncRootShared& shared,
                                                                 const std::filesystem::path& root) {
  ProviderRoot sync_root = shared.root();
  auto names = sync_root.list(root);
  if (!names) return std::unexpected(names.error());
  MatterPaths out;
  for (const auto& name : *names) {
    const auto path = root / name;
    auto info = sync_root.stat_if_present(path);
    if (!info) return std::unexpected(info.error());
    if (!*info) continue;  // gone since the listing
    if ((*info)->kind != platform::EntryKind::Directory || !((*info)->state & platform::placeholder_state::kPlaceholder))
      continue;
    auto file = sync_root.open(path, platform::OpenMode::Attributes);
    if (!file) return std::unexpected(file.error());
    auto placeholder = file->placeholder_info();
    if (!placeholder) return std::unexpected(placeholder.error());
    const std::string& identity = placeholder->identity;
    if (!common::utf8_valid(identity) || !is_matter_id(identity)) continue;
    // Checked after the identity, so a badly encoded name fails the scan only when the folder is a
    // matter's.
    if (!common::utf8_valid(name)) return std::unexpected(DesktopSyncError::invalid_data());
    out[identity].push_back(name);
  }
  return out;
}

// Changes memory only; the disk must already hold new_name. The old path is built before the
// item's name is overwritten.
bool rebase_matter_folder(const std::filesystem::path& root, FolderMap& folders, Item& working_item,
                          std::string_view new_name) {
  if (working_item.name == new_name) return false;
  const auto old_path = root / working_item.name;
  const auto new_path = root / std::string(new_name);
  rebase_folder_paths(folders, old_path, new_path);
  working_item.name = std::string(new_name);
  return true;
}

// True when a working item was renamed, even if nothing moved on disk.
bool rename_matter_folders(SyncRootShared& shared, const std::filesystem::path& root, const ItemMap& fresh_items,
                           ItemMap& working, FolderMap& folders, MatterPaths matter_paths) {
  bool changed = false;
  std::vector<const Item*> wanted;
  for (const auto& [id, item] : fresh_items)
    if (is_matter_folder(item)) wanted.push_back(&item);

  // Align the working items with what the disk holds: each matter that exactly one
  // folder carries is known under that folder's name from here on.
  std::map<std::string, std::string> local_names;  // local name -> matter identity
  std::set<std::string> movable;
  for (const auto& [identity, names] : matter_paths) {
    // Names of duplicated matters are recorded too, so they count as taken although those folders
    // are never moved.
    for (const auto& name : names) local_names[name] = identity;
    if (names.size() != 1 || working.empty()) continue;
    auto it = working.find(identity);
    if (it == working.end() || !is_matter_folder(it->second)) continue;
    movable.insert(identity);
    changed |= rebase_matter_folder(root, folders, it->second, names.front());
  }

  // Two passes: the first may park a matter under its temporary name to free a name that
  // another matter wants; the second moves it on to its own.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Item* m : wanted) {
      if (working.empty()) continue;
      auto w = working.find(m->id);
      if (w == working.end() || w->second.name == m->name) continue;
      if (!movable.contains(m->id)) continue;
      std::string target = m->name;
      // If A holds X and wants Y while B holds Y and wants X, pass 0 parks A, B takes the freed X,
      // and pass 1 moves A to Y.
      if (auto holder = local_names.find(target); holder != local_names.end() && holder->second != m->id) {
        const std::string& other = holder->second;
        auto other_fresh = fresh_items.find(other);
        // Parking helps only if the holder will leave: it must be movable and freshly listed under
        // another name.
        if (!movable.contains(other) || other_fresh == fresh_items.end() || other_fresh->second.name == target) continue;
        if (pass == 1) continue;
        auto temporary = matter_temporary_name(m->id);
        if (!temporary) continue;
        target = *temporary;
      }
      const std::string source = w->second.name;
      if (source == target) continue;
      // A failed move leaves the item and the maps as they were, and the other matters still get
      // their turn.
      if (auto moved = shared.root().move(root / source, root / target); !moved) {
        log()->debug("Desktop sync matter rename deferred: {}", moved.error().io_error()->text());
        continue;
      }
      local_names.erase(source);
      local_names[target] = m->id;
      changed |= rebase_matter_folder(root, folders, w->second, target);
    }
  }
  return changed;
}

}  // namespace quorvane::desktop_sync
