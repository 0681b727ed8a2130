#pragma once
// What the sync root calls: fetching a folder's children and a file's content, asking
// whether another program may delete or rename an item, telling of a finished rename and
// of changes other programs made. The callbacks receive the connection's shared state
// while it is alive.
#include "desktop_sync/provider/connection.hpp"
#include "platform/sync_root/sync_root.hpp"

#include <cstddef>
#include <memory>

namespace quorvane::desktop_sync {

// The content of a document reaches the sync root in pieces of this size.
inline constexpr std::size_t kHydrationChunk = 1 << 20;
// The smallest buffer a fetch reads into (a document listed without a length, or as empty,
// may be longer: it comes in pieces of this size).
inline constexpr std::size_t kSmallestHydrationChunk = 64 << 10;

void on_fetch_placeholders(SyncRootShared& shared, platform::FetchPlaceholdersRequest& request);
void on_fetch_data(SyncRootShared& shared, platform::FetchDataRequest& request);
platform::Verdict on_notify_delete(SyncRootShared& shared, const platform::DeleteNotice& notice);
platform::Verdict on_notify_rename(SyncRootShared& shared, const platform::RenameNotice& notice);
// Records another program's rename before it is made (RenameJournal); Deny when it cannot
// be recorded.
platform::Verdict on_renaming(SyncRootShared& shared, const platform::RenameNotice& notice);
void on_rename_completion(SyncRootShared& shared, const platform::RenameCompletion& completion);
// What the writer thread is fed: queued for it while the connection is live.
void on_changed_path(SyncRootShared& shared, const platform::ChangeNotice& notice);

// The callbacks a sync root is connected with: each hands its call to the function above
// while the shared state is alive, and refuses it (fail, Deny) once it is gone.
std::shared_ptr<platform::SyncRootCallbacks> make_sync_root_callbacks(std::weak_ptr<SyncRootShared> shared);

}  // namespace quorvane::desktop_sync
