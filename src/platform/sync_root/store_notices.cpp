// What the store tells: the provider's callbacks of other programs' changes, and the watcher
// of the provider's own.
#include "platform/sync_root/store_internal.hpp"

namespace quorvane::platform {

using namespace store_detail;

// With no callbacks to ask, the deletion is refused; only an explicit Allow lets it through.
bool SyncRootStore::deletion_allowed(const DeleteNotice& notice) {
  auto cb = use_callbacks();
  return cb && cb->notify_delete(notice) == Verdict::Allow;
}

void SyncRootStore::notify(ChangeNotice::Kind kind, std::string_view rel) {
  auto cb = use_callbacks();
  if (!cb) return;
  // Held through the call, so the provider hears of one change at a time.
  std::lock_guard l(notify_mu_);
  cb->changed(ChangeNotice{kind, full(rel)});
}

void SyncRootStore::notify_renamed(std::string_view from, std::string_view to) {
  auto cb = use_callbacks();
  if (!cb) return;
  // One lock over both halves: no other notice can fall between the old name and the new.
  std::lock_guard l(notify_mu_);
  cb->changed(ChangeNotice{ChangeNotice::Kind::RenamedFrom, full(from)});
  cb->changed(ChangeNotice{ChangeNotice::Kind::RenamedTo, full(to)});
}

void SyncRootStore::set_watcher(std::shared_ptr<StoreWatcher> watcher) {
  std::lock_guard l(watch_mu_);
  watcher_ = std::move(watcher);
}

void SyncRootStore::watch(std::string_view rel, StoreWatcher::Change change) {
  // Own reference, called after the lock is let go: a watcher replaced meanwhile stays alive until
  // its call returns.
  std::shared_ptr<StoreWatcher> w;
  {
    std::lock_guard l(watch_mu_);
    w = watcher_;
  }
  if (w) w->changed(rel, change);
}

}  // namespace quorvane::platform
