#include "desktop_sync/provider/listing/reconcile.hpp"

#include "common/log.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/listing/matter_folders.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/rules.hpp"

#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>

namespace quorvane::desktop_sync {
namespace {

namespace ps = platform::placeholder_state;

auto log() { return common::logger("quorvane::desktop_sync::sync_root"); }

std::size_t depth_of(const std::filesystem::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// In-sync files already on disk under a folder listed afresh keep what they show; the
// listing stored for them says so (their own revision and length), so that the next pass
// brings each one that the service has revised since up to date like any other change,
// and none is taken for in sync with a revision it does not hold.
void keep_shown_revisions(ProviderRoot& root, const std::filesystem::path& folder, Listing& listing) {
  for (auto& [cid, item] : listing.items) {
    if (!item.revision) continue;
    auto file = root.open(folder / item.name, platform::OpenMode::Attributes);
    if (!file) continue;
    auto own = file->placeholder_info();
    // An edited one is sent against the revision it shows, whatever the listing says.
    if (!own || !(own->state & ps::kInSync)) continue;
    auto shown = split_identity(own->identity);
    if (shown.node_id != cid || !shown.revision || shown.revision == item.revision) continue;
    item.revision = shown.revision;
    if (auto info = file->info()) item.size = static_cast<std::int64_t>(info->size);
  }
}

// Item by item, in id order (an Item has no ==: item_eq says what counts).
bool listings_equal(const Listing& a, const Listing& b) {
  if (a.items.size() != b.items.size() || a.checkpoint != b.checkpoint) return false;
  for (auto i = a.items.begin(), j = b.items.begin(); i != a.items.end(); ++i, ++j)
    if (i->first != j->first || !item_eq(i->second, j->second)) return false;
  return true;
}

}  // namespace

bool folder_unchanged(const SyncFolder& current, const SyncFolder& snapshot) {
  return current.path == snapshot.path && current.listing && snapshot.listing &&
         listings_equal(*current.listing, *snapshot.listing);
}

std::expected<void, DesktopSyncError> remove_folder_subtree(SyncRootShared& shared, FolderMap& folders,
                                                            std::string_view folder_id) {
  auto it = folders.find(std::string(folder_id));
  if (it == folders.end() || !it->second.listing) return {};
  const SyncFolder entry = it->second;
  for (const auto& [id, child] : entry.listing->items) {
    if (!child.revision) {
      if (auto r = remove_folder_subtree(shared, folders, id); !r) return r;
      folders.erase(id);
    }
    if (auto r = remove_placeholder(shared, entry.path / child.name, child); !r) return r;
  }
  return {};
}

void reopen_unrecorded_folders(SyncRootShared& shared) {
  ProviderRoot root = shared.root();
  const auto& top = shared.port().root_path();
  // Folders whose placeholder is populated on disk (the root shows no population: it
  // counts as populated once it holds anything) and that the map knows without a listing.
  auto populated = [&](const std::filesystem::path& path) {
    auto info = root.stat(path);
    if (!info || info->kind != platform::EntryKind::Directory) return false;
    if (!same_local_path(path, top)) return (info->state & (ps::kPlaceholder | ps::kPartial)) == ps::kPlaceholder;
    auto names = root.list(path);
    return names && !names->empty();
  };
  std::vector<std::pair<std::string, std::filesystem::path>> todo;
  {
    auto folders = lock_folders(shared);
    if (!folders) return;
    for (const auto& [id, folder] : **folders)
      if (!folder.listing) todo.emplace_back(id, folder.path);
  }
  // Once the service cannot list (offline at start), no folder waits for it again: each asks
  // for its children when next looked into, and so do the populated folders below it.
  bool offline = false;
  auto reopen_below = [&](const std::filesystem::path& top_folder) {
    std::vector<std::filesystem::path> below{top_folder};
    while (!below.empty()) {
      const auto path = std::move(below.back());
      below.pop_back();
      if (!populated(path)) continue;
      if (auto r = enable_population(shared, path); !r) continue;
      if (auto names = root.list(path))
        for (const auto& name : *names) below.push_back(path / name);
    }
  };
  while (!todo.empty()) {
    auto [id, path] = std::move(todo.back());
    todo.pop_back();
    if (!populated(path)) continue;
    if (offline) {
      reopen_below(path);
      continue;
    }
    // Listed again now, as when it was first looked into.
    auto fresh = list_folder(shared, id, nullptr);
    if (!fresh) {
      log()->debug("Desktop sync folder not listed again: {}", fresh.error().text());
      offline = true;
      reopen_below(path);
      continue;
    }
    auto folders = lock_folders(shared);
    if (!folders) return;
    FolderMap& map = **folders;
    auto entry = map.find(id);
    if (entry == map.end() || entry->second.listing) continue;
    (void)drop_unshowable(shared, map, id, nullptr, *fresh);
    std::vector<const Item*> children;
    for (const auto& [cid, item] : fresh->items) children.push_back(&item);
    const auto specs = build_placeholder_infos(children);
    // What the disk lacks of it is made; what it has stays as it is.
    (void)root.create_placeholders(path, specs);
    keep_shown_revisions(root, path, *fresh);
    for (const auto& [cid, child] : fresh->items)
      if (!child.revision && !map.contains(cid)) {
        map.emplace(cid, SyncFolder{kept_path(path / child.name), std::nullopt, {}});
        todo.emplace_back(cid, path / child.name);
      }
    // The first pass lists it in full again and sweeps what the service no longer has.
    fresh->checkpoint.clear();
    entry->second.listing = std::move(*fresh);
    note_catalogue_changed(shared);
  }
}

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

namespace {

// What one folder's reconciliation came to.
struct FolderOutcome {
  bool catalogue_changed = false;  // the folder map holds what catalogue.json does not
  bool left = false;               // nothing applied (busy, or changed meanwhile)
};
using Outcome = std::expected<FolderOutcome, DesktopSyncError>;

// The entries of a folder are looked at one by one when the sync root may change without
// a notice, when a file of it is missing (its grace runs), or when other programs changed
// something in it; otherwise only the items the service changed are.
bool walk_needed(SyncRootShared& shared, const SyncFolder& folder, bool touched) {
  if (touched || !folder.first_seen.empty()) return true;
  return !shared.has_port() || !shared.root().notices_every_change();
}

// The disk and the locked map brought from `previous` (the folder's stored items) to
// `fresh`. `visit`: the ids whose placeholders are brought in step one by one (null: all
// of them). Returns the listing to store; `complete` and `map_changed` say the rest.
struct Apply {
  SyncRootShared& shared;
  FolderMap& map;
  const std::string& id;
  const std::filesystem::path& path;
  bool complete = true;
  bool map_changed = false;
  // The writes the journal holds as confirmed, by local path: read once, when first needed.
  std::optional<std::map<std::filesystem::path, WriteResult>> confirmed{};
};

// A new item of the listing that is the write of the plain file at its path, confirmed by
// the service, whose placeholder the writer has yet to make (it does once its pass ends,
// or once no other program holds the file): the writer's, not the folder's to make.
bool placed_by_writer(Apply& a, const std::filesystem::path& local, const Item& item) {
  const auto document = document_uuid_of(item.id);
  if (!document || !item.revision) return false;
  auto info = a.shared.root().stat_if_present(local);
  if (!info || !*info || (*info)->kind != platform::EntryKind::File || ((*info)->state & ps::kPlaceholder)) return false;
  if (!a.confirmed) {
    a.confirmed.emplace();
    auto records = scan_journal(a.shared.recovery_dir());
    if (!records) return false;
    for (auto& [record, job] : *records) {
      if (file_extension(record) != "json" || job.directory || job.blocked) continue;
      auto result = job.committed ? job.committed : a.shared.confirmed().find(job.operation);
      if (result) a.confirmed->insert_or_assign(normalize_local_path(job.path), *result);
    }
  }
  auto it = a.confirmed->find(normalize_local_path(local));
  const auto revision = common::parse_uuid(*item.revision);
  return it != a.confirmed->end() && it->second.document_id == *document && revision && *revision == it->second.version_id;
}

Listing apply_listing(Apply& a, const ItemMap& previous, Listing& fresh, FirstSeen& first_seen,
                      std::optional<MatterPaths> matter_paths, const std::set<std::string>* visit) {
  SyncRootShared& shared = a.shared;
  FolderMap& map = a.map;
  const auto& path = a.path;
  ItemMap working = previous;
  if (matter_paths) (void)rename_matter_folders(shared, path, fresh.items, working, map, std::move(*matter_paths));
  bool dropped = drop_unshowable(shared, map, a.id, &previous, fresh);

  std::vector<std::string> candidates;
  for (const auto& [cid, item] : working) {
    auto now = fresh.items.find(cid);
    if (now == fresh.items.end() || (now->second.name != item.name && !is_matter_folder(item))) candidates.push_back(cid);
  }
  for (const auto& cid : candidates) {
    const Item gone = working.at(cid);
    auto deferred = [&](const DesktopSyncError& e) {
      log_deferred(shared, *log(), "Desktop sync placeholder removal deferred: ", e);
      a.complete = false;
    };
    if (!gone.revision)
      if (auto r = remove_folder_subtree(shared, map, cid); !r) {
        deferred(r.error());
        continue;
      }
    if (auto r = remove_placeholder(shared, path / gone.name, gone); !r) {
      deferred(r.error());
      continue;
    }
    if (!gone.revision) {
      auto entry = map.find(cid);
      if (entry != map.end()) {
        if (entry->second.listing) a.map_changed = true;
        map.erase(entry);
      }
    }
    working.erase(cid);
    first_seen.erase(cid);
  }

  for (const auto& [nid, item] : fresh.items) {
    const Item* previous_item = nullptr;
    if (auto w = working.find(nid); w != working.end()) {
      // Renamed, but the old placeholder is still there (or a matter not yet renamed).
      if (w->second.name != item.name) {
        a.complete = false;
        continue;
      }
      previous_item = &w->second;
      // Unchanged on the service and on disk: nothing to look at.
      if (visit && !visit->contains(nid) && item_eq(*previous_item, item)) continue;
    }
    const auto child = path / item.name;
    auto updated = update_placeholder(shared, path, child, previous_item, item, first_seen);
    if (!updated && !previous_item && placed_by_writer(a, child, item)) {
      // Listed as the service has it: the writer finds it there when it places the file.
      working.insert_or_assign(nid, item);
      continue;
    }
    if (!updated && !previous_item && cannot_be_shown(updated.error())) {
      warn_not_shown(shared, a.id, item, "its placeholder cannot be made: " + updated.error().text());
      dropped = true;
      continue;
    }
    if (!updated) {
      log_deferred(shared, *log(), "Desktop sync placeholder update deferred: ", updated.error());
      a.complete = false;
      continue;
    }
    if (!item.revision && !map.contains(nid)) map.emplace(nid, SyncFolder{kept_path(child), std::nullopt, {}});
    working.insert_or_assign(nid, item);
  }
  return Listing{std::move(working), a.complete && !dropped ? fresh.checkpoint : std::string()};
}

// One folder listed in full and brought in step (the first pass after connecting, a
// listing whose records allow no incremental one, the root, whose matter folders are
// looked at on disk).
Outcome reconcile_in_full(SyncRootShared& shared, const std::string& id) {
  SyncFolder snapshot;
  {
    auto folders = lock_folders(shared);
    if (!folders) return std::unexpected(folders.error());
    auto it = (*folders)->find(id);
    if (it == (*folders)->end() || !it->second.listing) return FolderOutcome{};
    snapshot = it->second;
  }
  auto fresh = list_folder(shared, id, &*snapshot.listing);
  if (!fresh) return std::unexpected(fresh.error());

  bool scan_failed = false;
  std::optional<MatterPaths> matter_paths;
  if (id == "root" && matter_check_needed(*snapshot.listing, *fresh)) {
    auto scanned = scan_matter_folders(shared, snapshot.path);
    if (scanned) {
      matter_paths = std::move(*scanned);
    } else {
      log()->debug("Desktop sync matter paths unavailable: {}", scanned.error().text());
      scan_failed = true;
    }
  }

  // A local move being settled changes where items belong: this folder waits for it.
  auto moves = try_lock_moves(shared);
  if (!moves || !(*moves)->empty()) return FolderOutcome{.left = true};

  std::vector<std::string> expected_names;
  FolderOutcome outcome;
  bool complete = false;
  {
    auto folders = lock_folders(shared);
    if (!folders) return std::unexpected(folders.error());
    if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
    FolderMap& map = **folders;
    auto current = map.find(id);
    if (current == map.end() || !folder_unchanged(current->second, snapshot)) return FolderOutcome{.left = true};

    Apply a{shared, map, id, snapshot.path};
    a.complete = !scan_failed;
    FirstSeen first_seen = snapshot.first_seen;
    Listing stored = apply_listing(a, snapshot.listing->items, *fresh, first_seen, std::move(matter_paths), nullptr);
    complete = a.complete;
    outcome.catalogue_changed = a.map_changed || !listings_equal(stored, *snapshot.listing);
    for (const auto& [cid, item] : stored.items) expected_names.push_back(item.name);
    if (auto still = map.find(id); still != map.end()) {
      // Left as it is when nothing changed: the catalogue writes only listings that did.
      if (outcome.catalogue_changed) still->second.listing.replace(std::move(stored));
      still->second.first_seen = std::move(first_seen);
    }
  }
  if (complete) (void)sweep_stray_placeholders(shared, snapshot.path, expected_names);
  // File managers see the changes when they next read the folder (the sync root tells what
  // it caches of every change at once); there is no change notice to send them.
  return outcome;
}

// One folder brought in step from what the service changed since its checkpoint: an
// unchanged folder costs one request, a changed one the work of its changes.
// `pass`: a folder another program's look is listing, or listed since the pass began, is
// left to the next pass (which asks what changed since the look's checkpoint).
Outcome reconcile_folder_changes(SyncRootShared& shared, const std::string& id, bool touched, bool pass) {
  std::filesystem::path path;
  std::string checkpoint;
  std::size_t count = 0;
  bool walk = false;
  bool in_full = false;
  {
    auto folders = lock_folders(shared);
    if (!folders) return std::unexpected(folders.error());
    auto it = (*folders)->find(id);
    if (it == (*folders)->end() || !it->second.listing) return FolderOutcome{};
    if (pass && shared.looks().looked(id)) return FolderOutcome{.left = true};
    in_full = id == "root" || !incremental_base(&*it->second.listing);
    path = it->second.path;
    checkpoint = it->second.listing->checkpoint;
    count = it->second.listing->items.size();
    walk = walk_needed(shared, it->second, touched);
  }
  if (in_full) return reconcile_in_full(shared, id);
  auto changes = list_folder_changes(shared, id, checkpoint);
  if (!changes) return std::unexpected(changes.error());
  if (!*changes) return reconcile_in_full(shared, id);
  ListingChanges& changed = **changes;
  if (changed.empty() && !walk && changed.checkpoint == checkpoint) return FolderOutcome{};

  auto moves = try_lock_moves(shared);
  if (!moves || !(*moves)->empty()) return FolderOutcome{.left = true};
  std::vector<std::string> expected_names;
  FolderOutcome outcome;
  bool complete = false;
  {
    auto folders = lock_folders(shared);
    if (!folders) return std::unexpected(folders.error());
    if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
    FolderMap& map = **folders;
    auto current = map.find(id);
    // Every change of a folder's items by another thread empties or replaces its
    // checkpoint: the same checkpoint and count are the state the changes apply to.
    if (current == map.end() || !current->second.listing || current->second.path != path ||
        current->second.listing->checkpoint != checkpoint || current->second.listing->items.size() != count)
      return FolderOutcome{.left = true};
    const Listing& stored = *current->second.listing;
    if (changed.empty() && !walk) {
      current->second.listing.set_checkpoint(std::move(changed.checkpoint));
      return FolderOutcome{.catalogue_changed = true};
    }
    Listing fresh{stored.items, std::move(changed.checkpoint)};
    std::set<std::string> visit;
    for (const auto& gone : changed.removed) fresh.items.erase(gone);
    for (auto& item : changed.items) {
      visit.insert(item.id);
      std::string item_id = item.id;
      fresh.items.insert_or_assign(std::move(item_id), std::move(item));
    }
    Apply a{shared, map, id, path};
    FirstSeen first_seen = current->second.first_seen;
    Listing applied = apply_listing(a, stored.items, fresh, first_seen, std::nullopt, walk ? nullptr : &visit);
    complete = a.complete && walk;
    outcome.catalogue_changed = a.map_changed || !listings_equal(applied, stored);
    if (complete)
      for (const auto& [cid, item] : applied.items) expected_names.push_back(item.name);
    if (auto still = map.find(id); still != map.end()) {
      still->second.listing.replace(std::move(applied));
      still->second.first_seen = std::move(first_seen);
    }
  }
  // Strays come from steps that failed, after which the folder is listed in full; a walk
  // of every entry sweeps them too.
  if (complete) (void)sweep_stray_placeholders(shared, path, expected_names);
  return outcome;
}

std::expected<void, DesktopSyncError> save_if_changed(SyncRootShared& shared, bool changed) {
  std::expected<CatalogueText, DesktopSyncError> text = CatalogueText{};
  {
    auto folders = lock_folders(shared);
    if (!folders) return std::unexpected(folders.error());
    if (!changed && !shared.catalogue().changed()) return {};
    text = catalogue_text(shared, **folders);
  }
  if (!text) return std::unexpected(text.error());
  return write_catalogue(shared, std::move(*text));
}

}  // namespace

std::expected<void, DesktopSyncError> reconcile_folder(SyncRootShared& shared, std::string_view folder_id) {
  const std::string id(folder_id);
  bool touched = false;
  {
    auto folders = lock_folders(shared);
    if (!folders) return std::unexpected(folders.error());
    auto it = (*folders)->find(id);
    if (it == (*folders)->end() || !it->second.listing) return {};
    touched = shared.touches().touched(it->second.path);
  }
  auto outcome = reconcile_folder_changes(shared, id, touched, false);
  if (!outcome) return std::unexpected(outcome.error());
  return save_if_changed(shared, outcome->catalogue_changed);
}

std::expected<void, DesktopSyncError> refresh_all_folders(SyncRootShared& shared) {
  if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
  // Changes other programs make from here on are for the next pass, and so are the
  // folders looked into from here on.
  LocalTouches::Taken touched = shared.touches().take();
  shared.looks().pass_begins();
  std::vector<std::pair<std::string, std::filesystem::path>> listed;
  std::vector<std::pair<std::size_t, std::size_t>> order;  // depth, then place in the map
  {
    auto folders = lock_folders(shared);
    if (!folders) return std::unexpected(folders.error());
    for (const auto& [id, folder] : **folders)
      if (folder.listing) {
        order.emplace_back(depth_of(folder.path), listed.size());
        listed.emplace_back(id, folder.path);
      }
  }
  // Shallow folders first, each depth in the catalogue's order of ids (the map's order; the
  // places are unique, so a plain sort gives the one order; libstdc++'s stable_sort trips
  // clang's deprecation warning inside its temporary buffer). Each depth is counted once.
  std::sort(order.begin(), order.end());
  {
    std::vector<std::pair<std::string, std::filesystem::path>> sorted;
    sorted.reserve(listed.size());
    for (const auto& [depth, at] : order) sorted.push_back(std::move(listed[at]));
    listed = std::move(sorted);
  }
  bool changed = false;
  // A folder whose local changes were not looked at stays touched for the next pass.
  auto keep_touched = [&](const std::filesystem::path& folder) {
    if (touched.everything) shared.touches().touch_everything();
    else if (touched.contains(folder)) shared.touches().touch_folder(folder);
  };
  std::expected<void, DesktopSyncError> result;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& [id, path] = listed[i];
    auto r = reconcile_folder_changes(shared, id, touched.contains(path), true);
    if (r) {
      changed = changed || r->catalogue_changed;
      if (r->left) keep_touched(path);
      continue;
    }
    keep_touched(path);
    if (r.error().kind() == DesktopSyncError::Kind::SessionExpired) {
      for (std::size_t j = i + 1; j < listed.size(); ++j) keep_touched(listed[j].second);
      result = std::unexpected(r.error());
      break;
    }
    log_deferred(shared, *log(), "Desktop sync folder refresh: ", r.error());
  }
  // One write for the whole pass, and none when nothing changed.
  if (result && shared.is_active())
    if (auto saved = save_if_changed(shared, changed); !saved) log_deferred(shared, *log(), "Desktop sync catalogue: ", saved.error());
  // What the pass built (listings, their copies, the catalogue's text) goes back to the system.
  if (changed) (void)::malloc_trim(0);
  return result;
}

}  // namespace quorvane::desktop_sync
