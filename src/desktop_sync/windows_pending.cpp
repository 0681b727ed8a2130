// Interim bodies of the callbacks, the subtree removal and the writer thread, which the
// placeholder, reconciliation, rename and write-back code replaces. Until then a
// connected root answers safely: nothing is listed or fetched (a look fails), other
// programs delete and rename nothing, and the release leaves placeholders to the
// unregistration (which drops those without content and keeps the rest as plain files).
#include "desktop_sync/windows.hpp"

#include <unistd.h>

namespace app_lib::desktop_sync {

void on_fetch_placeholders(SyncRootShared&, platform::FetchPlaceholdersRequest& request) { request.fail(); }

void on_fetch_data(SyncRootShared&, platform::FetchDataRequest& request) { request.fail(); }

platform::Verdict on_notify_delete(SyncRootShared&, const platform::DeleteNotice& notice) {
  return notice.caller.pid == ::getpid() ? platform::Verdict::Allow : platform::Verdict::Deny;
}

platform::Verdict on_notify_rename(SyncRootShared&, const platform::RenameNotice& notice) {
  return notice.caller.pid == ::getpid() ? platform::Verdict::Allow : platform::Verdict::Deny;
}

void on_rename_completion(SyncRootShared&, const platform::RenameCompletion&) {}

void on_changed_path(SyncRootShared&, const platform::ChangeNotice&) {}

std::expected<void, DesktopSyncError> remove_folder_subtree(SyncRootShared&, FolderMap&, std::string_view) {
  return {};
}

void desktop_sync_writer_thread(std::filesystem::path, std::shared_ptr<SyncRootShared>) {}

}  // namespace app_lib::desktop_sync
