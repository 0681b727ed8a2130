#include "desktop_sync/provider/callbacks.hpp"

#include "common/log.hpp"
#include "common/text/utf8.hpp"
#include "desktop_sync/client/api.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/io.hpp"
#include "desktop_sync/provider/writing/moves.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane::desktop_sync {
namespace {

auto log() { return common::logger("quorvane::desktop_sync::sync_root"); }
auto moves_log() { return common::logger("quorvane::desktop_sync::sync_root::metadata_moves"); }

class ConnectionCallbacks final : public platform::SyncRootCallbacks {
 public:
  explicit ConnectionCallbacks(std::weak_ptr<SyncRootShared> shared) : shared_(std::move(shared)) {}
  void fetch_placeholders(platform::FetchPlaceholdersRequest& request) override {
    if (auto s = shared_.lock()) return on_fetch_placeholders(*s, request);
    request.fail();
  }
  void fetch_data(platform::FetchDataRequest& request) override {
    if (auto s = shared_.lock()) return on_fetch_data(*s, request);
    request.fail();
  }
  platform::Verdict notify_delete(const platform::DeleteNotice& notice) override {
    if (auto s = shared_.lock()) return on_notify_delete(*s, notice);
    return platform::Verdict::Deny;
  }
  platform::Verdict notify_rename(const platform::RenameNotice& notice) override {
    if (auto s = shared_.lock()) return on_notify_rename(*s, notice);
    return platform::Verdict::Deny;
  }
  platform::Verdict renaming(const platform::RenameNotice& notice) override {
    if (auto s = shared_.lock()) return on_renaming(*s, notice);
    return platform::Verdict::Deny;
  }
  void rename_completed(const platform::RenameCompletion& completion) override {
    if (auto s = shared_.lock()) on_rename_completion(*s, completion);
  }
  void changed(const platform::ChangeNotice& notice) override {
    if (auto s = shared_.lock()) on_changed_path(*s, notice);
  }

 private:
  std::weak_ptr<SyncRootShared> shared_;
};

bool is_own_process(const platform::CallerInfo& caller) { return caller.pid != 0 && caller.pid == ::getpid(); }

// A look into a folder, known to the passes while it runs (see FolderLooks).
class LookUnderWay {
 public:
  LookUnderWay(FolderLooks& looks, std::string folder_id) : looks_(looks), id_(std::move(folder_id)) {
    looks_.started(id_);
  }
  LookUnderWay(const LookUnderWay&) = delete;
  LookUnderWay& operator=(const LookUnderWay&) = delete;
  ~LookUnderWay() {
    if (!ended_) looks_.ended(id_, false);
  }
  // The folder's listing is stored.
  void made() {
    looks_.ended(id_, true);
    ended_ = true;
  }

 private:
  FolderLooks& looks_;
  std::string id_;
  bool ended_ = false;
};

// The identity as the completion carries it: "" for one that is not text.
std::string identity_node_id(const std::string& identity) {
  if (!common::utf8_valid(identity)) return {};
  return identity.substr(0, identity.find('|'));
}

}  // namespace

std::shared_ptr<platform::SyncRootCallbacks> make_sync_root_callbacks(std::weak_ptr<SyncRootShared> shared) {
  return std::make_shared<ConnectionCallbacks>(std::move(shared));
}

// ---- fetch callbacks ------------------------------------------------------------------------------

void on_fetch_placeholders(SyncRootShared& shared, platform::FetchPlaceholdersRequest& request) {
  auto warn = [](const DesktopSyncError& e) { log()->warn("Desktop sync enumeration: {}", e.text()); };
  // Every failure before the transfer is answered by failing the look; the transfer is
  // the one answer otherwise, whatever happens after it.
  auto refuse = [&](const DesktopSyncError& e) {
    warn(e);
    request.fail();
  };
  const std::string& identity = request.identity();
  const std::string folder_id = identity.empty() ? "root" : common::utf8_valid(identity) ? identity : std::string();
  LookUnderWay look(shared.looks(), folder_id);
  std::optional<Listing> fresh;
  {
    // Looks into different folders overlap, a few at a time.
    auto slot = shared.listings().take();
    auto listed = list_folder(shared, folder_id, nullptr);
    if (!listed) return refuse(listed.error());
    fresh = std::move(*listed);
  }
  auto folders = lock_folders(shared);
  if (!folders) return refuse(folders.error());
  auto entry = (*folders)->find(folder_id);
  if (entry == (*folders)->end()) return refuse(DesktopSyncError::invalid_data());
  const auto path = entry->second.path;

  if (folder_id == "root" && entry->second.listing && matter_check_needed(*entry->second.listing, *fresh)) {
    // The matter folders on disk are aligned by the next reconciliation first.
    if (auto t = from_port(request.transfer({}, true)); !t) warn(t.error());
    return;
  }
  bool dropped = drop_unshowable(shared, **folders, folder_id, nullptr, *fresh);
  std::vector<const Item*> children;
  children.reserve(fresh->items.size());
  for (const auto& [id, item] : fresh->items) children.push_back(&item);
  const auto specs = build_placeholder_infos(children);
  // Made one by one first, so that an item whose placeholder cannot be made is left out
  // alone rather than failing the whole folder; the transfer then finds them all there.
  auto made = shared.root().create_placeholders(path, specs);
  if (!made) return refuse(made.error());
  std::vector<platform::PlaceholderSpec> shown;
  std::vector<std::string> left_out;
  for (std::size_t i = 0; i < specs.size() && i < made->size(); ++i) {
    const auto& result = (*made)[i];
    if (!result && result.error().code != EEXIST) {
      const auto error = sync_root_error(result.error());
      if (!cannot_be_shown(error)) return refuse(error);
      warn_not_shown(shared, folder_id, *children[i], "its placeholder cannot be made: " + error.text());
      left_out.push_back(children[i]->id);
      continue;
    }
    shown.push_back(specs[i]);
  }
  if (auto t = from_port(request.transfer(shown, true)); !t) return warn(t.error());
  for (const auto& id : left_out) fresh->items.erase(id);
  if (dropped || !left_out.empty()) fresh->checkpoint.clear();

  for (const auto& [id, child] : fresh->items)
    if (!child.revision && !(*folders)->contains(id))
      (*folders)->emplace(id, SyncFolder{kept_path(path / child.name), std::nullopt, {}});
  const auto before = SharedListing::latest_stamp();
  entry->second.listing = std::move(*fresh);
  shared.shown().stored(folder_id, entry->second, before);
  look.made();
  // Kept at once (the folder's part alone): after a crash or a quit before the next pass,
  // the placeholders just made and the catalogue still agree, so that pass brings what
  // changed on the service meanwhile. A write that fails is left to the next pass.
  auto text = catalogue_text_after_look(shared, **folders, folder_id, before);
  folders = std::unexpected(DesktopSyncError::invalid_data());  // lets the folders go
  if (!text) return log_deferred(shared, *log(), "Desktop sync catalogue: ", text.error());
  if (auto w = write_catalogue(shared, std::move(*text)); !w) log_deferred(shared, *log(), "Desktop sync catalogue: ", w.error());
}

void on_fetch_data(SyncRootShared& shared, platform::FetchDataRequest& request) {
  auto refuse = [&](const DesktopSyncError& e) {
    log()->warn("Desktop sync hydration: {}", e.text());
    request.fail();
  };
  if (!shared.is_active()) return refuse(DesktopSyncError::session_expired());
  // No shortcut for a listed length of 0: the content the service sends decides.
  const auto identity = split_identity(request.identity());
  if (!identity.revision) return refuse(DesktopSyncError::invalid_data());
  auto body = download_item(shared.client(), shared.credential(), identity.node_id,
                            *identity.revision);
  if (!body) return refuse(body.error());
  std::optional<DownloadStream> stream(std::move(*body));
  // Not cleared: a chunk is read into before it is written out. As large as the listed
  // content and one byte more (so that its end shows without another read), at most a
  // chunk. A small document's is on the stack: from the heap, a chunk of 1 MiB is mapped
  // and unmapped for each fetch, and a smaller one handed back trims the thread's heap,
  // whose pages the next fetch faults in again.
  const std::size_t size = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(request.file_size() + 1, kSmallestHydrationChunk, kHydrationChunk));
  char small[kSmallestHydrationChunk];
  const auto chunk = size > sizeof small ? std::make_unique_for_overwrite<char[]>(size) : nullptr;
  const std::span<char> buffer(chunk ? chunk.get() : small, size);
  std::uint64_t offset = 0;
  for (bool end = false; !end;) {
    if (!shared.is_active()) return refuse(DesktopSyncError::session_expired());
    auto got = read_up_to(buffer, DownloadReader{*stream});
    if (!got) return refuse(got.error());
    const std::size_t filled = *got;
    end = filled < buffer.size();
    // Read to its end, the stream gives its connection back before the last piece lets
    // the reads waiting for it go on: the next document's fetch finds it in the pool.
    if (end) stream.reset();
    if (!shared.is_active()) return refuse(DesktopSyncError::session_expired());
    if (filled == 0) break;
    if (auto t = from_port(request.transfer(offset, std::as_bytes(buffer.first(filled)))); !t)
      return refuse(t.error());
    offset += filled;
  }
  // The file is as long as what the service sent, whatever length it was listed with.
  if (auto l = from_port(request.set_length(offset)); !l) return refuse(l.error());
}

// ---- delete and rename callbacks -------------------------------------------------------------------

platform::Verdict on_notify_delete(SyncRootShared& shared, const platform::DeleteNotice& notice) {
  // A folder placeholder is never deleted by another program, whatever its name.
  if (notice.directory) return is_own_process(notice.caller) ? platform::Verdict::Allow : platform::Verdict::Deny;
  if (is_temp_or_backup_name(notice.path) || is_own_process(notice.caller)) return platform::Verdict::Allow;
  // A document renamed away by the program that saves it anew, which drops its backup.
  if (is_undecided_rename(shared, notice.file_id)) return platform::Verdict::Allow;
  return platform::Verdict::Deny;
}

platform::Verdict on_notify_rename(SyncRootShared& shared, const platform::RenameNotice& notice) {
  // Editors and tools save through temporary and backup files beside the document: a file
  // renamed in its folder to a name that may be its backup is a local rename, which the
  // writer takes for a save in place when a new file takes the old name, and writes back
  // as a move otherwise (on_renaming holds the item meanwhile).
  const bool local = !notice.directory && notice.source_in_scope && notice.target_in_scope &&
                     may_be_backup_rename(notice.source, notice.target);
  if (local || is_own_process(notice.caller)) return platform::Verdict::Allow;

  auto refuse = [](const DesktopSyncError& e) {
    log()->debug("Desktop sync metadata rejected: {}", e.text());
    return platform::Verdict::Deny;
  };
  if (!shared.is_active()) return refuse(DesktopSyncError::session_expired());
  auto source = resolve_callback_path(notice.source);
  if (!source) return refuse(source.error());
  std::string id;
  const auto parts = split_identity(notice.identity);
  if (notice.identity.empty() || parts.node_id.empty()) {
    // No usable identity (a temporary file an editor renames over its document has none):
    // the item is the one listed at the path, and a path no item has is nobody's to refuse.
    auto found = find_node_by_path(shared, *source);
    if (!found) return refuse(found.error());
    if (!*found) return platform::Verdict::Allow;
    id = std::move(**found);
  } else {
    id = parts.node_id;
  }
  // Moves into or out of the root are never written back.
  if (!notice.source_in_scope || !notice.target_in_scope) return refuse(DesktopSyncError::invalid_data());
  auto target = resolve_callback_path(notice.target);
  if (!target) return refuse(target.error());
  // Back from a side-file name (an editor's backup put back) to where the service has it:
  // no change to send.
  if (is_temp_or_backup_name(*source)) {
    auto home = find_node_by_path(shared, *target);
    if (!home) return refuse(home.error());
    if (*home == id) return platform::Verdict::Allow;
  }
  if (auto r = write_back_metadata(shared, std::move(id), *source, *target, notice.file_id, false); !r)
    return refuse(r.error());
  return platform::Verdict::Allow;
}

platform::Verdict on_renaming(SyncRootShared& shared, const platform::RenameNotice& notice) {
  if (is_own_process(notice.caller)) return platform::Verdict::Allow;
  auto recorded = shared.renames().record(RecordedRename{0, notice.source, notice.target, notice.file_id,
                                                         notice.placeholder, notice.directory, notice.identity});
  if (!recorded) {
    log()->warn("Desktop sync rename not recorded: {}", recorded.error().text());
    return platform::Verdict::Deny;
  }
  if (notice.placeholder && !notice.directory && may_be_backup_rename(notice.source, notice.target)) {
    const auto parts = split_identity(notice.identity);
    if (!notice.identity.empty()) hold_undecided_rename(shared, parts.node_id, notice.target, notice.file_id);
  }
  return platform::Verdict::Allow;
}

void on_rename_completion(SyncRootShared& shared, const platform::RenameCompletion& completion) {
  // An identity that is not text, or none, is matched by file id and place.
  const std::string id = identity_node_id(completion.identity);
  // Matter folders follow the service's names; their renames are the program's own.
  if (id.size() >= 7 && id.starts_with("matter:")) return;
  auto warn = [](const DesktopSyncError& e) { moves_log()->warn("Desktop sync metadata completion: {}", e.text()); };
  auto path = resolve_callback_path(completion.target);
  if (!path) return warn(path.error());
  if (auto r = apply_local_move(shared, id, *path, completion.file_id); !r) warn(r.error());
}

void on_changed_path(SyncRootShared& shared, const platform::ChangeNotice& notice) {
  if (shared.is_active()) shared.changes().push(notice);
}

}  // namespace quorvane::desktop_sync
