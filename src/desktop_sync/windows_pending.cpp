// Interim bodies of the delete and rename callbacks, the change notices and the writer
// thread, which the rename and write-back code replaces. Until then a connected root
// answers safely: other programs delete and rename no placeholder, and local edits stay
// on disk unsent.
#include "desktop_sync/windows.hpp"

#include <unistd.h>

namespace app_lib::desktop_sync {

platform::Verdict on_notify_delete(SyncRootShared&, const platform::DeleteNotice& notice) {
  return notice.caller.pid == ::getpid() ? platform::Verdict::Allow : platform::Verdict::Deny;
}

platform::Verdict on_notify_rename(SyncRootShared&, const platform::RenameNotice& notice) {
  return notice.caller.pid == ::getpid() ? platform::Verdict::Allow : platform::Verdict::Deny;
}

void on_rename_completion(SyncRootShared&, const platform::RenameCompletion&) {}

void on_changed_path(SyncRootShared&, const platform::ChangeNotice&) {}

void desktop_sync_writer_thread(std::filesystem::path, std::shared_ptr<SyncRootShared>) {}

}  // namespace app_lib::desktop_sync
