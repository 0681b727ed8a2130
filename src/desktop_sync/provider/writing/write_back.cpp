#include "desktop_sync/provider/writing/write_back.hpp"

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/log.hpp"
#include "common/seams.hpp"
#include "common/text/text.hpp"
#include "desktop_sync/client/api.hpp"
#include "desktop_sync/client/upload.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/io.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace quorvane::desktop_sync {
namespace {

auto log() { return common::logger("quorvane::desktop_sync::sync_root::writes"); }

}  // namespace

std::chrono::milliseconds retry_delay(std::uint32_t previous, std::chrono::milliseconds unit) {
  return unit * (2 << std::min<std::uint32_t>(previous, 5));
}

bool blocks_job(const DesktopSyncError& error) {
  if (error.kind() != DesktopSyncError::Kind::ServiceStatus) return false;
  const auto status = error.status();
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

namespace {

namespace ps = platform::placeholder_state;
using Clock = std::chrono::steady_clock;

void log_deferred(SyncRootShared& shared, std::string_view what, const DesktopSyncError& error) {
  desktop_sync::log_deferred(shared, *log(), what, error);
}

DesktopSyncError custom_local(common::IoError::Kind kind, std::string_view text) {
  return DesktopSyncError::local_provider(common::IoError::custom(kind, std::string(text)));
}

// Whether the content copy holds exactly the document's base revision, so that nothing
// needs writing. Only asked when the catalogue lists the base revision with the same size.
std::expected<bool, DesktopSyncError> unchanged_content(SyncRootShared& shared, const Job& job,
                                                        const WriteTarget::Replace& replace,
                                                        const std::filesystem::path& copy) {
  const std::string node = document_node_id(replace.document_id);
  bool listed = false;
  {
    auto folders = lock_folders(shared);
    if (!folders) return std::unexpected(folders.error());
    for (const auto& [id, folder] : **folders) {
      if (!folder.listing) continue;
      const Item* item = listed_item(*folder.listing, node);
      if (item && item->revision == replace.base_revision && item->size && *item->size >= 0 &&
          static_cast<std::uint64_t>(*item->size) == job.stamp.size) {
        listed = true;
        break;
      }
    }
  }
  if (!listed) return false;
  auto body = download_item(shared.client(), shared.credential(), node, replace.base_revision);
  if (!body) return std::unexpected(body.error());
  common::UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(DesktopSyncError::local_os(errno));
  std::vector<char> a(65536), b(65536);
  for (std::uint64_t left = job.stamp.size; left > 0;) {
    if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, a.size()));
    if (auto r = read_exact(std::span(a.data(), n), DownloadReader{*body}); !r) return std::unexpected(r.error());
    if (auto r = read_exact(std::span(b.data(), n), FdReader{fd.get()}); !r) return std::unexpected(r.error());
    if (std::memcmp(a.data(), b.data(), n) != 0) return false;
    left -= n;
  }
  char one = 0;
  auto more = body->read(std::span(&one, 1));
  if (!more) return std::unexpected(DesktopSyncError::local_provider(more.error()));
  if (*more > 0) return false;
  auto rest = FdReader{fd.get()}(std::span(&one, 1));
  if (!rest) return std::unexpected(rest.error());
  return *rest == 0;
}


}  // namespace

// ---- write-back of one record ----------------------------------------------------------------------

std::expected<void, DesktopSyncError> update_written_item(SyncRootShared& shared, const Job& job, const Item& item,
                                                          const std::optional<Listing>& children, bool save) {
  ProviderRoot root = shared.root();
  auto moves = lock_moves(shared);
  if (!moves) return std::unexpected(moves.error());
  // A move being settled may change where the item belongs.
  if (!(*moves)->empty()) return std::unexpected(custom_local(common::IoError::Kind::WouldBlock, kMovePending));
  auto folders = lock_folders(shared);
  if (!folders) return std::unexpected(folders.error());
  if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
  FolderMap& map = **folders;
  auto parent = map.find(job.parent);
  if (parent == map.end()) return std::unexpected(DesktopSyncError::invalid_data());
  const auto projected = parent->second.path / item.name;

  auto at_path = root.stat_if_present(job.path);
  if (!at_path) return std::unexpected(at_path.error());
  ProviderResult<platform::EntryInfo> info = std::unexpected(DesktopSyncError::invalid_data());
  if (!*at_path) {
    info = root.stat(projected);
    if (!info) return std::unexpected(info.error());
  } else if (!same_local_path(job.path, projected)) {
    auto occupied = [] { return custom_local(common::IoError::Kind::AlreadyExists, kProjectedPathOccupied); };
    if (auto there = root.stat_if_present(projected, true); !there || *there) return std::unexpected(occupied());
    // Never over anything: an entry that appeared meanwhile stays.
    auto moved = root.move_if_free(job.path, projected);
    if (!moved) return std::unexpected(moved.error());
    if (!*moved) return std::unexpected(occupied());
    info = root.stat(projected);
    if (!info) return std::unexpected(info.error());
  } else {
    info = std::move(**at_path);
  }
  const bool unchanged = job.directory || stamp_of(*info) == job.stamp;
  // A link or anything else that is neither a file nor a folder is not ours to convert.
  if (!(info->state & ps::kPlaceholder) && info->kind != platform::EntryKind::File &&
      info->kind != platform::EntryKind::Directory)
    return std::unexpected(DesktopSyncError::invalid_data());
  if (auto c = convert_to_placeholder(shared, projected, item, info->state, unchanged); !c) return c;
  common::durable_step("placeholder converted");

  if (!parent->second.listing) return std::unexpected(DesktopSyncError::invalid_data());
  const auto& items = parent->second.listing->items;
  if (auto it = items.find(item.id); it == items.end() || !item_eq(it->second, item)) {
    // The checkpoint stays: what changed since it (this write among it) comes with the next
    // incremental listing, which replaces each item by id, unless the pass that placed it
    // moves the checkpoint on (PassListings::advance_checkpoints); a folder written to at
    // every pass is then never listed in full again.
    parent->second.listing.put(item.id, item);
  }
  if (children && !map.contains(item.id)) map.emplace(item.id, SyncFolder{projected, *children, {}});
  if (!save) return {};
  return common::durable_step_after(save_catalogue(shared, map), "catalogue saved");
}

std::expected<std::optional<Item>, DesktopSyncError> PassListings::find(const std::string& folder_id,
                                                                        std::string_view node) {
  auto it = listed_.find(folder_id);
  if (it == listed_.end()) {
    // The catalogue's checkpoint, when it is still good, asks only for what changed.
    std::optional<std::string> base;
    {
      auto folders = lock_folders(shared_);
      if (!folders) return std::unexpected(folders.error());
      auto f = (*folders)->find(folder_id);
      if (f != (*folders)->end() && f->second.listing && incremental_base(&*f->second.listing))
        base = f->second.listing->checkpoint;
    }
    Listed listed{{}, std::nullopt, std::nullopt, {}};
    // No usable checkpoint, or one the service no longer knows (409): in full.
    bool in_full = !base;
    if (base) {
      auto changes = list_folder_changes(shared_, folder_id, *base);
      if (!changes) {
        listed.listed = std::unexpected(changes.error());
      } else if (!*changes) {
        in_full = true;
      } else {
        listed.since = std::move(base);
        listed.changes = std::move(**changes);
      }
    }
    if (in_full) {
      auto full = list_folder(shared_, folder_id, nullptr);
      if (full) listed.full = std::move(*full);
      else listed.listed = std::unexpected(full.error());
    }
    it = listed_.emplace(folder_id, std::move(listed)).first;
  }
  const Listed& listed = it->second;
  if (!listed.listed) return std::unexpected(listed.listed.error());
  if (listed.full) {
    const Item* item = listed_item(*listed.full, node);
    return item ? std::optional<Item>(*item) : std::nullopt;
  }
  // As a listing merged from the catalogue's would give it: the items given replace theirs,
  // ids that left go.
  auto same = [&](std::string_view id) { return id == node || same_node_id(id, node); };
  for (const auto& item : listed.changes.items)
    if (same(item.id)) return item;
  for (const auto& gone : listed.changes.removed)
    if (same(gone)) return std::nullopt;
  auto folders = lock_folders(shared_);
  if (!folders) return std::unexpected(folders.error());
  auto f = (*folders)->find(folder_id);
  if (f == (*folders)->end() || !f->second.listing) return std::nullopt;
  const Item* item = listed_item(*f->second.listing, node);
  return item ? std::optional<Item>(*item) : std::nullopt;
}

void PassListings::advance_checkpoints() {
  auto folders = lock_folders(shared_);
  if (!folders) return;
  for (const auto& [id, listed] : listed_) {
    if (!listed.listed || !listed.since) continue;
    auto f = (*folders)->find(id);
    // Changed by another thread meanwhile (which empties or replaces the checkpoint).
    if (f == (*folders)->end() || !f->second.listing || f->second.listing->checkpoint != *listed.since) continue;
    const auto& items = f->second.listing->items;
    bool held = true;
    for (const auto& gone : listed.changes.removed) held = held && !items.contains(gone);
    for (const auto& item : listed.changes.items) {
      auto it = items.find(item.id);
      held = held && it != items.end() && item_eq(it->second, item);
    }
    if (held && listed.changes.checkpoint != *listed.since) f->second.listing.set_checkpoint(listed.changes.checkpoint);
  }
}

std::expected<SentWrite, DesktopSyncError> send_journal_job(SyncRootShared& shared, const std::filesystem::path& record,
                                                            Job& job, bool flush_folder) {
  if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
  const auto copy = content_copy_path(record);
  const auto& credential = shared.credential();
  SentWrite sent;
  bool write_now = false;

  // Confirmed earlier while its record could not say so: it is not sent again; the record
  // is told once the disk lets it.
  if (!job.committed)
    if (auto known = shared.confirmed().find(job.operation)) {
      job.committed = *known;
      if (write_job(record, job)) shared.confirmed().forget(job.operation);
    }
  if (job.committed) {
    sent.node = document_node_id(job.committed->document_id.to_string());
    sent.revision = job.committed->version_id.to_string();
  } else if (job.directory) {
    const auto* create = job.target.as_create();
    if (!create) return std::unexpected(DesktopSyncError::invalid_data());
    auto folder = post_folder(shared.client(), credential, job.operation, create->parent, create->name);
    if (!folder) return std::unexpected(folder.error());
    sent.node = "folder:" + folder->id.to_string();
    sent.kind = SentWrite::Kind::Folder;
  } else if (const auto* replace = job.target.as_replace()) {
    auto same = unchanged_content(shared, job, *replace, copy);
    if (!same) return std::unexpected(same.error());
    sent.node = document_node_id(replace->document_id);
    if (*same) {
      sent.revision = replace->base_revision;
      sent.kind = SentWrite::Kind::Unchanged;
    } else {
      write_now = true;
    }
  } else {
    write_now = true;
  }

  if (write_now) {
    auto written = upload_write_connected(shared.client(), credential, job.operation, job.target,
                                          job.stamp.size, copy, shared.active_flag());
    if (!written) return std::unexpected(written.error());
    if (job.target.as_create()) sent.node = document_node_id(written->document_id.to_string());
    sent.revision = written->version_id.to_string();
    // Recorded before anything else: from now on the file is never written a second time.
    auto version = common::parse_uuid(*sent.revision);
    auto document = document_uuid_of(sent.node);
    if (!document || !version) return std::unexpected(DesktopSyncError::invalid_data());
    job.committed = WriteResult{*document, *version};
    // A record that cannot be rewritten now (a full or read-only disk) does not make the
    // write happen twice: the connection remembers it, and the placeholder stage goes on.
    if (auto w = write_job(record, job, flush_folder); !w) {
      shared.confirmed().remember(job.operation, *job.committed);
      log_deferred(shared, "Desktop queued write: ", w.error());
    }
  }
  return sent;
}

namespace {

// A written file that has left its place (renamed while its write was on the way): the
// catalogue takes the revision it made, so that the file, wherever the rename put it, is
// compared with what was written rather than sent again against the revision before.
std::expected<void, DesktopSyncError> note_written_revision(SyncRootShared& shared, const Job& job, const Item& written,
                                                            bool save) {
  auto folders = lock_folders(shared);
  if (!folders) return std::unexpected(folders.error());
  FolderMap& map = **folders;
  auto parent = map.find(job.parent);
  if (parent == map.end() || !parent->second.listing) return {};
  auto it = parent->second.listing->items.find(written.id);
  if (it == parent->second.listing->items.end()) return {};
  if (it->second.revision == written.revision && it->second.size == written.size) return {};
  Item stored = it->second;
  stored.revision = written.revision;
  stored.size = written.size;
  parent->second.listing.put(written.id, std::move(stored));
  if (!save) return {};
  return save_catalogue(shared, map);
}

// The placeholder stage up to the record's deletion: the written item placed and catalogued
// (the catalogue saved now only with save).
std::expected<void, DesktopSyncError> place_written_item(SyncRootShared& shared, const std::filesystem::path& root,
                                                         Job& job, const SentWrite& sent, PassListings& listings,
                                                         bool save) {
  using Kind = SentWrite::Kind;
  const bool inside = path_below(job.path, root).has_value();
  if (auto moved = relocate_job(job, shared); !moved) return std::unexpected(moved.error());
  if (!inside || !path_below(job.path, root)) return {};
  auto listed = listings.find(job.parent, sent.node);
  if (!listed) return std::unexpected(listed.error());
  if (!*listed) {
    if (sent.kind != Kind::Written) return std::unexpected(DesktopSyncError::service_status(404));
    // A new document the listing does not show yet keeps its committed record until it
    // does: finishing now would leave a plain file that the next scan sends as a second
    // new document.
    if (job.target.as_create()) return std::unexpected(custom_local(common::IoError::Kind::WouldBlock, kNotListedYet));
    return {};
  }
  Item item = std::move(**listed);
  if (sent.kind == Kind::Unchanged && item.revision != sent.revision)
    return std::unexpected(DesktopSyncError::service_status(409));
  std::optional<Listing> children;
  if (sent.kind == Kind::Folder) {
    auto inner = list_folder(shared, item.id, nullptr);
    if (!inner) return std::unexpected(inner.error());
    children = std::move(*inner);
  } else {
    if (job.stamp.size > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(DesktopSyncError::invalid_data());
    item.revision = sent.revision;
    item.size = static_cast<std::int64_t>(job.stamp.size);
  }
  if (auto u = update_written_item(shared, job, item, children, save); !u) {
    const auto* cause = u.error().io_error();
    const bool gone = cause && cause->kind() == common::IoError::Kind::NotFound;
    if (!gone || sent.kind == Kind::Unchanged) return u;
    if (sent.kind == Kind::Written && !job.directory) return note_written_revision(shared, job, item, save);
  }
  return {};
}

// Whether `older` is a recovery of what the finished job wrote: the same document, or for
// a new one the same name in the same folder.
bool same_written_item(const Job& job, const Job& older) {
  if (older.directory || older.committed) return false;
  if (const auto* r = job.target.as_replace()) {
    const auto* o = older.target.as_replace();
    if (!o) return false;
    auto a = common::parse_uuid(r->document_id), b = common::parse_uuid(o->document_id);
    return a && b && *a == *b;
  }
  const auto* c = job.target.as_create();
  const auto* o = older.target.as_create();
  return c && o && c->parent == o->parent && c->name == o->name;
}

// A later save of a document is on the service, with the user's latest bytes: the
// recoveries of the document left by earlier refused or cut-off writes are superseded and
// go. A recovery the page is re-applying (pinned) stays. The caller flushes the folder.
void retire_superseded_recoveries(SyncRootShared& shared, const std::filesystem::path& record, const Job& job) {
  if (job.directory) return;
  auto lock = lock_journal(shared);
  if (!lock) return;
  auto records = scan_journal(record.parent_path());
  if (!records) return;
  for (const auto& [other, older] : *records) {
    const bool recovery = file_extension(other) == "recovery" || (file_extension(other) == "json" && older.blocked);
    if (other == record || !recovery || !same_written_item(job, older)) continue;
    const auto pin = other.parent_path() / common::concat(".", older.operation.to_string(), ".reapply");
    if (::access(pin.c_str(), F_OK) == 0) continue;
    if (::unlink(other.c_str()) != 0) continue;
    (void)::unlink(content_copy_path(other).c_str());
    log()->info("Desktop sync recovery retired, a later save was sent: {}", older.path.filename().string());
  }
}

// The end of a write-back: the recoveries it supersedes, then its record and content copy
// deleted (the folder flushed now only with flush).
std::expected<void, DesktopSyncError> remove_record(SyncRootShared& shared, const std::filesystem::path& record,
                                                    const Job& job, bool flush) {
  if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
  retire_superseded_recoveries(shared, record, job);
  if (::unlink(record.c_str()) != 0) return std::unexpected(DesktopSyncError::local_os(errno));
  shared.confirmed().forget(job.operation);
  if (!job.directory) (void)::unlink(content_copy_path(record).c_str());
  if (flush) {
    (void)common::sync_folder(record.parent_path());
    common::durable_step("journal record removed");
  }
  return {};
}

}  // namespace

std::expected<void, DesktopSyncError> place_journal_job(SyncRootShared& shared, const std::filesystem::path& root,
                                                        const std::filesystem::path& record, Job& job,
                                                        const SentWrite& sent, PassListings& listings) {
  if (auto placed = place_written_item(shared, root, job, sent, listings, true); !placed) return placed;
  return remove_record(shared, record, job, true);
}

std::expected<void, DesktopSyncError> apply_journal_job(SyncRootShared& shared, const std::filesystem::path& root,
                                                        const std::filesystem::path& record, Job& job) {
  auto sent = send_journal_job(shared, record, job);
  if (!sent) return std::unexpected(sent.error());
  PassListings listings(shared);
  return place_journal_job(shared, root, record, job, *sent, listings);
}

namespace {

// A refused edit of a document is its one recovery: the copies set aside by earlier
// refused saves of it go, since this one holds the user's latest bytes. (A recovery the
// page is re-applying, pinned, stays.)
void drop_older_recoveries(SyncRootShared& shared, const std::filesystem::path& record, const Job& job) {
  const auto* replace = job.target.as_replace();
  if (!replace || job.directory) return;
  auto lock = lock_journal(shared);
  if (!lock) return;
  auto records = scan_journal(record.parent_path());
  if (!records) return;
  bool removed = false;
  for (const auto& [other, older] : *records) {
    const auto* same = older.target.as_replace();
    if (other == record || file_extension(other) != "recovery" || older.directory || older.committed || !same ||
        same->document_id != replace->document_id)
      continue;
    const auto pin = other.parent_path() / common::concat(".", older.operation.to_string(), ".reapply");
    if (::access(pin.c_str(), F_OK) == 0) continue;
    if (::unlink(other.c_str()) != 0) continue;
    (void)::unlink(content_copy_path(other).c_str());
    removed = true;
  }
  if (removed) (void)common::sync_folder(record.parent_path());
}

// A failed attempt: blocked when refused for good, otherwise tried again after a wait that
// grows with each failure in a row.
void record_failure(RetryMap& retries, SyncRootShared& shared, const std::filesystem::path& record, Job& job,
                    std::uint32_t previous, const DesktopSyncError& error) {
  const std::string key = job.operation.to_string();
  const auto unit = shared.environment().write_timings.retry_unit;
  auto wait = [&] {
    retries[key] = RetryEntry{previous == UINT32_MAX ? previous : previous + 1, Clock::now() + retry_delay(previous, unit)};
  };
  if (blocks_job(error)) {
    job.blocked = true;
    if (write_job(record, job)) {
      retries.erase(key);
      drop_older_recoveries(shared, record, job);
      log()->warn("Desktop sync edit refused by the file service, kept as a recovery: {}: {}",
                  job.path.filename().string(), error.text());
    } else {
      // Not marked: it is offered again, but after a wait, not at every pass.
      job.blocked = false;
      wait();
    }
  } else {
    wait();
  }
  log_deferred(shared, "Desktop queued write: ", error);
}

// The failures so far of a record that is due now; none while it waits.
std::optional<std::uint32_t> due(const RetryMap& retries, const Job& job) {
  auto it = retries.find(job.operation.to_string());
  if (it == retries.end()) return 0;
  if (Clock::now() < it->second.next_attempt) return std::nullopt;
  return it->second.attempts;
}

}  // namespace

void WritePass::offer(const std::filesystem::path& record, Job& job) {
  auto previous = due(retries_, job);
  if (!previous) return;
  // The mark of a confirmed write is flushed with the others' at the end of the pass: the
  // service knows each write by its operation, so one sent again after a power loss before
  // then is answered as the same write, never made twice.
  auto sent = send_journal_job(shared_, record, job, false);
  if (!sent) return record_failure(retries_, shared_, record, job, *previous, sent.error());
  waiting_.push_back(Waiting{record, job, std::move(*sent), *previous});
}

void WritePass::finish() {
  if (waiting_.empty()) return;
  auto waiting = std::exchange(waiting_, {});
  (void)common::sync_folder(waiting.front().record.parent_path());
  PassListings listings(shared_);
  std::vector<Waiting*> placed;
  for (auto& w : waiting) {
    // Carried on by a later edit's record meanwhile (see the writer's scan): done with.
    if (!exists_regular(w.record)) continue;
    if (auto p = place_written_item(shared_, root_, w.job, w.sent, listings, false); !p)
      record_failure(retries_, shared_, w.record, w.job, w.previous, p.error());
    else
      placed.push_back(&w);
  }
  if (placed.empty()) return;
  listings.advance_checkpoints();
  // The catalogue once for all of them, before any of their records goes.
  {
    auto folders = lock_folders(shared_);
    auto saved = folders ? save_catalogue(shared_, **folders) : std::expected<void, DesktopSyncError>(std::unexpected(folders.error()));
    if (!saved) {
      for (auto* w : placed) record_failure(retries_, shared_, w->record, w->job, w->previous, saved.error());
      return;
    }
  }
  common::durable_step("catalogue saved");
  std::vector<Waiting*> removed;
  for (auto* w : placed) {
    if (auto r = remove_record(shared_, w->record, w->job, false); !r)
      record_failure(retries_, shared_, w->record, w->job, w->previous, r.error());
    else
      removed.push_back(w);
  }
  if (removed.empty()) return;
  (void)common::sync_folder(removed.front()->record.parent_path());
  for (auto* w : removed) {
    common::durable_step("journal record removed");
    retries_.erase(w->job.operation.to_string());
  }
}

void run_journal_job(RetryMap& retries, SyncRootShared& shared, const std::filesystem::path& root,
                     const std::filesystem::path& record, Job& job) {
  auto previous = due(retries, job);
  if (!previous) return;
  auto attempt = apply_journal_job(shared, root, record, job);
  if (attempt) {
    retries.erase(job.operation.to_string());
    return;
  }
  record_failure(retries, shared, record, job, *previous, attempt.error());
}

}  // namespace quorvane::desktop_sync
