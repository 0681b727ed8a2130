/*
 * Turns the service's items into placeholders on disk and keeps those placeholders in step with
 * later listings. An item becomes a spec or an update carrying its identity, which the sync root
 * applies; the identity read back later decides whether an entry still belongs to that item.
 * Updating relies on the caller's map of first-missed times, which lives from one pass to the
 * next. Removal asks the edit guard for a matching journal copy before it deletes a file that may
 * hold local changes. Failures come back as values, and the reconciliation passes log them and
 * keep the old item, so the step is tried again.
 */
#include "desktop_sync/provider/listing/placeholders.hpp"

#include "common/fd.hpp"
#include "desktop_sync/provider/io.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

namespace quorvane::desktop_sync {
namespace {

namespace ps = platform::placeholder_state;

// The service's length of a file, when it gave a usable one.
std::optional<std::uint64_t> listed_size(const Item& item) {
  // Zero and negative lengths count as not given: 0 and -1 both yield none, 1200 yields 1200.
  // Testing before the cast also keeps -1 from becoming a huge unsigned length.
  if (!item.size || *item.size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*item.size);
}

}  // namespace

platform::PlaceholderSpec placeholder_spec(const Item& item) {
  platform::PlaceholderSpec spec;
  spec.name = item.name;
  spec.identity = placeholder_identity(item);
  // An item without a revision is a folder; the functions below tell files from folders the same
  // way.
  spec.directory = !item.revision;
  if (!spec.directory) {
    spec.readonly = !is_writable_kind(item.id);
    const auto size = listed_size(item);
    spec.size = size.value_or(0);
    // The listed length is not trusted to be 0: such a file's content is always asked for.
    spec.unsized = !size;
  }
  // The stray sweep removes only entries that have both the placeholder and the in-sync bit, so a
  // placeholder made without this would never be swept.
  spec.in_sync = true;
  return spec;
}

std::vector<platform::PlaceholderSpec> build_placeholder_infos(const std::vector<const Item*>& items) {
  std::vector<platform::PlaceholderSpec> out;
  out.reserve(items.size());
  for (const Item* item : items) out.push_back(placeholder_spec(*item));
  return out;
}

std::expected<void, DesktopSyncError> create_placeholder(SyncRootShared& shared, const std::filesystem::path& parent,
                                                         const Item& item) {
  const platform::PlaceholderSpec spec = placeholder_spec(item);
  auto results = shared.root().create_placeholders(parent, std::span(&spec, 1));
  if (!results) return std::unexpected(results.error());
  // The call as a whole can succeed while its one entry fails, so both results are checked;
  // front() on an empty vector would be undefined.
  if (results->empty()) return std::unexpected(DesktopSyncError::invalid_data());
  return from_port(std::move(results->front()));
}

std::expected<bool, DesktopSyncError> update_placeholder(SyncRootShared& shared, const std::filesystem::path& parent,
                                                         const std::filesystem::path& local, const Item* previous,
                                                         const Item& item, FirstSeen& first_seen) {
  ProviderRoot root = shared.root();
  if (!previous) {
    if (auto c = create_placeholder(shared, parent, item); !c) return std::unexpected(c.error());
    return true;
  }
  if (!item.revision) return false;
  // A previous item without a revision counts as changed, so the file is brought to the new
  // revision in full.
  const bool revision_changed = !previous->revision || *previous->revision != *item.revision;

  auto found = root.stat_if_present(local);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    const auto now = std::chrono::steady_clock::now();
    // try_emplace keeps the time already stored, so the grace runs from the first miss. Missed at
    // 0 s and again at 4 s, the file is left alone; at 12 s the 10 seconds are over and it is made
    // again.
    auto [seen, inserted] = first_seen.try_emplace(item.id, now);
    if (now - seen->second >= kMissingFileGrace) {
      auto created = create_placeholder(shared, parent, item);
      if (created) {
        first_seen.erase(item.id);
        return true;
      }
      if (revision_changed) return std::unexpected(created.error());
      // Creation may have failed because the file came back after the first look. If it is there
      // now and its revision is unchanged, nothing is left to do.
      if (root.stat(local)) {
        first_seen.erase(item.id);
        return false;
      }
      return std::unexpected(created.error());
    }
    // An error rather than false: the caller then keeps the previous item, so the new revision
    // still shows as a change on the next pass. Returning false would record a revision the disk
    // never received.
    if (revision_changed) return std::unexpected(DesktopSyncError::local_os(ENOENT));
    return false;
  }
  const platform::EntryInfo& info = **found;
  // The file is present, so a later absence starts a fresh grace period.
  first_seen.erase(item.id);

  if (revision_changed) {
    auto file = root.open(local, platform::OpenMode::Exclusive);
    if (!file) return std::unexpected(file.error());
    auto current = file->placeholder_info();
    if (!current) return std::unexpected(current.error());
    // Only the item's own placeholder moves to the new revision: one that another item
    // left at this path keeps its identity (and its content) until that item is handled.
    if (split_identity(current->identity).node_id != item.id) return std::unexpected(other_items_placeholder());
    platform::PlaceholderUpdate update;
    update.identity = placeholder_identity(item);
    update.readonly = !is_writable_kind(item.id);
    const auto size = listed_size(item);
    update.size = size.value_or(0);
    update.unsized = !size;
    // The check has to accompany dehydrate: dropping the content of a file with unsent changes
    // would lose them.
    update.verify_in_sync = true;
    update.mark_in_sync = true;
    update.dehydrate = true;
    if (auto u = file->update_placeholder(update); !u) return std::unexpected(u.error());
    return true;
  }

  // With the revision unchanged, only the read-only flag is corrected, and only towards writable.
  // A file that is not in sync keeps its flag.
  if (is_writable_kind(item.id) && info.readonly && (info.state & ps::kInSync))
    if (auto w = root.set_readonly(local, false); !w) return std::unexpected(w.error());
  return false;
}

std::expected<void, DesktopSyncError> enable_population(SyncRootShared& shared, const std::filesystem::path& folder) {
  auto file = shared.root().open(folder, platform::OpenMode::Attributes);
  if (!file) return std::unexpected(file.error());
  platform::PlaceholderUpdate update;
  update.enable_population = true;
  return file->update_placeholder(update);
}

std::expected<std::uint32_t, DesktopSyncError> placeholder_state(SyncRootShared& shared,
                                                                 const std::filesystem::path& path) {
  auto info = shared.root().stat(path);
  if (!info) return std::unexpected(info.error());
  return info->state;
}

std::expected<void, DesktopSyncError> remove_placeholder(SyncRootShared& shared, const std::filesystem::path& local,
                                                         const Item& item) {
  ProviderRoot root = shared.root();
  const bool file_item = item.revision.has_value();
  auto found = root.stat_if_present(local);
  if (!found) return std::unexpected(found.error());
  // Already gone counts as done, so a removal that is repeated succeeds.
  if (!*found) return {};
  const platform::EntryInfo& info = **found;
  // Links and other entries were never the item's.
  if (info.kind != platform::EntryKind::File && info.kind != platform::EntryKind::Directory) return {};

  if (!(info.state & ps::kPlaceholder)) {
    // A plain entry: a folder stays; a file goes only once the journal holds its edit.
    if (!file_item) return {};
    // The guard stays in a named variable so that its handle keeps writers out until remove_file
    // has returned.
    auto guard = ensure_edit_preserved(shared, local, item.id);
    if (!guard) return std::unexpected(guard.error());
    return root.remove_file(local);
  }

  // Held without writers while it is looked at and deleted.
  auto handle = root.open(local, file_item ? platform::OpenMode::ReadDenyWriters : platform::OpenMode::Attributes);
  if (!handle) return std::unexpected(handle.error());
  auto placeholder = handle->placeholder_info();
  if (!placeholder) return std::unexpected(placeholder.error());
  // State and identity are read again through the handle, because the entry may have been replaced
  // since the stat above.
  if (!(placeholder->state & ps::kPlaceholder)) return {};
  // Another item, or another revision, lives there now.
  if (placeholder->identity != placeholder_identity(item)) return {};

  if (!file_item) {
    // A folder's handle is closed before the removal, while a file's stays open to the end of the
    // function. The folder's children have to be dealt with beforehand, as remove_folder_subtree
    // does.
    handle->close();
    return root.remove_dir(local);
  }
  auto now = handle->info();
  if (!now) return std::unexpected(now.error());
  // Without the in-sync bit, a file still counts as unchanged when no bytes are modified and its
  // length is the listed one. Listed at 1200 and now 1200, it goes at once; now 1300, the journal
  // must hold the edit.
  const bool unchanged = (placeholder->state & ps::kInSync) ||
                         (placeholder->modified_size == 0 && item.size && *item.size >= 0 &&
                          static_cast<std::uint64_t>(*item.size) == now->size);
  // Declared outside the branch so that the guard's handle outlives it and covers the removal.
  std::optional<ProviderFile> guard;
  if (!unchanged) {
    auto preserved = ensure_edit_preserved(shared, local, item.id);
    if (!preserved) return std::unexpected(preserved.error());
    guard.emplace(std::move(*preserved));
  }
  return root.remove_file(local);
}

std::expected<void, DesktopSyncError> convert_to_placeholder(SyncRootShared& shared, const std::filesystem::path& local,
                                                             const Item& item, std::uint32_t state, bool mark) {
  auto file = shared.root().open(local, platform::OpenMode::Exclusive);
  if (!file) return std::unexpected(file.error());
  const std::string identity = placeholder_identity(item);
  // The caller supplies the state; it is not read again here. Exactly one of the mark and clear
  // flags is set, so without mark an earlier in-sync bit is taken away instead of lingering.
  if (state & ps::kPlaceholder) {
    platform::PlaceholderUpdate update;
    update.identity = identity;
    update.mark_in_sync = mark;
    update.clear_in_sync = !mark;
    return file->update_placeholder(update);
  }
  return file->convert_to_placeholder(identity, mark);
}

// Narrows the journal to replace jobs for this document with the file's present stamp, then
// compares contents byte by byte. The file is opened against writers before its stamp is taken, so
// the stamp, the comparison and the caller's deletion all concern the same content. The caller
// must hold the returned handle until it is finished.
std::expected<ProviderFile, DesktopSyncError> ensure_edit_preserved(SyncRootShared& shared,
                                                                    const std::filesystem::path& local,
                                                                    std::string_view item_id) {
  const auto document_id = document_id_of(item_id);
  if (!document_id) return std::unexpected(DesktopSyncError::invalid_data());
  const std::string_view document = *document_id;
  if (!shared.has_port()) return std::unexpected(DesktopSyncError::invalid_data());
  auto file = shared.root().open(local, platform::OpenMode::ReadDenyWriters);
  if (!file) return std::unexpected(file.error());
  auto info = file->info();
  if (!info) return std::unexpected(info.error());
  const Stamp local_stamp = stamp_of(*info);
  auto records = scan_journal(shared.recovery_dir());
  if (!records) return std::unexpected(records.error());
  std::vector<char> a(65536), b(65536);
  for (const auto& [record, job] : *records) {
    const auto* replace = job.target.as_replace();
    if (!replace || !same_uuid_text(replace->document_id, document) || job.stamp != local_stamp || job.directory)
      continue;
    common::UniqueFd copy(::open(content_copy_path(record).c_str(), O_RDONLY | O_CLOEXEC));
    // A copy that cannot be opened proves nothing, so the next record is tried.
    if (!copy) continue;
    struct stat st {};
    if (::fstat(copy.get(), &st) != 0) return std::unexpected(DesktopSyncError::local_os(errno));
    // Equal lengths are required first, so the loop below can read the same number of bytes from
    // both.
    if (static_cast<std::uint64_t>(st.st_size) != info->size) continue;
    // Comparing with an earlier record may have moved the read position; the copy is newly opened
    // and starts at its beginning.
    if (auto r = file->rewind(); !r) return std::unexpected(r.error());
    bool same = true;
    // Reads at most 65536 bytes a turn: 150000 bytes take 65536, 65536 and 18928. An empty file
    // skips the loop and matches an empty copy.
    for (std::uint64_t left = info->size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, a.size()));
      if (auto r = read_exact(std::span(a.data(), n), *file); !r) return std::unexpected(r.error());
      if (auto r = read_exact(std::span(b.data(), n), FdReader{copy.get()}); !r) return std::unexpected(r.error());
      if (std::memcmp(a.data(), b.data(), n) != 0) {
        same = false;
        break;
      }
      left -= n;
    }
    if (same) return std::move(*file);
  }
  // No record matched, so the caller gets an error and leaves the file where it is.
  return std::unexpected(DesktopSyncError::local_message(std::string(kEditNotPreserved)));
}

}  // namespace quorvane::desktop_sync
