/*
 * Takes the move or rename of an item to the service and then into the local catalogue.
 * write_back_metadata() claims the item in the shared map of pending moves, checks the move,
 * records the request on disk, posts it and replaces the claim with the answer. apply_local_move()
 * later puts that answer into the catalogue and drops the entry with its record;
 * retry_pending_moves() finishes or drops entries that have waited too long. Entries not yet
 * answered are claims or undecided renames, which both of these pass over. Where both locks are
 * held, the moves lock is taken before the folders lock.
 */
#include "desktop_sync/provider/writing/moves.hpp"

#include "common/atomic_file.hpp"
#include "common/text/hex.hpp"
#include "common/log.hpp"
#include "common/seams.hpp"
#include "common/strict_json.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "desktop_sync/client/api.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/io.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "desktop_sync/provider/writing/side_files.hpp"

#include <unistd.h>

#include <cerrno>

namespace quorvane::desktop_sync {
namespace {

using common::Json;

auto log() { return common::logger("quorvane::desktop_sync::sync_root::metadata_moves"); }

using Clock = std::chrono::steady_clock;

DesktopSyncError invalid() { return DesktopSyncError::invalid_data(); }

}  // namespace

// Without a port the result is nullopt, which equals no file id, so callers that compare it treat
// the file as not there.
std::optional<std::uint64_t> file_index(SyncRootShared& shared, const std::filesystem::path& path) {
  if (!shared.has_port()) return std::nullopt;
  return shared.root().file_id(path);
}

bool may_be_backup_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto a = normalize_local_path(from), b = normalize_local_path(to);
  // Only a rename within one folder goes on to the test of the names: /s/a.txt to /s/a.txt.orig
  // does, /s/a.txt to /t/a.txt does not.
  if (!a.has_parent_path() || a.parent_path() != b.parent_path()) return false;
  const std::string name = a.filename().string(), new_name = b.filename().string();
  return common::utf8_valid(name) && common::utf8_valid(new_name) && may_be_backup_name(name, new_name);
}

void hold_undecided_rename(SyncRootShared& shared, const std::string& id, const std::filesystem::path& target,
                           std::uint64_t file_id) {
  // Holds are keyed by item id, so a file without one cannot be held.
  if (id.empty() || id == "root") return;
  auto moves = lock_moves(shared);
  if (!moves) return;
  PendingMove hold;
  // Unanswered, the entry is passed over by apply_local_move() and retry_pending_moves(), yet it
  // occupies the item's key, so that claim_item() fails until the hold is released. An entry
  // already there is left as it is.
  hold.answered = false;
  hold.undecided = true;
  hold.target = target;
  hold.file_id = file_id;
  (*moves)->try_emplace(id, std::move(hold));
}

void release_undecided_rename(SyncRootShared& shared, const std::string& id) {
  auto moves = lock_moves(shared);
  if (!moves) return;
  // Only a hold is taken away; a claim or an answered move under the same id stays.
  if (auto it = (*moves)->find(id); it != (*moves)->end() && it->second.undecided) (*moves)->erase(it);
}

bool is_undecided_rename(SyncRootShared& shared, std::uint64_t file_id) {
  auto moves = lock_moves(shared);
  if (!moves) return false;
  // The map is keyed by item id, so finding a file id means going through the entries.
  for (const auto& [id, move] : **moves)
    if (move.undecided && move.file_id == file_id) return true;
  return false;
}

// Gives the same text for the same change, as its hash names the record on disk. A move that keeps
// the name reads ["i1","v3","f2",null,"a.txt"]. The operation id is left out on purpose: with it,
// a repeated change would never find its earlier record.
std::expected<std::string, DesktopSyncError> metadata_change_json(const MetadataRequest& request) {
  // Strict, so that bad UTF-8 throws and becomes an error below. Replacing the bytes could give
  // two different names the same text, and so the same record.
  auto text = [](const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::strict); };
  try {
    std::string out = common::concat("[", text(request.item), ",", text(request.base_metadata), ",", text(request.parent), ",");
    // An unchanged name is a bare null, which differs from a file really called "null", written in
    // quotes.
    out += request.name ? text(*request.name) : std::string("null");
    out += common::concat(",", text(request.display_name), "]");
    return out;
  } catch (const Json::exception&) {
    return std::unexpected(invalid());
  }
}

std::optional<common::Uuid> parse_metadata_record(std::string_view text) {
  common::JsonLimits limits;
  limits.max_bytes = 4096;
  limits.max_depth = 1;
  auto tree = common::parse_json(text, limits);
  // The whole record is one JSON string holding the operation id; any other form gives nullopt.
  if (!tree || !tree->is_string()) return std::nullopt;
  auto uuid = common::parse_uuid(tree->get<std::string>());
  if (!uuid) return std::nullopt;
  return *uuid;
}

namespace {

// The item is claimed by an unanswered entry while its request is out, so that the test
// for a move already pending and the record of this one stay one step for every other
// write-back, and whatever waits for pending moves waits for this one too, without the
// lock held across the request.
std::expected<void, DesktopSyncError> claim_item(SyncRootShared& shared, const std::string& id) {
  auto moves = lock_moves(shared);
  if (!moves) return std::unexpected(moves.error());
  PendingMove unanswered;
  unanswered.answered = false;
  // Insertion fails on an entry of whatever kind: another request's claim, an undecided rename or
  // an answered move not yet applied.
  if (!(*moves)->try_emplace(id, std::move(unanswered)).second) return std::unexpected(invalid());
  return {};
}

// Gives the claim back unless the move was recorded.
struct Claim {
  SyncRootShared& shared;
  // A copy of its own, because write_back_metadata() moves its id into the map before this is
  // destroyed.
  const std::string id;
  bool recorded = false;
  ~Claim() {
    if (recorded) return;
    // Takes the moves lock itself, so that lock must be free by now. In write_back_metadata() it
    // is declared after the claim and therefore released before it.
    if (auto moves = lock_moves(shared)) (*moves)->erase(id);
  }
};

// The item as the catalogue has it and the folder it moves into, checked against the move.
std::expected<void, DesktopSyncError> find_move_target(SyncRootShared& shared, const std::string& id,
                                                       const std::filesystem::path& source,
                                                       const std::filesystem::path& normal_target, Item& item,
                                                       std::string& target_folder) {
  // The lock lasts only for this function. The item and the folder id are copied out, so the
  // caller can post its request without holding it.
  auto folders = lock_folders(shared);
  if (!folders) return std::unexpected(folders.error());
  const FolderMap& map = **folders;
  if (map.empty()) return std::unexpected(invalid());
  const Item* found = find_item(map, id);
  if (!found) return std::unexpected(invalid());
  auto parent = map.find(found->parent);
  // The catalogue must place the item where the move starts.
  if (parent == map.end() || !same_local_path(parent->second.path / found->name, source))
    return std::unexpected(invalid());
  // The caller reads this version without a further test and sends it as the base of the change.
  if (!found->metadata_version) return std::unexpected(invalid());
  if (!normal_target.has_relative_path() || !normal_target.has_parent_path()) return std::unexpected(invalid());
  // The target's folder must already be in the catalogue, since the request names it by id and not
  // by path.
  auto folder_id = find_folder_id_by_path(map, normal_target.parent_path());
  if (!folder_id) return std::unexpected(invalid());
  // The root itself is no item: nothing moves there.
  const Item* folder_item = find_item(map, *folder_id);
  if (!folder_item) return std::unexpected(invalid());
  // Items move only among the folders of their own case.
  if (!folder_item->case_id || !found->case_id || *folder_item->case_id != *found->case_id)
    return std::unexpected(invalid());
  // The results are written only after the last check, so a refused move leaves the caller's
  // values untouched.
  item = *found;
  target_folder = *folder_id;
  return {};
}

// The record of the request in the session's metadata folder: one written before for the
// same change gives its operation id to the request, otherwise the request's is written.
std::expected<std::filesystem::path, DesktopSyncError> record_metadata_request(SyncRootShared& shared,
                                                                               MetadataRequest& request) {
  const auto session_dir = shared.catalogue_path().parent_path();
  if (session_dir.empty()) return std::unexpected(invalid());
  const auto folder = session_dir / "metadata";
  if (auto made = common::create_private_dirs(folder); !made)
    return std::unexpected(DesktopSyncError::local_os(made.error()));
  auto key = metadata_change_json(request);
  if (!key) return std::unexpected(key.error());
  // The same change gives the same file name, so a repeat after a crash or a lost answer finds the
  // record of the first attempt.
  const auto record = folder / common::sha256_hex(*key);
  if (auto text = common::read_file(record); text) {
    auto operation = parse_metadata_record(*text);
    // A record that does not decode stops the move: its operation id is lost, and sending the
    // change under a new one could make it a second operation.
    if (!operation) return std::unexpected(invalid());
    request.operation = *operation;
  } else if (text.error() == ENOENT) {
    // Must be on disk before the request goes out. Otherwise a crash in between would leave no
    // trace of the id it was sent under.
    if (auto w = replace_file(record, "\"" + request.operation.to_string() + "\"", true); !w)
      return std::unexpected(w.error());
    common::durable_step("metadata record written");
  } else {
    return std::unexpected(DesktopSyncError::local_os(text.error()));
  }
  return record;
}

}  // namespace

std::expected<void, DesktopSyncError> write_back_metadata(SyncRootShared& shared, std::string id,
                                                          std::filesystem::path source, std::filesystem::path target,
                                                          std::uint64_t file_id, bool already_moved) {
  if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
  if (auto claimed = claim_item(shared, id); !claimed) return claimed;
  // Created only after claim_item() succeeded; any earlier, its destructor would erase the entry
  // of whoever holds the item. From here on, every failing return gives the claim back.
  Claim claim{shared, id};

  Item item;
  std::string target_folder;
  const auto normal_target = normalize_local_path(target);
  if (auto found = find_move_target(shared, id, source, normal_target, item, target_folder); !found) return found;

  const std::string name = normal_target.filename().string();
  if (name.empty() || !common::utf8_valid(name)) return std::unexpected(invalid());
  // When the move is already made, or both paths are the same, the file itself stands at the
  // target and must not count as an obstacle.
  if (!already_moved && !same_local_path(source, target)) {
    auto there = shared.root().stat_if_present(target);
    // A failed look is an error of its own, not taken to mean that the place is free.
    if (!there) return std::unexpected(there.error());
    if (*there) return std::unexpected(invalid());
  }

  MetadataRequest request;
  request.operation = common::Uuid::random_v4();
  request.item = id;
  request.base_metadata = *item.metadata_version;
  request.parent = target_folder;
  // Moving /r/A/x.txt to /r/B/x.txt leaves the name unset; moving it to /r/B/y.txt sends "y.txt".
  // The display name is sent in both cases.
  if (name != item.name) request.name = name;
  request.display_name = name;

  // May replace the random operation id set above with the one from an earlier attempt.
  auto record = record_metadata_request(shared, request);
  if (!record) return std::unexpected(record.error());

  auto answer = post_metadata(shared.client(), shared.credential(), request);
  // The record stays on disk, so a later attempt at the same change uses the same operation id.
  if (!answer) return std::unexpected(answer.error());
  // Tested again because the session may have ended while the request was out.
  if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
  // An answer for another item, folder or name is refused, so what apply_local_move() puts into
  // the catalogue is what was asked for.
  if (answer->id != id || answer->parent != target_folder || answer->name != name) return std::unexpected(invalid());
  auto moves = lock_moves(shared);
  if (!moves) return std::unexpected(moves.error());
  (*moves)->insert_or_assign(std::move(id), PendingMove{std::move(source), std::move(target), item.parent,
                                                        std::move(*answer), *record, std::chrono::steady_clock::now(),
                                                        file_id});
  // Set only once the answered entry has taken the claim's place, as the destructor would
  // otherwise erase it.
  claim.recorded = true;
  return {};
}

std::expected<void, DesktopSyncError> apply_local_move(SyncRootShared& shared, std::string_view id,
                                                       const std::filesystem::path& path, std::uint64_t file_id) {
  ProviderRoot root = shared.root();
  std::string key;
  PendingMove move;
  {
    auto moves = lock_moves(shared);
    if (!moves) return std::unexpected(moves.error());
    auto& map = **moves;
    auto it = map.end();
    if (!id.empty()) {
      it = map.find(std::string(id));
    } else {
      // Without an id, the entry is found by file id and target together.
      for (auto m = map.begin(); m != map.end(); ++m)
        if (m->second.answered && m->second.file_id == file_id && same_local_path(m->second.target, path)) {
          it = m;
          break;
        }
    }
    // Nothing to apply is a success: no such move, one still waiting for its answer, or a path
    // other than its target.
    if (it == map.end() || !it->second.answered || !same_local_path(path, it->second.target)) return {};
    key = it->first;
    // Copied, as the values are still needed after the locks are released.
    move = it->second;

    auto folders = lock_folders(shared);
    if (!folders) return std::unexpected(folders.error());
    if ((*folders)->empty()) return std::unexpected(invalid());
    // Worked on a copy: a failure leaves the live map and catalogue.json as they were.
    FolderMap work = **folders;
    auto old_folder = work.find(move.previous_parent);
    if (old_folder == work.end() || !old_folder->second.listing) return std::unexpected(invalid());
    // `work` is a copy: its listings are cloned before they change, the live map's stay.
    auto entry = old_folder->second.listing->items.find(key);
    if (entry == old_folder->second.listing->items.end()) return std::unexpected(invalid());
    // Copied before the entry is erased; it still gives the old path and the item to remove at the
    // source.
    const Item before = entry->second;
    old_folder->second.listing.erase(key);
    old_folder->second.listing.set_checkpoint({});
    const auto old_path = old_folder->second.path / before.name;

    // Only the parent, name and metadata version come from the answer; the item's other fields
    // carry over.
    Item after = before;
    after.parent = move.result.parent;
    after.name = move.result.name;
    after.metadata_version = move.result.metadata_version;
    auto new_folder = work.find(move.result.parent);
    if (new_folder == work.end()) return std::unexpected(invalid());
    // A folder not yet listed gets an empty listing to hold the item.
    if (!new_folder->second.listing) new_folder->second.listing = Listing{};
    new_folder->second.listing.put(key, after);
    new_folder->second.listing.set_checkpoint({});

    // Also done on the copy and before the save, so the file and the live map get the same paths.
    rebase_folder_paths(work, old_path, move.target);

    if (!same_local_path(move.source, move.target) && root.stat(move.source)) {
      if (root.stat(move.target)) {
        // Both there: the copy left at the source goes, unless it holds an unpreserved edit.
        if (auto r = remove_placeholder(shared, move.source, before); !r) return std::unexpected(r.error());
      } else if (file_index(shared, move.source) == move.file_id) {
        // The file id shows that the source still holds the moved file; another file that has
        // since taken that path stays where it is.
        if (auto m = root.move(move.source, move.target); !m) return m;
      }
    }
    // The order matters: the catalogue on disk, the live map, the record file, and last the
    // pending entry. An error up to here returns with the entry still in place, so
    // retry_pending_moves() can try again.
    if (auto saved = save_catalogue(shared, work); !saved) return std::unexpected(saved.error());
    common::durable_step("catalogue saved");
    **folders = std::move(work);
  }

  (void)::unlink(move.record_path.c_str());
  // The folder it left lists its children afresh when next looked into.
  if (!same_local_path(move.source, move.target) && move.source.has_parent_path())
    (void)enable_population(shared, move.source.parent_path());

  // The lock was released after the catalogue step and is taken again only now. Until this erase
  // the entry keeps other write-backs from claiming the item.
  auto moves = lock_moves(shared);
  if (!moves) return std::unexpected(moves.error());
  (*moves)->erase(key);
  return {};
}

std::vector<DueMove> collect_due_moves(const std::map<std::string, PendingMove>& moves,
                                       std::chrono::steady_clock::time_point now, std::chrono::nanoseconds age) {
  // Copies what the caller needs, so it can release the lock before acting. An entry must be older
  // than the age: with 10 s, one of exactly 10 s is not yet due.
  std::vector<DueMove> due;
  for (const auto& [id, move] : moves)
    if (move.answered && now - move.created > age) due.push_back(DueMove{id, move.source, move.target, move.file_id, move.created});
  return due;
}

std::expected<void, DesktopSyncError> retry_pending_moves(SyncRootShared& shared) {
  std::vector<DueMove> due;
  {
    // Held only while collecting, because apply_local_move() takes the same lock itself.
    auto moves = lock_moves(shared);
    if (!moves) return std::unexpected(moves.error());
    due = collect_due_moves(**moves, std::chrono::steady_clock::now(), shared.environment().write_timings.move_due);
  }
  ProviderRoot root = shared.root();
  for (const auto& move : due) {
    // Allowed but never carried out: the program moves the entry itself, never over another.
    if (!same_local_path(move.source, move.target) && !root.stat(move.target, true)) {
      // Moved only if the source still holds the same file, not a newer one under its name.
      if (file_index(shared, move.source) == move.file_id)
        if (auto m = root.move(move.source, move.target); !m) return m;
    }
    // Reached by the move just above or by one made earlier; either way only the catalogue step is
    // left.
    if (file_index(shared, move.target) == move.file_id) {
      // The first error ends the whole pass; the moves after it wait for the next call.
      if (auto r = apply_local_move(shared, move.id, move.target, move.file_id); !r) return r;
      continue;
    }
    // The target is held by another entry: it may be let go (a program's temporary file)...
    const bool stuck = Clock::now() - move.created > shared.environment().write_timings.move_due * kStuckMoveDues;
    // Still at its source and not yet stuck, the move stays pending for a later call. If the due
    // time were 10 s and the factor 6, it would count as stuck after 60 s.
    if (file_index(shared, move.source) == move.file_id && !stuck) continue;
    // ...but a move left pending would hold reconciliation and write-back for good. In
    // neither place (deleted, or moved out of the root), or held up that long: the service
    // has the change; the next reconciliation brings the item from there.
    std::filesystem::path record;
    {
      auto moves = lock_moves(shared);
      if (!moves) return std::unexpected(moves.error());
      auto it = (*moves)->find(move.id);
      // The list was copied earlier, so the entry may be gone by now, or the id may belong to a
      // newer move. A different creation time shows the latter, which must stay.
      if (it == (*moves)->end() || it->second.created != move.created) continue;
      // Saved before the entry is erased, so the file can be removed after the lock is released.
      record = it->second.record_path;
      (*moves)->erase(it);
    }
    (void)::unlink(record.c_str());
    if (stuck && file_index(shared, move.source) == move.file_id)
      log()->warn("Desktop sync metadata move dropped: {} cannot take its new place, which another file holds", move.id);
    else
      log()->warn("Desktop sync metadata move dropped: {} is at neither its old nor its new place", move.id);
  }
  return {};
}

}  // namespace quorvane::desktop_sync
