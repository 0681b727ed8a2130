#pragma once
// The sync root of one file-service session on this computer: its folders, the state its
// callbacks, writer thread and the 20-second pass share, its registration and release,
// the stored session, start at log-on, the file manager's side-pane entry and the
// recovery records of unsent edits.
//
// Where things are (cache: the application cache folder; data: the application data
// folder; <credential> and <identity>: lower-case hexadecimal SHA-256 digests):
//   cache/desktop-sync/<credential>/Quorvane        the sync-root folder (a mount point)
//   cache/desktop-sync/<credential>/catalogue.json  the known folders and their children
//   cache/desktop-sync/<credential>/metadata/       records of local moves
//   cache/desktop-sync/<credential>/writes/         an older journal folder, emptied at connect
//   data/desktop-sync/store/<credential>/           the real files behind the mount
//   data/desktop-sync/recovery/<identity>/          the write journal and preserved edits
// The journal holds the only copy of edits not yet sent, so it lives in the data folder,
// where cache cleaners do not reach.
#include "common/os_error.hpp"
#include "common/sync.hpp"
#include "common/uuid.hpp"
#include "desktop_sync/api.hpp"
#include "desktop_sync/api_records.hpp"
#include "desktop_sync/mod.hpp"
#include "desktop_sync/windows_connection.hpp"
#include "platform/credentials.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/sync_root.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class PathResolver;
}

namespace app_lib::desktop_sync {

inline constexpr std::string_view kProductName = "Quorvane";
inline constexpr std::string_view kSessionService = "tech.tessary.quorvane.desktop-sync";
inline constexpr std::string_view kSessionUser = "active";

// What the sync-root side reaches of the system. The program uses
// default_provider_environment; tests give their own backends.
struct ProviderEnvironment {
  std::filesystem::path cache_dir;  // the application cache folder
  std::filesystem::path data_dir;   // the application data folder
  platform::SyncRootPlatform* roots = nullptr;
  platform::CredentialStore* credentials = nullptr;
  platform::DesktopEntries* desktop = nullptr;
  // The running program, for the start-at-log-on entry.
  std::function<std::expected<std::filesystem::path, int>()> current_exe;
};
// The FUSE sync root, the Secret Service and the XDG entries of this user; an error text
// when a folder cannot be resolved.
std::expected<ProviderEnvironment, std::string> default_provider_environment(const shell::PathResolver& paths);

// ---- connection state ----------------------------------------------------------------------

struct SyncFolder {
  std::filesystem::path path;
  std::optional<Listing> listing;  // absent: known but never listed
  // Per file item, when its local entry was first found missing.
  std::map<std::string, std::chrono::steady_clock::time_point> first_seen;
};
using FolderMap = std::map<std::string, SyncFolder>;

// A local move written back to the file service and not yet settled.
struct PendingMove {
  std::filesystem::path source;
  std::filesystem::path target;
  std::string previous_parent;
  MetadataResult result;
  std::filesystem::path record_path;
  std::chrono::steady_clock::time_point created;
  std::uint64_t file_id = 0;
};

struct WriteLock {};

struct SyncRootShared {
  SyncRootShared(FileServiceClient client, Session session, std::filesystem::path catalogue,
                 std::filesystem::path recovery, FolderMap folders, bool active, ProviderEnvironment env)
      : service_client(std::move(client)), connected_session(std::move(session)),
        catalogue_path(std::move(catalogue)), recovery_dir(std::move(recovery)), synced_folders(std::move(folders)),
        is_active(active), environment(std::move(env)) {}
  SyncRootShared(const SyncRootShared&) = delete;
  SyncRootShared& operator=(const SyncRootShared&) = delete;

  FileServiceClient service_client;
  Session connected_session;
  std::filesystem::path catalogue_path;
  std::filesystem::path recovery_dir;
  // The sync root itself: every operation on its placeholders and files goes through it.
  std::shared_ptr<platform::SyncRoot> root;
  common::PoisonMutex<FolderMap> synced_folders;
  common::PoisonMutex<std::map<std::string, PendingMove>> pending_moves;
  common::PoisonMutex<WriteLock> write_lock;
  std::atomic<bool> is_active;
  ProviderEnvironment environment;
};

// cache/"desktop-sync"/<SHA-256 of the credential>. Creates nothing.
std::filesystem::path session_data_dir(const std::filesystem::path& cache_dir, std::string_view credential);
// data/"desktop-sync"/"store"/<SHA-256 of the credential>: the files behind the mount.
std::filesystem::path session_store_dir(const std::filesystem::path& data_dir, std::string_view credential);

// The folders of the catalogue reachable from "root", every checkpoint emptied.
std::expected<FolderMap, DesktopSyncError> load_catalogue(const std::filesystem::path& session_data_dir);

// A failure of the sync root as a desktop-sync error: LocalProvider carrying the errno
// value, or the sync root's own text with the kind of its code. (The counterpart of
// Cloud Files' HRESULT mapping.)
DesktopSyncError sync_root_error(const platform::SyncRootError& error);

// ---- recovery records -------------------------------------------------------------------------

struct RecoveryEntry {
  std::string name;
  std::filesystem::path content_path;
  std::string parent;
  common::Uuid operation;
  std::optional<common::Uuid> document_id;
  std::optional<common::Uuid> case_id;
  bool blocked = false;
};

// origin without trailing '/', "|", tenantId, "|", userId.
std::string recovery_identity_text(const Session& session);
// data/"desktop-sync"/"recovery"/<SHA-256 of the identity text>.
std::filesystem::path recovery_dir_of(const std::filesystem::path& data_dir, const Session& session);
// Creates the identity's recovery folder and moves into it the records of the older
// journal folder (session data folder, "writes").
std::expected<std::filesystem::path, DesktopSyncError> prepare_session_dirs(const Session& session,
                                                                            const std::filesystem::path& data_dir,
                                                                            const std::filesystem::path& session_data_dir);
std::expected<std::vector<RecoveryEntry>, DesktopSyncError> list_recoveries(const SyncRootConnection& connection);
std::expected<void, DesktopSyncError> unblock_recovery(const SyncRootConnection& connection,
                                                       const common::Uuid& operation, const WriteResult& result);

// ---- stored session ---------------------------------------------------------------------------

// The stored text read back: an object with the four keys (others skipped) or an array
// of the four values; nothing but white space after it.
std::optional<Session> parse_stored_session(std::string_view text);
std::expected<platform::CredentialEntry, DesktopSyncError> open_session_entry(platform::CredentialStore& store);
std::expected<std::optional<Session>, DesktopSyncError> load_stored_session(platform::CredentialStore& store);
// Switches start at log-on off first, then deletes the entry (none is fine).
std::expected<void, DesktopSyncError> forget_stored_session(const ProviderEnvironment& env);

// ---- start at log-on and the side-pane entry ----------------------------------------------------

// Never fails to its caller; failures are logged.
void set_autostart(const ProviderEnvironment& env, bool enable);
// The side-pane entry of the sync root; removed again by remove_explorer_namespace.
std::expected<void, common::IoError> write_explorer_namespace(platform::DesktopEntries& desktop,
                                                              const std::filesystem::path& root);
// Removes only an entry that still points at root: a newer root's entry stays.
std::expected<void, common::IoError> remove_explorer_namespace(platform::DesktopEntries& desktop,
                                                               const std::filesystem::path& root);

// ---- registration and release -------------------------------------------------------------------

std::expected<SyncRootConnection, DesktopSyncError> connect_session(const Session& session,
                                                                   const ProviderEnvironment& env);
std::expected<SyncRootConnection, DesktopSyncError> register_sync_root(const Session& session,
                                                                      const std::filesystem::path& session_data_dir,
                                                                      const std::filesystem::path& recovery_dir,
                                                                      bool start, const ProviderEnvironment& env);
void disconnect_sync_root(SyncRootConnection& connection);
std::expected<void, DesktopSyncError> cleanup_stored_sync_root(const Session& session, const ProviderEnvironment& env);

// ---- what the sync root calls, and what the release and the writer run ---------------------------
// The callbacks receive the connection's shared state while it is alive.

void on_fetch_placeholders(SyncRootShared& shared, platform::FetchPlaceholdersRequest& request);
void on_fetch_data(SyncRootShared& shared, platform::FetchDataRequest& request);
platform::Verdict on_notify_delete(SyncRootShared& shared, const platform::DeleteNotice& notice);
platform::Verdict on_notify_rename(SyncRootShared& shared, const platform::RenameNotice& notice);
void on_rename_completion(SyncRootShared& shared, const platform::RenameCompletion& completion);
// What the file-system watcher of the writer thread is fed.
void on_changed_path(SyncRootShared& shared, const platform::ChangeNotice& notice);
// Removes the placeholders of a folder's known children from disk, depth first.
std::expected<void, DesktopSyncError> remove_folder_subtree(SyncRootShared& shared, FolderMap& folders,
                                                            std::string_view folder_id);
void desktop_sync_writer_thread(std::filesystem::path root, std::shared_ptr<SyncRootShared> shared);

}  // namespace app_lib::desktop_sync
