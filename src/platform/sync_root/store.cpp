// The store's folder and paths, its connection to the provider, and the per-entry locks.
#include "platform/sync_root/store.hpp"

#include "common/os_error.hpp"
#include "platform/sync_root/store_internal.hpp"

namespace quorvane::platform {

using namespace store_detail;

// An explicit message wins; the system's text for the code is only the fallback.
std::string SyncRootError::text() const { return message.empty() ? common::os_error_text(code) : message; }

SyncRootStore::SyncRootStore(std::filesystem::path store, std::filesystem::path root, common::UniqueFd fd)
    : store_(std::move(store)), root_(std::move(root)), store_fd_(std::move(fd)) {}

// Prepares the folder, marks it as a sync root in its own state record, and only then builds the
// object, so a failure at any step leaves no store behind, though the folder may already have been
// created.
SyncResult<std::shared_ptr<SyncRootStore>> SyncRootStore::open(const std::filesystem::path& store,
                                                               const std::filesystem::path& root) {
  if (!store.is_absolute() || !root.is_absolute()) return fail_code(EINVAL);
  std::error_code ec;
  std::filesystem::create_directories(store, ec);
  if (ec) return fail_code(ec.value());
  // O_NOFOLLOW refuses a store path whose last part is a symbolic link, which create_directories
  // accepts when it leads to a folder.
  common::UniqueFd fd(::open(store.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_errno();
  auto state = read_state(fd.get());
  if (!state) {
    if (state.error().code == ENOTSUP)
      return std::unexpected(refusal(ENOTSUP, "The sync root's file system keeps no extended attributes"));
    return std::unexpected(state.error());
  }
  // A folder already marked keeps its record untouched; one without the mark gets a fresh record
  // in place of whatever state it had.
  if (!*state || !(*state)->sync_root) {
    NodeState s;
    s.sync_root = true;
    if (auto w = write_state(fd.get(), s); !w) {
      if (w.error().code == ENOTSUP)
        return std::unexpected(refusal(ENOTSUP, "The sync root's file system keeps no extended attributes"));
      return std::unexpected(w.error());
    }
  }
  return std::shared_ptr<SyncRootStore>(new SyncRootStore(store, root.lexically_normal(), std::move(fd)));
}

// Compares whole path components, not characters: with root /home/u/Docs, the path
// /home/u/Docs/a/b/ gives "a/b", the root itself gives "", and /home/u/Docs2/a fails with EINVAL.
SyncResult<std::string> SyncRootStore::relative(const std::filesystem::path& full) const {
  if (!full.is_absolute()) return fail_code(EINVAL);
  auto it = full.begin();
  for (const auto& part : root_) {
    // A root written with a trailing separator ends in an empty component, which must not be
    // matched against a name.
    if (part.empty()) continue;
    if (it == full.end() || *it != part) return fail_code(EINVAL);
    ++it;
  }
  std::string rel;
  for (; it != full.end(); ++it) {
    const std::string part = it->string();
    if (part.empty()) continue;  // a trailing separator
    if (!valid_name(part)) return fail_code(EINVAL);
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return rel;
}

std::filesystem::path SyncRootStore::full(std::string_view rel) const {
  // Appending an empty path would add a trailing separator to the root.
  return rel.empty() ? root_ : root_ / std::filesystem::path(std::string(rel));
}

// ---- connection -------------------------------------------------------------------------

void SyncRootStore::attach(std::shared_ptr<SyncRootCallbacks> callbacks) {
  std::lock_guard l(conn_mu_);
  callbacks_ = std::move(callbacks);
}

bool SyncRootStore::attached() {
  std::lock_guard l(conn_mu_);
  return callbacks_ != nullptr;
}

bool SyncRootStore::detach(std::chrono::milliseconds bound) {
  std::unique_lock l(conn_mu_);
  // Cleared before the wait, so use_callbacks hands out nothing new and the count can only fall
  // unless attach is called again.
  callbacks_.reset();
  const bool idle = conn_cv_.wait_for(l, bound, [&] { return in_flight_ == 0; });
  l.unlock();
  // Once the callbacks are idle, every fetch thread is past its call and about to end.
  reap_fetches(idle);
  return idle;
}

SyncRootStore::CallbackUse SyncRootStore::use_callbacks() {
  std::lock_guard l(conn_mu_);
  // The check and the count share one lock with detach: a use is either counted before the
  // callbacks are cleared, and waited for, or gets none.
  if (!callbacks_) return CallbackUse(this, nullptr);
  ++in_flight_;
  return CallbackUse(this, callbacks_);
}

// ---- locks ------------------------------------------------------------------------------

std::shared_ptr<std::mutex> SyncRootStore::keyed_lock(std::map<ino_t, std::weak_ptr<std::mutex>>& map, ino_t ino) {
  // The map holds only weak references, so callers share one mutex per inode just as long as
  // somebody keeps the returned pointer; keep it for as long as the mutex is locked.
  std::lock_guard l(locks_mu_);
  auto& slot = map[ino];
  if (auto existing = slot.lock()) return existing;
  auto fresh = std::make_shared<std::mutex>();
  slot = fresh;
  // Forget the slots nobody holds any more, now and then.
  if (map.size() > 1024)
    for (auto it = map.begin(); it != map.end();) it = it->second.expired() ? map.erase(it) : std::next(it);
  // The sweep cannot drop this entry's slot, because fresh still owns the mutex.
  return fresh;
}

std::shared_ptr<std::mutex> SyncRootStore::node_lock(ino_t ino) { return keyed_lock(node_locks_, ino); }

}  // namespace quorvane::platform
