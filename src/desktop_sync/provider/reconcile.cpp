/*
 * Brings the placeholders of listed folders into line with a fresh listing and records the result
 * in the catalogue. A pass copies the folder's entry under the folder lock, fetches the listing
 * with that lock released, then locks again and goes on only if the entry still equals the copy.
 * Removals come before updates, so a renamed item's old placeholder goes before the new one is
 * made. Whatever cannot be done now keeps its old entry and marks the pass incomplete, which
 * withholds the new checkpoint and skips the final sweep for strays.
 */
#include "desktop_sync/provider/reconcile.hpp"

#include "common/log.hpp"
#include "desktop_sync/provider/catalogue.hpp"
#include "desktop_sync/provider/matter_folders.hpp"
#include "desktop_sync/provider/placeholders.hpp"
#include "desktop_sync/provider/rules.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

namespace app_lib::desktop_sync {
namespace {

namespace ps = platform::placeholder_state;

auto log() { return common::logger("app_lib::desktop_sync::windows"); }

// Counts path components, the root included: "/a" gives 2 and "/a/b" gives 3, so sorting by it
// puts parents before children.
std::size_t depth_of(const std::filesystem::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

}  // namespace

// Tells whether work derived from the snapshot still applies to the live entry. An entry without a
// listing on either side counts as changed.
bool folder_unchanged(const SyncFolder& current, const SyncFolder& snapshot) {
  if (current.path != snapshot.path || !current.listing || !snapshot.listing) return false;
  const auto& a = *current.listing;
  const auto& b = *snapshot.listing;
  if (a.items.size() != b.items.size() || a.checkpoint != b.checkpoint) return false;
  // Walks both maps in step; the equal sizes checked above keep j from running past the end of b.
  for (auto i = a.items.begin(), j = b.items.begin(); i != a.items.end(); ++i, ++j)
    if (i->first != j->first || !item_eq(i->second, j->second)) return false;
  return true;
}

// Works depth first: a child folder is emptied and its map entry erased before its own placeholder
// goes. The placeholder and map entry of folder_id itself are left to the caller. An unknown or
// unlisted folder counts as done, and the first failure stops the walk with earlier removals kept.
std::expected<void, DesktopSyncError> remove_folder_subtree(SyncRootShared& shared, FolderMap& folders,
                                                            std::string_view folder_id) {
  auto it = folders.find(std::string(folder_id));
  if (it == folders.end() || !it->second.listing) return {};
  // A copy, so the loop and its ids do not depend on map entries while the recursion erases from
  // the map.
  const SyncFolder entry = it->second;
  for (const auto& [id, child] : entry.listing->items) {
    // No revision means the item is a folder.
    if (!child.revision) {
      if (auto r = remove_folder_subtree(shared, folders, id); !r) return r;
      folders.erase(id);
    }
    if (auto r = remove_placeholder(shared, entry.path / child.name, child); !r) return r;
  }
  return {};
}

// Returns true only if something was removed; a folder that cannot be listed gives false, like one
// with no strays.
bool sweep_stray_placeholders(SyncRootShared& shared, const std::filesystem::path& folder,
                              const std::vector<std::string>& expected_names) {
  auto names = shared.root().list(folder);
  if (!names) return false;
  // Looked up once per entry: a folder of thousands would cost their square otherwise.
  const std::set<std::string_view> expected(expected_names.begin(), expected_names.end());
  bool removed = false;
  for (const auto& name : *names) {
    if (expected.contains(name)) continue;
    const auto path = folder / name;
    auto info = shared.root().stat(path);
    if (!info) continue;
    constexpr auto kWanted = ps::kPlaceholder | ps::kInSync;
    // Both bits are required: an ordinary local file, or a placeholder not marked in sync, is left
    // alone even when its name is unexpected.
    if ((info->state & kWanted) != kWanted) continue;
    if (info->kind == platform::EntryKind::Directory) {
      if (shared.root().remove_dir(path)) removed = true;
      continue;
    }
    // Held without writers while it goes: a file another program has open for writing
    // stays (its next write would otherwise land in a file that is gone).
    auto held = shared.root().open(path, platform::OpenMode::ReadDenyWriters);
    if (!held) continue;
    if (shared.root().remove_file(path)) removed = true;
  }
  return removed;
}

// Success does not mean the folder was updated: the pass also ends quietly when the folder is
// unlisted, a local move is pending or the entry changed meanwhile. In those cases the fetched
// listing is dropped and the stored one stays.
std::expected<void, DesktopSyncError> reconcile_folder(SyncRootShared& shared, std::string_view folder_id) {
  const std::string id(folder_id);
  SyncFolder snapshot;
  {
    auto folders = lock_folders(shared);
    if (!folders) return std::unexpected(folders.error());
    auto it = (*folders)->find(id);
    if (it == (*folders)->end() || !it->second.listing) return {};
    snapshot = it->second;
  }
  auto fresh = list_folder(shared, id, &*snapshot.listing);
  if (!fresh) return std::unexpected(fresh.error());

  // Cleared by any step that has to be tried again in a later pass.
  bool complete = true;
  std::optional<MatterPaths> matter_paths;
  if (id == "root" && matter_check_needed(*snapshot.listing, *fresh)) {
    auto scanned = scan_matter_folders(shared, snapshot.path);
    if (scanned) {
      matter_paths = std::move(*scanned);
    } else {
      log()->debug("Desktop sync matter paths unavailable: {}", scanned.error().text());
      complete = false;
    }
  }

  // A local move being settled changes where items belong: this folder waits for it.
  auto moves = try_lock_moves(shared);
  // The move lock is only tried, never waited for. Once taken it is held until the function
  // returns, so it covers the sweep as well.
  if (!moves) return {};
  if (!(*moves)->empty()) return {};

  std::vector<std::string> expected_names;
  std::expected<void, DesktopSyncError> saved;
  {
    auto folders = lock_folders(shared);
    if (!folders) return std::unexpected(folders.error());
    // Checked again under the lock, because the session may have ended while the listing was
    // fetched.
    if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
    FolderMap& map = **folders;
    auto current = map.find(id);
    if (current == map.end() || !folder_unchanged(current->second, snapshot)) return {};

    const std::filesystem::path& path = snapshot.path;
    // Starts as the old listing and is changed only after the matching placeholder step succeeds,
    // so it records what was achieved rather than what was wanted.
    ItemMap working = snapshot.listing->items;
    FirstSeen first_seen = snapshot.first_seen;
    if (matter_paths) (void)rename_matter_folders(shared, path, fresh->items, working, map, std::move(*matter_paths));
    bool dropped = drop_unshowable(shared, map, id, &*snapshot.listing, *fresh);

    std::vector<std::string> candidates;
    // Ids are collected first because the next loop erases from working. A rename from "a.docx" to
    // "b.docx" is handled as a removal here and a creation below; matter folders with a new name
    // are exempt and keep their placeholder.
    for (const auto& [cid, item] : working) {
      auto now = fresh->items.find(cid);
      if (now == fresh->items.end() || (now->second.name != item.name && !is_matter_folder(item))) candidates.push_back(cid);
    }
    for (const auto& cid : candidates) {
      // Copied, since the erase at the end of this round destroys the entry.
      const Item gone = working.at(cid);
      auto deferred = [&](const DesktopSyncError& e) {
        log_deferred(shared, *log(), "Desktop sync placeholder removal deferred: ", e);
        complete = false;
      };
      // A folder's contents go first; if they cannot, its own placeholder and entries stay for a
      // later pass.
      if (!gone.revision)
        if (auto r = remove_folder_subtree(shared, map, cid); !r) {
          deferred(r.error());
          continue;
        }
      if (auto r = remove_placeholder(shared, path / gone.name, gone); !r) {
        deferred(r.error());
        continue;
      }
      if (!gone.revision) map.erase(cid);
      working.erase(cid);
      first_seen.erase(cid);
    }

    for (const auto& [nid, item] : fresh->items) {
      const Item* previous = nullptr;
      if (auto w = working.find(nid); w != working.end()) {
        // Renamed, but the old placeholder is still there (or a matter not yet renamed).
        if (w->second.name != item.name) {
          complete = false;
          continue;
        }
        previous = &w->second;
      }
      const auto child = path / item.name;
      auto updated = update_placeholder(shared, path, child, previous, item, first_seen);
      // Only an item with no earlier placeholder is given up this way. The pass stays complete,
      // but dropped still withholds the checkpoint.
      if (!updated && !previous && cannot_be_shown(updated.error())) {
        warn_not_shown(shared, id, item, "its placeholder cannot be made: " + updated.error().text());
        dropped = true;
        continue;
      }
      if (!updated) {
        log_deferred(shared, *log(), "Desktop sync placeholder update deferred: ", updated.error());
        complete = false;
        continue;
      }
      // A new folder is entered without a listing, so passes over it do nothing until it gets one.
      if (!item.revision && !map.contains(nid)) map.emplace(nid, SyncFolder{child, std::nullopt, {}});
      working.insert_or_assign(nid, item);
    }

    // The checkpoint is stored only with a listing that fully matches the fresh one; beside a
    // partial listing it would vouch for items that are not there.
    Listing stored{std::move(working), complete && !dropped ? fresh->checkpoint : std::string()};
    for (const auto& [cid, item] : stored.items) expected_names.push_back(item.name);
    // Looked up again, since the steps above may have added and erased map entries.
    if (auto still = map.find(id); still != map.end()) {
      still->second.listing = std::move(stored);
      still->second.first_seen = std::move(first_seen);
    }
    saved = save_catalogue(shared, map);
  }
  // Runs after the folder lock is released. A sweep after an incomplete pass could take
  // placeholders that are merely waiting for their turn.
  if (complete && saved) (void)sweep_stray_placeholders(shared, snapshot.path, expected_names);
  // File managers see the changes when they next read the folder (the sync root tells what
  // it caches of every change at once); there is no change notice to send them.
  return saved;
}

// Only an ended session or a failed folder lock is returned as an error; another folder's failure
// is logged and the rest still get their turn.
std::expected<void, DesktopSyncError> refresh_all_folders(SyncRootShared& shared) {
  if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
  std::vector<std::pair<std::string, std::filesystem::path>> listed;
  {
    // Only ids and paths are taken under the lock, because reconcile_folder takes the same lock
    // itself.
    auto folders = lock_folders(shared);
    if (!folders) return std::unexpected(folders.error());
    for (const auto& [id, folder] : **folders)
      if (folder.listing) listed.emplace_back(id, folder.path);
  }
  // Parents go first: if a parent's pass removes a child folder, the child's own pass finds no
  // entry and ends at once.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return depth_of(a.second) < depth_of(b.second); });
  for (const auto& [id, path] : listed) {
    auto r = reconcile_folder(shared, id);
    if (r) continue;
    if (r.error().kind() == DesktopSyncError::Kind::SessionExpired) return r;
    log_deferred(shared, *log(), "Desktop sync folder refresh: ", r.error());
  }
  return {};
}

}  // namespace app_lib::desktop_sync
