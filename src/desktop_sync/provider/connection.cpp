/*
 * Guards the state that the sync root's callbacks share with the threads working beside them. The
 * lock helpers turn a lock that cannot be had into an ordinary error, and the small classes each
 * keep their own mutex, held for a single call. A change notice marks its folder as touched and is
 * queued in one step; a consumer then pops the queue with a deadline and learns when notices were
 * dropped. Memory of what was already logged keeps repeated failures from filling the log.
 */
#include "desktop_sync/provider/connection.hpp"

#include "common/log.hpp"
#include "desktop_sync/provider/rules.hpp"

namespace quorvane::desktop_sync {
namespace {

auto log() { return common::logger("quorvane::desktop_sync::sync_root"); }

}  // namespace

std::expected<FoldersGuard, DesktopSyncError> lock_folders(SyncRootShared& shared) {
  auto guard = shared.folders().lock();
  if (!guard) return std::unexpected(DesktopSyncError::invalid_data());
  return std::move(*guard);
}

std::expected<MovesGuard, DesktopSyncError> lock_moves(SyncRootShared& shared) {
  auto guard = shared.pending_moves().lock();
  if (!guard) return std::unexpected(DesktopSyncError::invalid_data());
  return std::move(*guard);
}

std::expected<JournalGuard, DesktopSyncError> lock_journal(SyncRootShared& shared) {
  auto guard = shared.journal().lock();
  if (!guard) return std::unexpected(DesktopSyncError::invalid_data());
  return std::move(*guard);
}

// Does not wait: nullopt stands for every result but Acquired, so a caller cannot tell a busy lock
// from a failed one.
std::optional<MovesGuard> try_lock_moves(SyncRootShared& shared) {
  std::optional<MovesGuard> guard;
  if (shared.pending_moves().try_lock(guard) != common::PoisonMutex<PendingMoves>::TryResult::Acquired) return std::nullopt;
  return guard;
}

bool ToldOnce::first(std::string key) {
  std::lock_guard l(mu_);
  // At capacity a new key empties the whole set, which bounds its size at the price that earlier
  // keys count as first again; a key already present clears nothing.
  if (keys_.size() >= kToldCapacity && !keys_.contains(key)) keys_.clear();
  return keys_.insert(std::move(key)).second;
}

void ToldOnce::forget(const std::string& key) {
  std::lock_guard l(mu_);
  keys_.erase(key);
}

void ConfirmedWrites::remember(const common::Uuid& operation, const WriteResult& result) {
  std::lock_guard l(mu_);
  results_.insert_or_assign(operation.to_string(), result);
}

// Returns a copy, so the result stays usable after the lock is released and the entry forgotten.
std::optional<WriteResult> ConfirmedWrites::find(const common::Uuid& operation) {
  std::lock_guard l(mu_);
  auto it = results_.find(operation.to_string());
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

void ConfirmedWrites::forget(const common::Uuid& operation) {
  std::lock_guard l(mu_);
  results_.erase(operation.to_string());
}

void ChangeQueue::push(platform::ChangeNotice notice) {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // Marked before the capacity check, so a notice dropped from a full queue still leaves its
    // folder touched. This takes the touches' mutex while holding the queue's; taking them in the
    // opposite order elsewhere could deadlock.
    if (touches_) touches_->touch(notice.path);
    if (notices_.size() >= kChangeQueueCapacity) {
      lost_ = true;
      return;
    }
    notices_.push_back(std::move(notice));
  }
  cv_.notify_one();
}

// Closed wins over everything, then queued notices, then Lost. With a full queue and one more
// notice dropped, the consumer gets every queued notice first and Lost once after them. out is
// written for Notice alone.
ChangeQueue::Pop ChangeQueue::pop_until(std::chrono::steady_clock::time_point deadline, platform::ChangeNotice& out) {
  std::unique_lock l(mu_);
  if (!cv_.wait_until(l, deadline, [&] { return closed_ || lost_ || !notices_.empty(); })) return Pop::TimedOut;
  if (closed_) return Pop::Closed;
  if (!notices_.empty()) {
    out = std::move(notices_.front());
    notices_.pop_front();
    return Pop::Notice;
  }
  lost_ = false;
  return Pop::Lost;
}

void ChangeQueue::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
    // Notices still queued are discarded, not drained; later pushes return without touching or
    // queuing.
    notices_.clear();
  }
  cv_.notify_all();
}

void LocalTouches::touch(const std::filesystem::path& path) {
  std::lock_guard l(mu_);
  if (taken_.everything) return;
  // At capacity the set collapses to "everything", even if this folder is already in it: more
  // folders get looked at than needed, but none is missed.
  if (taken_.folders.size() >= kTouchedCapacity) {
    taken_.folders.clear();
    taken_.everything = true;
    return;
  }
  // The parent is what gets recorded: /r/a/../b/f.txt marks /r/b.
  taken_.folders.insert(path.lexically_normal().parent_path());
}

// The made-up name "x" is cut off again by parent_path(), so the folder itself is marked rather
// than its parent.
void LocalTouches::touch_folder(const std::filesystem::path& folder) { touch(folder / "x"); }

void LocalTouches::touch_everything() {
  std::lock_guard l(mu_);
  taken_.folders.clear();
  taken_.everything = true;
}

void FolderLooks::started(const std::string& folder_id) {
  std::lock_guard l(mu_);
  under_way_.insert(folder_id);
}

void FolderLooks::ended(const std::string& folder_id, bool made) {
  std::lock_guard l(mu_);
  // Erasing through the iterator removes one entry, not all equal ones. A look that ends without a
  // stored listing leaves no trace in made_.
  if (auto it = under_way_.find(folder_id); it != under_way_.end()) under_way_.erase(it);
  if (made) made_.insert(folder_id);
}

void FolderLooks::pass_begins() {
  std::lock_guard l(mu_);
  // Looks still under way are kept, so one that began before this pass still counts for it.
  made_.clear();
}

bool FolderLooks::looked(const std::string& folder_id) {
  std::lock_guard l(mu_);
  return under_way_.contains(folder_id) || made_.contains(folder_id);
}

bool LocalTouches::Taken::contains(const std::filesystem::path& folder) const {
  // Nothing touched (the usual pass): no path is made normal for each folder.
  return everything || (!folders.empty() && folders.contains(folder.lexically_normal()));
}

LocalTouches::Taken LocalTouches::take() {
  std::lock_guard l(mu_);
  // Swapped for an empty record under the lock: a touch arriving later belongs to the next take,
  // and none falls in between.
  return std::exchange(taken_, Taken{});
}

bool LocalTouches::touched(const std::filesystem::path& folder) {
  std::lock_guard l(mu_);
  return taken_.contains(folder);
}

void WriterLifetime::started() {
  std::lock_guard l(mu_);
  running_ = true;
}

void WriterLifetime::ended() {
  {
    std::lock_guard l(mu_);
    running_ = false;
  }
  cv_.notify_all();
}

// Returns true at once when nothing is running, and false if the bound passes first.
bool WriterLifetime::wait_ended(std::chrono::milliseconds bound) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return !running_; });
}

void log_deferred(SyncRootShared& shared, spdlog::logger& log, std::string_view what, const DesktopSyncError& error) {
  const std::string text = error.text();
  // The set is asked for disk faults alone, so other errors use no space in it. The key leaves out
  // what: the same fault text met in another operation goes to debug level.
  if (is_disk_fault(error) && shared.told().first("disk|" + text))
    log.warn("{}{}", what, text);
  else
    log.debug("{}{}", what, text);
}

void warn_not_shown(SyncRootShared& shared, const std::string& folder_id, const Item& item, std::string_view why) {
  // The reason is part of the key, so an item that fails in a new way is reported again, while a
  // repeat logs nothing.
  if (shared.told().first("not shown|" + folder_id + "|" + item.id + "|" + std::string(why)))
    log()->warn("Desktop sync item not shown: \"{}\" ({}) in {}: {}", item.name, item.id, folder_id, why);
}

}  // namespace quorvane::desktop_sync
