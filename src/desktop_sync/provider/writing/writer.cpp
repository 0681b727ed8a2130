#include "desktop_sync/provider/writing/writer.hpp"

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/seams.hpp"
#include "common/text/utf8.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/io.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/writing/journal_renames.hpp"
#include "desktop_sync/provider/writing/local_files.hpp"
#include "desktop_sync/provider/writing/moves.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "desktop_sync/provider/writing/side_files.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <set>
#include <span>
#include <thread>
#include <vector>

namespace quorvane::desktop_sync {
namespace {

auto log() { return common::logger("quorvane::desktop_sync::sync_root::writes"); }

namespace ps = platform::placeholder_state;
using Clock = std::chrono::steady_clock;
// Entries a scan looks at beyond which it gives back what it freed (see process_local_writes).
constexpr std::size_t kTrimAfterScanned = 4096;

void log_deferred(SyncRootShared& shared, std::string_view what, const DesktopSyncError& error) {
  desktop_sync::log_deferred(shared, *log(), what, error);
}

bool retryable_move_error(const DesktopSyncError& e) {
  if (e.kind() == DesktopSyncError::Kind::Unreachable) return true;
  return e.kind() == DesktopSyncError::Kind::ServiceStatus && (e.status() == 429 || (e.status() >= 500 && e.status() <= 599));
}

}  // namespace

namespace {

using JournalIndex = std::map<std::filesystem::path, std::pair<std::filesystem::path, Job>>;

// The error of one entry, and whether it ends the whole pass.
struct EntryFailure {
  DesktopSyncError error;
  bool ends_pass = false;
};
using EntryResult = std::expected<void, EntryFailure>;
std::unexpected<EntryFailure> entry_error(DesktopSyncError e) { return std::unexpected(EntryFailure{std::move(e), false}); }

std::optional<common::Uuid> uuid_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto u = common::parse_uuid(*text);
  if (!u) return std::nullopt;
  return *u;
}

struct ScanContext {
  WriterState& state;
  SyncRootShared& shared;
  const std::filesystem::path& root;
  WritePass& pass;
  const JournalIndex& index;
  const RenameCandidates& renames;
  std::set<std::filesystem::path>& seen;  // the scanned paths that have a settle time
  // The last entry ended in a state that only another program's change (a notice) can
  // move: an in-sync placeholder, a placeholder folder, a link or the like.
  bool entry_stable = false;
  // The revision the last entry's placeholder holds: the one its local bytes came from.
  std::optional<std::string> shown_revision;
  // Records written by this scan, sent once the journal folder is flushed for all of them.
  std::vector<JournaledRecord> journaled;
};

// Moves a blocked record aside once its file was changed again: the new state of the file
// starts afresh, the refused edit stays a recovery.
EntryResult set_blocked_aside(ScanContext& c, const std::filesystem::path& record) {
  auto lock = lock_journal(c.shared);
  if (!lock) return std::unexpected(EntryFailure{lock.error(), true});
  auto text = common::read_file(record);
  if (!text) return {};
  auto job = parse_job(*text);
  if (!job || !job->blocked) return {};
  auto aside = record;
  aside.replace_extension("recovery");
  if (::rename(record.c_str(), aside.c_str()) != 0) return entry_error(DesktopSyncError::local_os(errno));
  (void)common::sync_folder(record.parent_path());
  return {};
}

// The file's bytes copied into a new temporary file of the journal folder and flushed;
// none (nothing left behind) when the file changed before or while it was copied.
std::expected<std::optional<std::filesystem::path>, DesktopSyncError> copy_if_still(ScanContext& c,
                                                                                  const std::filesystem::path& path,
                                                                                  const Stamp& stamp) {
  ProviderRoot root = c.shared.root();
  auto file = root.open(path, platform::OpenMode::Read);
  if (!file) return std::unexpected(file.error());
  auto before = file->info();
  if (!before) return std::unexpected(before.error());
  if (stamp_of(*before) != stamp) return std::nullopt;

  auto temp = common::create_temp_file(c.state.journal_dir);
  if (!temp) {
    if (temp.error() == EEXIST)
      return std::unexpected(DesktopSyncError::local_message(std::string(common::kTooManyTemporaryFiles)));
    return std::unexpected(DesktopSyncError::local_os(temp.error()));
  }
  auto& [fd, tmp] = *temp;
  auto undo = [&](std::optional<DesktopSyncError> e) -> std::expected<std::optional<std::filesystem::path>, DesktopSyncError> {
    fd.reset();
    ::unlink(tmp.c_str());
    if (e) return std::unexpected(std::move(*e));
    return std::nullopt;
  };
  std::vector<char> buffer(65536);
  std::uint64_t copied = 0;
  for (;;) {
    auto n = file->read(std::span(buffer));
    if (!n) return undo(n.error());
    if (*n == 0) break;
    if (auto w = common::write_all(fd.get(), std::string_view(buffer.data(), *n)); !w) return undo(DesktopSyncError::local_os(w.error()));
    copied += *n;
  }
  if (::fsync(fd.get()) != 0) return undo(DesktopSyncError::local_os(errno));
  // Changed while it was copied: the copy may be torn.
  auto after = file->info();
  if (!after) return undo(after.error());
  if (stamp_of(*after) != stamp || copied != stamp.size) return undo(std::nullopt);
  return tmp;
}

// Copies the file's bytes beside a new record and runs it. Skips (success) when the file
// changes before or while it is copied: a later pass takes it once it is still.
EntryResult journal_file(ScanContext& c, const std::filesystem::path& path, Job job,
                         const std::pair<std::filesystem::path, Job>* superseded) {
  const auto record = c.state.journal_dir / (job.operation.to_string() + ".json");
  auto copy = copy_if_still(c, path, job.stamp);
  if (!copy) return entry_error(copy.error());
  if (!*copy) return {};
  const auto& tmp = **copy;
  if (auto w = write_job(record, job, false); !w) {
    ::unlink(tmp.c_str());
    return entry_error(w.error());
  }
  if (::rename(tmp.c_str(), content_copy_path(record).c_str()) != 0) {
    const int e = errno;
    ::unlink(record.c_str());
    ::unlink(tmp.c_str());
    return entry_error(DesktopSyncError::local_os(e));
  }
  c.journaled.push_back({record, std::move(job), superseded ? std::optional(*superseded) : std::nullopt});
  return {};
}

// The journal folder flushed, so that the records written since are on disk for good.
std::expected<void, DesktopSyncError> flush_journal_folder(const WriterState& state) {
  if (common::injected_failure("journal folder flush")) return std::unexpected(DesktopSyncError::local_os(EIO));
  if (auto s = common::sync_folder(state.journal_dir); !s) return std::unexpected(DesktopSyncError::local_os(s.error()));
  common::durable_step("journal folder flushed");
  return {};
}

// The confirmed writes that the flushed records carry on from are done with: their records
// go (only now: the new ones are whole on disk). True when one went.
bool remove_superseded(WriterState& state, SyncRootShared& shared, const std::vector<JournaledRecord>& journaled) {
  bool superseded = false;
  for (const auto& j : journaled) {
    if (j.superseded && ::unlink(j.superseded->first.c_str()) == 0) {
      (void)::unlink(content_copy_path(j.superseded->first).c_str());
      state.retries.erase(j.superseded->second.operation.to_string());
      shared.confirmed().forget(j.superseded->second.operation);
      superseded = true;
    }
  }
  return superseded;
}

void tell_cut_off(const JournaledRecord& j) {
  log()->warn("Desktop sync file was being written when the program last ended, kept as a recovery: {}",
              j.job.path.filename().string());
}

// The records this scan wrote, on disk with one flush of the journal folder, then sent. A
// flush that fails keeps them owed (WriterState::unflushed): nothing is sent before it.
std::expected<void, DesktopSyncError> send_journaled(ScanContext& c) {
  if (c.journaled.empty()) return {};
  if (auto flushed = flush_journal_folder(c.state); !flushed) {
    std::ranges::move(c.journaled, std::back_inserter(c.state.unflushed));
    c.journaled.clear();
    return flushed;
  }
  if (remove_superseded(c.state, c.shared, c.journaled)) (void)common::sync_folder(c.state.journal_dir);
  for (auto& j : c.journaled) {
    if (!j.job.blocked) c.pass.offer(j.record, j.job);
    else tell_cut_off(j);
  }
  c.journaled.clear();
  return {};
}

// What an earlier pass wrote and could not flush: flushed now, before anything is sent. The
// records are then offered from the journal like any other.
std::expected<void, DesktopSyncError> flush_owed(WriterState& state, SyncRootShared& shared) {
  if (state.unflushed.empty()) return {};
  if (auto flushed = flush_journal_folder(state); !flushed) return flushed;
  auto owed = std::exchange(state.unflushed, {});
  if (remove_superseded(state, shared, owed)) (void)common::sync_folder(state.journal_dir);
  for (const auto& j : owed)
    if (j.job.blocked) tell_cut_off(j);
  return {};
}

// An answer that ends the look at an entry early, or none to go on with it.
using EarlyEnd = std::optional<EntryResult>;

// The journal's record of the path, if any. A write the service confirmed whose placeholder
// waits (a program keeps the file open, and turning it back into a placeholder needs it to
// itself): a later edit is sent on top of it at once rather than held up until the file is
// closed.
EarlyEnd look_at_record(ScanContext& c, ProviderRoot& root, const std::filesystem::path& path,
                        const std::pair<std::filesystem::path, Job>*& superseded,
                        std::optional<WriteResult>& confirmed) {
  if (auto rec = c.index.find(path); rec != c.index.end()) {
    const auto& [record, job] = rec->second;
    if (!job.blocked) {
      confirmed = job.committed ? job.committed : c.shared.confirmed().find(job.operation);
      if (!confirmed || job.directory) return EntryResult{};  // a write-back is under way
      // Done since the index was made: the entry is looked at afresh below.
      if (exists_regular(record)) superseded = &rec->second;
    } else {
      auto info = root.stat(path);
      if (!info || stamp_of(*info) == job.stamp) return EntryResult{};  // nothing changed since the refusal
      return set_blocked_aside(c, record);
    }
  }
  return std::nullopt;
}

// The item this entry stands for: a placeholder by its identity, a plain entry by its
// exact name (names differing only in letter case are different files here).
EarlyEnd find_listed_match(ScanContext& c, ProviderRoot& root, const SyncFolder& folder, const std::string& name,
                           const std::filesystem::path& path, const platform::EntryInfo& info, const Item*& match) {
  const std::uint32_t state = info.state;
  const bool directory = info.kind == platform::EntryKind::Directory;
  const bool placeholder = state & ps::kPlaceholder;
  if (placeholder) {
    // Only a file whose content is all here and differs from the service's can carry an edit.
    const bool fully_present = !(state & (ps::kPartial | ps::kPartiallyOnDisk));
    // (Content that a reader brings down changes no notice-free state here: an in-sync
    // file stays in sync, and a file not in sync that is not all here stays unstable.)
    c.entry_stable = (state & ps::kInSync) || directory;
    if ((state & ps::kInSync) || directory || !fully_present) return EntryResult{};
    auto opened = root.open(path, platform::OpenMode::Attributes);
    if (!opened) return entry_error(opened.error());
    auto own = opened->placeholder_info();
    if (!own) return entry_error(own.error());
    auto shown = split_identity(own->identity);
    const auto& node = shown.node_id;
    if (!node.empty() && node != "root") match = listed_item(*folder.listing, node);
    c.shown_revision = std::move(shown.revision);
    if (!match) return EntryResult{};
  } else {
    if (!directory && info.kind != platform::EntryKind::File) {  // links and the like
      c.entry_stable = true;
      return EntryResult{};
    }
    for (const auto& [id, item] : folder.listing->items)
      if (item.name == name) {
        match = &item;
        break;
      }
  }
  return std::nullopt;
}

// An entry that is neither listed nor an edit on top of a confirmed write: a new one, unless
// it is a side file, a pending move may account for it, or the service has listed it since.
EarlyEnd wait_for_unlisted(ScanContext& c, const std::string& folder_id, const std::string& name) {
  // Editors' and tools' side files are no documents of the user's.
  if (is_side_file_name(name)) return EntryResult{};
  auto moves = try_lock_moves(c.shared);
  if (!moves) return EntryResult{};
  if (!(*moves)->empty()) return EntryResult{};
  auto folders = lock_folders(c.shared);
  if (!folders) return entry_error(folders.error());
  auto live = (*folders)->find(folder_id);
  // Meanwhile come from the service: reconciliation places it. (Exact names: one that
  // differs only in letter case is another file here.)
  if (live != (*folders)->end() && live->second.listing)
    for (const auto& [id, item] : live->second.listing->items)
      if (item.name == name) return EntryResult{};
  return std::nullopt;
}

// The entry's settle time, begun afresh at each change of its stamp: until it has passed,
// the entry waits for a later pass.
EarlyEnd wait_until_settled(ScanContext& c, ProviderRoot& root, const std::filesystem::path& path, const Stamp& stamp,
                            bool directory, bool existing, bool& cut_off) {
  const auto now = Clock::now();
  auto [settle, fresh] = c.state.settling.try_emplace(path, SettleEntry{stamp, now});
  if (fresh) c.seen.insert(path);
  if (!fresh && settle->second.stamp != stamp) settle->second = SettleEntry{stamp, now};
  if (!directory) {
    // A new file is settled once the last program that had it open to write has closed it,
    // and only a settle time after that: what a program still writes (a temporary file it
    // fills slowly, then renames over a document) is never sent as it stands. A document
    // that changed and then stood still is a save, open or not: an office suite holds its
    // document open for writing from load to close. While the program ends waiting for
    // the writers, nothing still open is sent: its writer may only have paused.
    auto activity = root.write_activity(path);
    if (!activity) return entry_error(activity.error());
    if (*activity) {
      cut_off = (*activity)->cut_off;
      if ((*activity)->writers > 0 && (!existing || (*activity)->releasing)) {
        settle->second.since = now;
        return EntryResult{};
      }
      if ((*activity)->last_closed && settle->second.since < *(*activity)->last_closed)
        settle->second.since = *(*activity)->last_closed;
    }
  }
  if (!directory && now - settle->second.since < c.shared.environment().write_timings.settle) return EntryResult{};
  return std::nullopt;
}

// What the job writes: on top of the confirmed write, over the listed item, or a new one.
EarlyEnd set_job_target(ScanContext& c, Job& job, const std::string& folder_id, const std::string& name,
                        const Item* match, const std::pair<std::filesystem::path, Job>* superseded,
                        const std::optional<WriteResult>& confirmed, bool directory) {
  if (superseded) {
    // The document as the confirmed write left it: its id and the revision it made.
    if (directory) return EntryResult{};
    const WriteResult& done = *confirmed;
    job.target = WriteTarget::replace(done.document_id.to_string(), done.version_id.to_string());
    job.case_id = superseded->second.case_id;
  } else if (match) {
    if (directory || !match->revision) return EntryResult{};
    const auto document = document_id_of(match->id);
    if (!document) return entry_error(DesktopSyncError::invalid_data());
    // Sent against the revision the local bytes came from: when the service has another
    // one by now, it refuses the write rather than taking the edit over a colleague's.
    job.target = WriteTarget::replace(std::string(*document), c.shown_revision.value_or(*match->revision));
    job.case_id = uuid_of(match->case_id);
  } else {
    job.target = WriteTarget::create(folder_id, name);
    auto folders = lock_folders(c.shared);
    if (!folders) return entry_error(folders.error());
    if (const Item* own = find_item(**folders, folder_id)) job.case_id = uuid_of(own->case_id);
  }
  return std::nullopt;
}

EntryResult scan_entry(ScanContext& c, const std::string& folder_id, const SyncFolder& folder, const std::string& name) {
  ProviderRoot root = c.shared.root();
  const auto path = folder.path / name;
  // Only a path with a settle time is asked about after the scan: a folder of 50,000
  // documents would otherwise hold a copy of each path for the whole scan.
  if (c.state.settling.contains(path)) c.seen.insert(path);
  c.entry_stable = false;
  c.shown_revision.reset();
  if (c.renames.contains(path)) return {};  // the new name of a rename still to be written back

  const std::pair<std::filesystem::path, Job>* superseded = nullptr;
  std::optional<WriteResult> confirmed;
  if (auto end = look_at_record(c, root, path, superseded, confirmed)) return std::move(*end);

  auto info = root.stat(path);
  if (!info) return entry_error(info.error());
  // A backup a program made by renaming a document away: the user's, kept here.
  if (c.shared.local_files().contains(path, info->file_id)) {
    c.entry_stable = true;
    return {};
  }
  const bool directory = info->kind == platform::EntryKind::Directory;
  const Item* match = nullptr;
  if (auto end = find_listed_match(c, root, folder, name, path, *info, match)) return std::move(*end);
  if (name.empty() || !common::utf8_valid(name)) return entry_error(DesktopSyncError::invalid_data());
  if (!match && !superseded)
    if (auto end = wait_for_unlisted(c, folder_id, name)) return std::move(*end);

  const Stamp stamp = stamp_of(*info);
  if (superseded && stamp == superseded->second.stamp) return {};  // still the content that was sent
  bool cut_off = false;
  if (auto end = wait_until_settled(c, root, path, stamp, directory, match || superseded, cut_off)) return std::move(*end);
  // A program was writing it when the last run ended: what it holds may be torn. It is
  // kept here as a refused write (a recovery), never sent, until a program writes it anew.
  if (cut_off) {
    // An empty one holds nothing of the user's to recover: it stays a local file.
    if (directory || stamp.size == 0) return {};
    superseded = nullptr;
  }

  Job job;
  job.operation = common::Uuid::random_v4();
  job.path = path;
  job.parent = folder_id;
  job.stamp = stamp;
  job.directory = directory;
  job.blocked = cut_off;
  if (auto end = set_job_target(c, job, folder_id, name, match, superseded, confirmed, directory)) return std::move(*end);
  if (!directory) return journal_file(c, path, std::move(job), superseded);
  const auto record = c.state.journal_dir / (job.operation.to_string() + ".json");
  if (auto w = write_job(record, job, false); !w) return entry_error(w.error());
  c.journaled.push_back({record, std::move(job), std::nullopt});
  return {};
}

// A. The journal: every record whose content copy is there, the later of two for one path.
std::expected<JournalIndex, DesktopSyncError> index_journal(WriterState& state, SyncRootShared& shared) {
  auto records = scan_journal(state.journal_dir);
  if (!records) return std::unexpected(records.error());
  JournalIndex index;
  for (auto& [record, job] : *records) {
    if (file_extension(record) == "recovery") continue;
    if (!job.directory && !exists_regular(content_copy_path(record))) continue;
    auto moved = relocate_job(job, shared);
    if (!moved) return std::unexpected(moved.error());
    if (*moved && !job.blocked)
      if (auto w = write_job(record, job); !w) return std::unexpected(w.error());
    index.insert_or_assign(job.path, std::pair{record, job});
  }
  return index;
}

// What a cycle scans: the folders of the snapshot, each whole, or only the entries named
// for it here (by folder id).
using ScanNames = std::map<std::string, std::set<std::string>>;

// Which folders need a scan, and of which entries. Where the root tells every change other
// programs make (Notices::complete: on Linux they all pass through the mount, and the store
// that holds the files is out of their sight), what an entry's look finds can change
// between two passes only
//  - by another program: a notice names the entry;
//  - by the program's own work: a write-back runs for it (a journal record names it), or
//    its folder's place changed (the folder moved: another path);
//  - with time or other state: a change that has not stood still for two seconds, or that
//    waits for a pending move, a rename, a record or a listing (its folder's last scan left
//    it unsettled).
// So a folder scanned before is looked at again only for those entries (none: it is passed
// over), and a save in a folder of thousands costs the entries it touched. A folder never
// scanned, moved, or named by a notice without its entries is scanned whole. Without the
// guarantee (no notices, some lost, the fake backend whose folder tests write into
// directly) every folder is scanned whole.
std::expected<void, DesktopSyncError> pick_folders(WriterState& state, SyncRootShared& shared, const Notices& notices,
                                                   const JournalIndex& index, FolderMap& snapshot, ScanNames& only,
                                                   std::vector<std::filesystem::path>& passed_over) {
  const bool pick = notices.complete;
  const auto& dirty_folders = notices.dirty_folders;
  std::set<std::filesystem::path> dirty;
  // By folder (normal form): the names notices or records give.
  std::map<std::filesystem::path, std::set<std::string>> named_entries;
  if (pick) {
    for (const auto& d : dirty_folders) dirty.insert(normalize_local_path(d));
    auto name_entry = [&](const std::filesystem::path& path) {
      if (path.has_parent_path() && path.has_filename())
        named_entries[normalize_local_path(path.parent_path())].insert(path.filename().string());
    };
    for (const auto& e : notices.dirty_entries) name_entry(e);
    for (const auto& [path, entry] : index) name_entry(path);
  }
  // A cycle with nothing to do costs a comparison of ids and of paths per folder: a path is
  // made normal only when some folder was named, and kept only for the settle times.
  const bool named = !dirty.empty() || !named_entries.empty();
  const bool settling = !state.settling.empty();
  auto folders = lock_folders(shared);
  if (!folders) return std::unexpected(folders.error());
  // Both maps are in id order: a scanned folder no longer in the map goes as the walk passes it.
  auto q = state.scanned.begin();
  for (const auto& [id, folder] : **folders) {
    while (q != state.scanned.end() && q->first < id) q = state.scanned.erase(q);
    const bool was_scanned = q != state.scanned.end() && q->first == id;
    const auto last = was_scanned ? q++ : state.scanned.end();
    // A folder never listed matters only when it was looked into (see scan_folders).
    if (!folder.listing && dirty_folders.empty()) continue;
    if (pick && was_scanned && folder.listing && is_writable_kind(id) && last->second.path == folder.path.native()) {
      std::set<std::string> names = last->second.unsettled;
      bool whole = false;
      if (named) {
        const auto path = normalize_local_path(folder.path);
        auto entries = named_entries.find(path);
        if (entries != named_entries.end()) names.insert(entries->second.begin(), entries->second.end());
        else whole = dirty.contains(path);
      }
      if (!whole) {
        if (settling) passed_over.push_back(folder.path);
        if (names.empty()) continue;
        only.emplace(id, std::move(names));
      }
    }
    snapshot.emplace(id, folder);
  }
  state.scanned.erase(q, state.scanned.end());
  return {};
}

// Looks at one entry of a folder: whether it ended in a state only a notice can change, or
// the error that ends the pass. An entry that a scan of named entries finds gone is settled
// (its notice was its removal).
std::expected<bool, DesktopSyncError> scan_one(ScanContext& context, const std::string& id, const SyncFolder& folder,
                                               const std::string& name, bool named) {
  auto r = scan_entry(context, id, folder, name);
  if (r) return context.entry_stable;
  if (r.error().ends_pass) return std::unexpected(std::move(r.error().error));
  if (named) {
    auto there = context.shared.root().stat_if_present(folder.path / name);
    if (there && !*there) return true;
  }
  log_deferred(context.shared, "Desktop local write deferred: ", r.error().error);
  return false;
}

// Scans the writable folders of the snapshot, whole or the entries `only` names; what each
// scan leaves unsettled is kept for the next. An error that ends the pass sends what was
// journaled first.
std::expected<void, DesktopSyncError> scan_folders(ScanContext& context, const FolderMap& snapshot, const ScanNames& only,
                                                   const std::vector<std::filesystem::path>& dirty_folders,
                                                   std::size_t& scanned) {
  WriterState& state = context.state;
  SyncRootShared& shared = context.shared;
  for (const auto& [id, folder] : snapshot) {
    if (!shared.is_active()) {
      (void)send_journaled(context);
      return std::unexpected(DesktopSyncError::session_expired());
    }
    if (!is_writable_kind(id)) continue;
    if (!folder.listing) {
      // Looking into a folder that was never listed has the sync root ask for its children.
      for (const auto& dirty_folder : dirty_folders)
        if (same_local_path(dirty_folder, folder.path)) {
          (void)shared.root().populate(folder.path);
          break;
        }
      continue;
    }
    auto names_only = only.find(id);
    const bool named = names_only != only.end();
    std::vector<std::string> names;
    if (named) {
      names.assign(names_only->second.begin(), names_only->second.end());
    } else {
      state.scanned.erase(id);
      auto listed = shared.root().list(folder.path);
      if (!listed) continue;
      names = std::move(*listed);
    }
    scanned += names.size();
    ScannedFolder after{folder.path.native(), {}};
    for (const auto& name : names) {
      auto stable = scan_one(context, id, folder, name, named);
      if (!stable) {
        (void)send_journaled(context);
        state.scanned.erase(id);
        return std::unexpected(std::move(stable.error()));
      }
      if (!*stable) after.unsettled.insert(name);
    }
    state.scanned.insert_or_assign(id, std::move(after));
  }
  return {};
}

// C. Settle times of paths no longer there. In a folder passed over, a path still there
// is one its scan would have seen.
void forget_settle_times(WriterState& state, SyncRootShared& shared, const std::set<std::filesystem::path>& seen,
                         const std::vector<std::filesystem::path>& passed_over) {
  std::set<std::filesystem::path> unscanned;
  for (const auto& p : passed_over) unscanned.insert(normalize_local_path(p));
  std::erase_if(state.settling, [&](const auto& entry) {
    if (seen.contains(entry.first)) return false;
    if (!unscanned.contains(normalize_local_path(entry.first.parent_path()))) return true;
    return !shared.root().stat(entry.first);
  });
}

// One local write pass (the journal, then the scan of the listed writable folders).
std::expected<void, DesktopSyncError> process_local_writes(WriterState& state, SyncRootShared& shared,
                                                           const std::filesystem::path& root, const Notices& notices,
                                                           const RenameCandidates& renames) {
  // Nothing is sent while records an earlier pass wrote may not be on disk for good.
  if (auto owed = flush_owed(state, shared); !owed) return owed;
  // What is sent goes at once; the placeholders of all of it follow at the end of the pass.
  WritePass pass(state.retries, shared, root);
  auto index = index_journal(state, shared);
  if (!index) return std::unexpected(index.error());
  for (auto& [path, entry] : *index)
    if (!entry.second.blocked) pass.offer(entry.first, entry.second);

  // B. The scan of the listed writable folders, on a snapshot of the folder map.
  FolderMap snapshot;
  ScanNames only;
  std::vector<std::filesystem::path> passed_over;
  if (auto picked = pick_folders(state, shared, notices, *index, snapshot, only, passed_over); !picked) return picked;
  std::set<std::filesystem::path> seen;
  std::size_t scanned = 0;
  ScanContext context{state, shared, root, pass, *index, renames, seen, false, {}, {}};
  if (auto r = scan_folders(context, snapshot, only, notices.dirty_folders, scanned); !r) return r;
  auto sent = send_journaled(context);

  forget_settle_times(state, shared, seen, passed_over);
  // The snapshot's folders share their listings with the map's: let go before the pass
  // places what it wrote, a listing changed in the map is changed in place, not copied.
  snapshot = {};
  pass.finish();
  // A local file deleted, renamed or replaced is no longer one.
  shared.local_files().prune([&](const std::filesystem::path& path, std::uint64_t id) {
    return shared.root().file_id(path) == id;
  });
  // A scan of a big folder listed its names and paths on this thread: what it freed goes
  // back to the system now rather than staying in this thread's heap.
  if (scanned >= kTrimAfterScanned) (void)::malloc_trim(0);
  return sent;
}

// ---- the writer thread --------------------------------------------------------------------------------

std::string held_item(const RenameCandidate& c) {
  if (!c.placeholder || c.identity.empty()) return {};
  return split_identity(c.identity).node_id;
}

bool may_be_backup(const RenameCandidate& c, const std::filesystem::path& to) {
  return !c.directory && may_be_backup_rename(c.from, to);
}

// Makes the file at path one that stays local: a placeholder becomes a plain file with all
// of its bytes (those not on disk fetched first), and the file is recorded as local.
std::expected<void, DesktopSyncError> keep_as_local_file(SyncRootShared& shared, const std::filesystem::path& path,
                                                         std::uint64_t file_id) {
  ProviderRoot root = shared.root();
  auto info = root.stat(path);
  if (!info) return std::unexpected(info.error());
  if (info->kind != platform::EntryKind::File) return {};
  if (info->state & ps::kPlaceholder) {
    if (info->state & (ps::kPartial | ps::kPartiallyOnDisk))
      if (auto h = root.hydrate(path); !h) return h;
    auto file = root.open(path, platform::OpenMode::Exclusive);
    if (!file) return std::unexpected(file.error());
    platform::PlaceholderUpdate revert;
    revert.revert = true;
    if (auto r = file->update_placeholder(revert); !r) return r;
  }
  return shared.local_files().add(path, file_id);
}

// A new file journaled under the name it has just left and never sent: its record goes, so
// that nothing is made under that name; the scan takes the file up afresh where it is now.
void cancel_unsent_create(SyncRootShared& shared, const std::filesystem::path& from) {
  auto lock = lock_journal(shared);
  if (!lock) return;
  auto records = scan_journal(shared.recovery_dir());
  if (!records) return;
  // A file that took the name since is another file, with a record of its own.
  auto now_there = shared.root().stat_if_present(from);
  if (!now_there) return;
  bool removed = false;
  for (const auto& [record, job] : *records) {
    if (file_extension(record) != "json" || job.directory || job.blocked || job.committed || !job.target.as_create() ||
        !same_local_path(job.path, from) || shared.confirmed().find(job.operation))
      continue;
    if (*now_there && stamp_of(**now_there) == job.stamp) continue;
    if (::unlink(record.c_str()) != 0) continue;
    (void)::unlink(content_copy_path(record).c_str());
    removed = true;
  }
  if (removed) (void)common::sync_folder(shared.recovery_dir());
}

using JournalRecords = std::vector<std::pair<std::filesystem::path, Job>>;

// One rename candidate at its turn: the candidate as the turn found it, and the ways the
// turn ends (each turn ends in exactly one of them).
struct RenameTurn {
  SyncRootShared& shared;
  ProviderRoot& root;
  RenameCandidates& renames;
  RenameCandidates::iterator& it;
  const Clock::time_point now;
  const std::chrono::milliseconds settle;
  const std::filesystem::path to;
  const RenameCandidate c;
  const std::filesystem::path from;
  const std::string held;

  void keep(const DesktopSyncError& e) {
    log()->debug("Desktop edited rename deferred: {}", e.text());
    ++it;
  }
  // A refusal that keeps the file under its new name (another file holds its old one) is
  // told once, and the same change is not asked again at every cycle.
  void keep_later(const DesktopSyncError& e) {
    if (c.failures == 0)
      log()->warn("Desktop sync rename refused: {} stays under its new name until its old name is free: {}",
                  to.filename().string(), e.text());
    it->second.next_try = now + retry_delay(c.failures, shared.environment().write_timings.retry_unit);
    it->second.failures = c.failures == UINT32_MAX ? c.failures : c.failures + 1;
    keep(e);
  }
  void wait() { ++it; }
  void drop() {
    if (!held.empty()) release_undecided_rename(shared, held);
    it = renames.erase(it);
  }
  void erase() { it = renames.erase(it); }
  // The item held again while the rename stays undecided.
  void hold(std::uint64_t at) {
    if (!held.empty()) hold_undecided_rename(shared, held, to, at);
  }
};

// A new file that left its name before it was sent is never sent under that name.
void cancel_create_left_behind(RenameTurn& t, std::optional<JournalRecords>& journal) {
  if (!journal) journal = scan_journal(t.shared.recovery_dir()).value_or(JournalRecords{});
  for (const auto& [record, job] : *journal)
    if (same_local_path(job.path, t.from) && job.target.as_create() && !job.committed) {
      cancel_unsent_create(t.shared, t.from);
      journal.reset();
      break;
    }
}

// A rename that may have made a backup. A save in place: something new took the old name.
// The renamed file is the backup. False when nothing followed: the document was renamed
// after all, and the turn goes on.
bool settle_as_backup(RenameTurn& t, std::uint64_t at) {
  auto old = t.root.stat_if_present(t.from);
  if (!old) {
    t.keep(old.error());
    return true;
  }
  const bool taken = *old && (*old)->file_id != at;
  if (!taken && t.now - t.c.since < t.settle) {
    t.wait();
    return true;
  }
  // Side files' names are never sent (the first guess): a backup made so stays too.
  if (taken || is_temp_or_backup_name(t.to)) {
    if (auto kept = keep_as_local_file(t.shared, t.to, at); !kept) {
      // The service no longer has the bytes that were not here: nothing of them is kept.
      if (kept.error().kind() != DesktopSyncError::Kind::ServiceStatus || !blocks_job(kept.error())) {
        t.keep(kept.error());
        return true;
      }
      log()->warn("Desktop local backup kept without its content: {}", kept.error().text());
    }
    t.drop();
    return true;
  }
  return false;
}

// The item the rename moves: the one it holds, else the one at its old path. None when
// that ended the turn.
std::optional<std::string> renamed_item(RenameTurn& t) {
  std::string id = t.held;
  if (id.empty()) {
    auto node = find_node_by_path(t.shared, t.from);
    if (!node) {
      t.keep(node.error());
      return std::nullopt;
    }
    if (!*node) {
      t.drop();
      return std::nullopt;
    }
    id = **node;
  }
  return id;
}

// True when the moves could not be looked at, or the item's move is pending already: the
// turn ended.
bool move_under_way(RenameTurn& t, const std::string& id, std::uint64_t at) {
  auto moves = lock_moves(t.shared);
  if (!moves) {
    t.hold(at);
    t.keep(moves.error());
    return true;
  }
  // Its move came through the rename callbacks and is under way.
  if ((*moves)->contains(id)) {
    t.erase();
    return true;
  }
  return false;
}

// Writes the rename back to the service and carries it into the catalogue.
void write_back_rename(RenameTurn& t, const std::string& id, std::uint64_t at) {
  auto written = write_back_metadata(t.shared, id, t.from, t.to, at, true);
  if (written) {
    if (auto applied = apply_local_move(t.shared, id, t.to, at); applied) t.erase();
    else t.keep(applied.error());
    return;
  }
  if (retryable_move_error(written.error())) {
    t.hold(at);
    t.keep(written.error());
    return;
  }
  // Refused: put back under its old name, when that is free and the file is the same one.
  if (!same_local_path(t.from, t.to)) {
    auto old = t.root.stat_if_present(t.from);
    if (!old || *old) {
      t.hold(at);
      t.keep_later(written.error());
      return;
    }
  }
  if (file_index(t.shared, t.to) != at) {
    t.keep(written.error());
    return;
  }
  if (auto back = t.root.move(t.to, t.from); back) {
    t.erase();
  } else {
    t.hold(at);
    t.keep(back.error());
  }
}

void settle_rename_turn(RenameTurn& t, std::optional<JournalRecords>& journal) {
  // Not where the rename put it: not made yet (the record comes first), failed, or carried
  // on by a later rename (which has a candidate of its own).
  const auto at = file_index(t.shared, t.to);
  const bool still_there = t.c.file_id != 0 && file_index(t.shared, t.from) == t.c.file_id;
  if (!t.c.placeholder && !t.c.directory && !still_there) cancel_create_left_behind(t, journal);
  if (t.c.file_id != 0 && at != t.c.file_id) {
    if (still_there && t.now - t.c.since < t.settle) t.wait();
    else t.drop();
    return;
  }
  if (!at || same_local_path(t.from, t.to)) {
    t.drop();
    return;
  }

  if (may_be_backup(t.c, t.to)) {
    if (settle_as_backup(t, *at)) return;
    // Nothing followed: the document was renamed after all.
  } else if (t.c.placeholder) {
    // Written back by the rename callbacks before it was made.
    t.drop();
    return;
  }

  if (!t.c.placeholder && (is_temp_or_backup_name(t.from) || is_temp_or_backup_name(t.to))) {
    t.drop();
    return;
  }

  const auto id = renamed_item(t);
  if (!id) return;
  if (!t.held.empty()) release_undecided_rename(t.shared, t.held);
  if (move_under_way(t, *id, *at)) return;
  auto found = t.root.stat_if_present(t.to);
  if (!found || !*found) {
    if (!found) t.keep(found.error());
    else t.drop();
    return;
  }
  const platform::EntryInfo& info = **found;
  // Folders and links are not edited renames; a placeholder's is when it was made locally.
  if (info.kind != platform::EntryKind::File || (t.held.empty() && info.state != ps::kNone)) {
    t.drop();
    return;
  }
  write_back_rename(t, *id, *at);
}

// Takes up recorded renames: each becomes a candidate, and one that carries an entry on
// from where an earlier candidate left it is joined to it (the entry moved from the first
// place to the last). A local rename of a placeholder to a name that may be its backup
// holds its item until it is settled.
void add_rename_candidates(SyncRootShared& shared, RenameCandidates& renames, std::vector<RecordedRename> recorded) {
  const auto now = Clock::now();
  for (auto& r : recorded) {
    RenameCandidate c;
    c.from = std::move(r.from);
    c.file_id = r.file_id;
    c.placeholder = r.placeholder;
    c.directory = r.directory;
    c.identity = std::move(r.identity);
    c.since = now;
    c.seq = r.seq;
    // The entry goes on from where an earlier rename put it: one move from its first place,
    // when that place was a document's (a file that took a document's name in between
    // starts there).
    auto earlier = renames.find(c.from);
    const bool chained = earlier != renames.end() && earlier->second.file_id == c.file_id &&
                         (earlier->second.placeholder || find_node_by_path(shared, earlier->second.from).value_or(std::nullopt));
    if (chained) {
      const RenameCandidate first = earlier->second;
      renames.erase(earlier);
      if (held_item(first) != held_item(c) && !held_item(first).empty()) release_undecided_rename(shared, held_item(first));
      c.from = first.from;
      c.placeholder = first.placeholder;
      c.identity = first.identity;
      c.seq = first.seq;
    }
    if (c.placeholder && may_be_backup(c, r.to))
      hold_undecided_rename(shared, held_item(c), r.to, c.file_id);
    renames.insert_or_assign(std::move(r.to), std::move(c));
  }
}

// The candidates as the rename journal keeps them.
std::vector<RecordedRename> open_renames(const RenameCandidates& renames) {
  std::vector<RecordedRename> out;
  out.reserve(renames.size());
  for (const auto& [to, c] : renames)
    out.push_back(RecordedRename{c.seq, c.from, to, c.file_id, c.placeholder, c.directory, c.identity});
  return out;
}

// What other programs' renames mean, decided from what the root holds:
//  - a file renamed in its folder to a name that may be its backup, while a new entry takes
//    its old name (within the settle time), is a save in place: the document keeps its name
//    and identity (the new entry is its new content), and the renamed file is a backup that
//    stays local, with all its bytes, never sent;
//  - such a rename to a side file's name that nothing follows also leaves a local backup;
//  - any other rename of a document's file is written back as a metadata move (a refused
//    one is put back when that is safe); placeholders' other renames were written back by
//    the rename callbacks before they were made;
//  - a new file that was journaled but never sent, renamed before it was sent, is taken
//    afresh at its new place (a document's name there makes it that document's new
//    content), so no document is ever made under the name it left.
// Settled entries leave the map.
void settle_rename_candidates(SyncRootShared& shared, RenameCandidates& renames) {
  ProviderRoot root = shared.root();
  const auto settle = shared.environment().write_timings.settle;
  const auto now = Clock::now();
  std::optional<JournalRecords> journal;
  for (auto it = renames.begin(); it != renames.end();) {
    RenameTurn turn{shared, root, renames, it, now, settle, it->first, it->second, it->second.from, held_item(it->second)};
    if (now < turn.c.next_try) {
      ++it;
      continue;
    }
    settle_rename_turn(turn, journal);
  }
}

// The change notices of one cycle's wait, until its deadline.
Notices gather_notices(SyncRootShared& shared, Clock::time_point deadline) {
  Notices notices;
  bool lost = false;
  for (bool gathering = true; gathering;) {
    platform::ChangeNotice notice{};
    switch (shared.changes().pop_until(deadline, notice)) {
      case ChangeQueue::Pop::Notice:
        if (notice.path.has_parent_path()) notices.dirty_folders.push_back(notice.path.parent_path());
        notices.dirty_entries.push_back(std::move(notice.path));
        break;
      case ChangeQueue::Pop::Lost:
        lost = true;
        log()->debug("Desktop file notification: {}", "some change notices were lost (too many at once)");
        break;
      case ChangeQueue::Pop::Closed:
        if (shared.is_active()) std::this_thread::sleep_until(deadline);
        gathering = false;
        break;
      case ChangeQueue::Pop::TimedOut: gathering = false; break;
    }
  }
  notices.complete = !lost && shared.has_port() && shared.root().notices_every_change();
  return notices;
}

// The writer's cycles; returns once the connection is no longer active.
void writer_loop(SyncRootShared& shared, const std::filesystem::path& root) {
  Writer writer(shared, root);
  const auto& timings = shared.environment().write_timings;
  for (;;) {
    if (!shared.is_active()) return;
    Notices notices = gather_notices(shared, Clock::now() + timings.cycle);
    if (!shared.is_active()) return;
    if (auto r = writer.cycle(notices); !r) log_deferred(shared, "Desktop write scan: ", r.error());
  }
}

}  // namespace

Writer::Writer(SyncRootShared& shared, std::filesystem::path root) : shared_(shared), root_(std::move(root)) {
  state_.journal_dir = shared_.recovery_dir();
}

std::expected<void, DesktopSyncError> Writer::cycle(const Notices& notices) {
  // Renames come from their records (made before each rename), not from the notices.
  add_rename_candidates(shared_, renames_, shared_.renames().take());
  settle_rename_candidates(shared_, renames_);
  shared_.renames().keep_only(open_renames(renames_));
  return process_local_writes(state_, shared_, root_, notices, renames_);
}

void desktop_sync_writer_thread(std::filesystem::path root, std::shared_ptr<SyncRootShared> shared) {
  try {
    writer_loop(*shared, root);
  } catch (const std::exception& e) {
    log()->error("Desktop sync writer stopped: {}", e.what());
  }
  shared->writer().ended();
  shared.reset();
  root.clear();
}

}  // namespace quorvane::desktop_sync
