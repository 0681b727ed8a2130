#pragma once
// The sync root of one file-service session on this computer: its folders, the state its
// callbacks, writer thread and the 20-second pass share, its placeholders, catalogue and
// their reconciliation with the file service, opening synced items, its registration and
// release, the stored session, start at log-on, the file manager's side-pane entry and
// the recovery records of unsent edits.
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
#include "platform/opener.hpp"
#include "platform/sync_root.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class PathResolver;
}
namespace spdlog {
class logger;
}

namespace app_lib::desktop_sync {

inline constexpr std::string_view kProductName = "Quorvane";
inline constexpr std::string_view kSessionService = "tech.tessary.quorvane.desktop-sync";
inline constexpr std::string_view kSessionUser = "active";

// The clocks of writing local changes back. The defaults are the program's; tests shorten them.
struct WriteTimings {
  // The writer gathers change notices this long, then runs one local write pass.
  std::chrono::milliseconds cycle{2000};
  // A new or edited file is journaled once its stamp has stayed the same this long.
  std::chrono::milliseconds settle{2000};
  // A failed write waits (2 << n) of these after its (n+1)-th failure in a row (n at most 5).
  std::chrono::milliseconds retry_unit{1000};
  // A pending move older than this is settled by the session pass.
  std::chrono::milliseconds move_due{2000};
  // How long a release waits for the writer thread to finish what it is doing.
  std::chrono::milliseconds writer_stop{5000};
};

// What the sync-root side reaches of the system. The program uses
// default_provider_environment; tests give their own backends.
struct ProviderEnvironment {
  std::filesystem::path cache_dir;  // the application cache folder
  std::filesystem::path data_dir;   // the application data folder
  platform::SyncRootPlatform* roots = nullptr;
  platform::CredentialStore* credentials = nullptr;
  platform::DesktopEntries* desktop = nullptr;
  platform::Opener* opener = nullptr;  // opens synced items with the desktop's handlers
  // The running program, for the start-at-log-on entry.
  std::function<std::expected<std::filesystem::path, int>()> current_exe;
  WriteTimings write_timings;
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
  // False while the write-back's request is out: the item is claimed, nothing is settled yet.
  bool answered = true;
};

struct WriteLock {};

// What other programs changed under the root, handed from the sync root's threads to the
// writer thread. Bounded: the sync root's threads never wait on it; a notice that finds it
// full is dropped and the reader is told once that some were lost.
inline constexpr std::size_t kChangeQueueCapacity = 1024;
class ChangeQueue {
 public:
  void push(platform::ChangeNotice notice);
  enum class Pop { Notice, Lost, TimedOut, Closed };
  // The next notice, waiting until deadline; Lost once after notices were dropped.
  Pop pop_until(std::chrono::steady_clock::time_point deadline, platform::ChangeNotice& out);
  // Wakes the reader; from now on nothing is queued and every pop answers Closed.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::ChangeNotice> notices_;
  bool lost_ = false;
  bool closed_ = false;
};

// Whether the writer thread of a connection still runs, so that a release can wait for it.
class WriterLifetime {
 public:
  void started();
  void ended();
  // True when no writer runs (or it ended within the bound).
  bool wait_ended(std::chrono::milliseconds bound);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
};

// What was told once already: a warning that a pass would otherwise repeat every time
// (an item that cannot be shown, a disk fault) is logged the first time only. Bounded: when
// full it starts afresh, so a long-lived fault may be told again.
inline constexpr std::size_t kToldCapacity = 4096;
class ToldOnce {
 public:
  // True the first time a key is given (until forget or a start afresh).
  bool first(std::string key);
  // The key may be told again (its cause went away).
  void forget(const std::string& key);

 private:
  std::mutex mu_;
  std::set<std::string> keys_;
};

// Writes the service confirmed whose journal records could not be rewritten to say so (a
// full or read-only data folder): kept in memory for the life of the connection, so that
// they are never sent again nor listed as recoveries while their records wait.
class ConfirmedWrites {
 public:
  void remember(const common::Uuid& operation, const WriteResult& result);
  std::optional<WriteResult> find(const common::Uuid& operation);
  void forget(const common::Uuid& operation);

 private:
  std::mutex mu_;
  std::map<std::string, WriteResult> results_;
};

// A failure of the local disk (full, read-only, failing), as opposed to a step that simply
// has to wait: logged at warning level once per cause rather than at debug every pass.
bool is_disk_fault(const DesktopSyncError& error);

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
  ChangeQueue changes;
  WriterLifetime writer;
  ToldOnce told;
  ConfirmedWrites confirmed;
};

// cache/"desktop-sync"/<SHA-256 of the credential>. Creates nothing.
std::filesystem::path session_data_dir(const std::filesystem::path& cache_dir, std::string_view credential);
// data/"desktop-sync"/"store"/<SHA-256 of the credential>: the files behind the mount.
std::filesystem::path session_store_dir(const std::filesystem::path& data_dir, std::string_view credential);

// The folders of the catalogue reachable from "root", every checkpoint emptied.
std::expected<FolderMap, DesktopSyncError> load_catalogue(const std::filesystem::path& session_data_dir);

// Replaces `target` with `bytes` through a new temporary file in its folder (".tmp" and 6
// random letters or digits), flushed before the move, and with flush_folder the folder
// after it. A failed write is InvalidData, any other failure LocalProvider; the temporary
// file never stays behind.
std::expected<void, DesktopSyncError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                   bool flush_folder);

// Whether path lies at or below base (whole components compared): the rest below it.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& base);
// A folder moved from old_path to new_path takes its own entry and every entry below it along.
void rebase_folder_paths(FolderMap& folders, const std::filesystem::path& old_path, const std::filesystem::path& new_path);

// Ids of the file service compared as this program writes them: UUID text as lower-case
// hyphenated UUIDs (any text form of the same UUID is the same id), "<kind>:<uuid>" node ids
// by their kind and UUID; text that holds no UUID byte for byte.
bool same_uuid_text(std::string_view a, std::string_view b);
bool same_node_id(std::string_view a, std::string_view b);
// The item of the listing whose id is id in that sense.
const Item* listed_item(const Listing& listing, std::string_view id);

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

// ---- placeholders ---------------------------------------------------------------------------------
// Every item the sync root shows is a placeholder whose identity is the item's node id, and
// for a file also "|" and its revision. The sync root goes through SyncRootShared::root.

// The node-id kinds whose files are placed writable: "case:", "folder:", "document:".
bool is_writable_kind(std::string_view id);
// "document:<uuid>|<revision>" for a file, the node id alone for a folder.
std::string placeholder_identity(const Item& item);
// An identity read back: "" is "root"; bytes that are not UTF-8 give an empty node id.
// The node id is the text before the first "|", the revision the text after it.
struct IdentityParts {
  std::string node_id;
  std::optional<std::string> revision;
};
IdentityParts split_identity(std::string_view identity);
// What the sync root needs to create the item's placeholder. A file listed without a
// size, or with 0 or less, gets a length that is not known: its content sets it.
platform::PlaceholderSpec placeholder_spec(const Item& item);
std::vector<platform::PlaceholderSpec> build_placeholder_infos(const std::vector<const Item*>& items);

// Per file item, when its local entry was first found missing (SyncFolder::first_seen).
using FirstSeen = std::map<std::string, std::chrono::steady_clock::time_point>;
// How long a listed file may be missing before its placeholder is made again.
inline constexpr std::chrono::seconds kMissingFileGrace{10};

std::expected<void, DesktopSyncError> create_placeholder(SyncRootShared& shared, const std::filesystem::path& parent,
                                                         const Item& item);
// Brings the placeholder at `local` to `item` (created when there is no previous item);
// true when something changed on disk. Folders are never updated here. A new revision
// dehydrates the file, unless it holds changes not in sync (refused: an error), and
// never turns another item's placeholder into this one's.
std::expected<bool, DesktopSyncError> update_placeholder(SyncRootShared& shared, const std::filesystem::path& parent,
                                                         const std::filesystem::path& local, const Item* previous,
                                                         const Item& item, FirstSeen& first_seen);
// Removes `local` when it is still the item's own placeholder, or a plain file whose edit
// the journal holds. Success also means "nothing there to remove" or "not the item's".
std::expected<void, DesktopSyncError> remove_placeholder(SyncRootShared& shared, const std::filesystem::path& local,
                                                         const Item& item);
// Makes a written-back local file or folder the item's placeholder (or gives an existing
// placeholder the item's identity); in sync only with `mark`.
std::expected<void, DesktopSyncError> convert_to_placeholder(SyncRootShared& shared, const std::filesystem::path& local,
                                                             const Item& item, std::uint32_t state, bool mark);
// The folder asks for its children again when next looked into.
std::expected<void, DesktopSyncError> enable_population(SyncRootShared& shared, const std::filesystem::path& folder);
std::expected<platform::PlaceholderInfo, DesktopSyncError> read_placeholder_info(platform::SyncFile& file);
// The placeholder state bits of the entry at path (never fetches).
std::expected<std::uint32_t, DesktopSyncError> placeholder_state(SyncRootShared& shared,
                                                                 const std::filesystem::path& path);

// The error of an update or an open that met another item's placeholder at the path.
inline constexpr std::string_view kOtherItemsPlaceholder = "Another item's placeholder is at this path";

// ---- catalogue and folder listing ------------------------------------------------------------------

// Replaces catalogue.json with the listed folders of the map (the caller holds the
// synced_folders lock). Never leaves a partly written catalogue.
std::expected<void, DesktopSyncError> save_catalogue(SyncRootShared& shared, const FolderMap& folders);
// The folder's children from the file service: incremental from `previous` when its
// checkpoint and records allow it, otherwise in full; a 409 is asked once more in full.
std::expected<Listing, DesktopSyncError> list_folder(SyncRootShared& shared, std::string_view folder_id,
                                                     const Listing* previous);
// Whether the root's matter folders must be looked at on disk before its listing is used.
bool matter_check_needed(const Listing& stored, const Listing& fresh);
// Takes out of a fresh listing of folder_id what the sync root cannot show, each item told
// once at warning level with its name: an id that is the root, the folder itself or one of
// its ancestors (a listing cycle), a name no file can have here (longer than 255 bytes),
// and the second of two items with one name: the one the folder already shows stays,
// otherwise the one of the lowest id (byte order). An id another folder already shows is
// also left out, until that folder lets it go (an item moved on the service). Only ids
// new to the folder's previous listing are looked for elsewhere. True when any item was
// taken out: the listing must then be asked in full next time. Called with the folders
// map locked.
bool drop_unshowable(SyncRootShared& shared, const FolderMap& folders, const std::string& folder_id,
                     const Listing* previous, Listing& fresh);
// Whether an item's placeholder failed for a cause of the item's own (its name or its
// length cannot be a file's here), which no retry mends.
bool cannot_be_shown(const DesktopSyncError& error);
// A step left for a later pass: logged at debug level as `what` and the error's text, but
// a disk fault at warning level the first time its cause is met (SyncRootShared::told).
void log_deferred(SyncRootShared& shared, spdlog::logger& log, std::string_view what, const DesktopSyncError& error);
// Tells once, at warning level, that the item is not shown and why.
void warn_not_shown(SyncRootShared& shared, const std::string& folder_id, const Item& item, std::string_view why);

// ---- reconciliation ---------------------------------------------------------------------------------

// Every listed folder, parents first, brought in step with the file service. SessionExpired
// ends the pass; other failures of a folder are logged and the pass goes on.
std::expected<void, DesktopSyncError> refresh_all_folders(SyncRootShared& shared);
// One folder brought in step: placeholders created, updated and removed, matter folders
// renamed (root), the folder's listing and catalogue.json saved. Does nothing (success)
// for a folder that is not listed, busy, or changed by another thread meanwhile.
std::expected<void, DesktopSyncError> reconcile_folder(SyncRootShared& shared, std::string_view folder_id);
bool folder_unchanged(const SyncFolder& current, const SyncFolder& snapshot);
// Deletes in-sync placeholders of the folder that no expected name names; true when it
// deleted something. Never fails.
bool sweep_stray_placeholders(SyncRootShared& shared, const std::filesystem::path& folder,
                              const std::vector<std::string>& expected_names);

// ---- opening a synced item --------------------------------------------------------------------------

// The local path of the document's placeholder ("document:" + document_id), with the
// placeholders of it and of its folders created where missing. Opens nothing.
std::expected<std::filesystem::path, DesktopSyncError> ensure_document_path(const SyncRootConnection& connection,
                                                                           std::string_view document_id);
std::expected<std::optional<std::string>, DesktopSyncError> known_child_name(SyncRootShared& shared,
                                                                            std::string_view parent,
                                                                            std::string_view child);
// Opens a path of the sync root with the desktop's default handler (the environment's
// opener), a file placeholder fully fetched first. A file that could start a program (an
// executable, a script, a launcher or installer by its name or its first bytes) and
// anything that is neither a file nor a folder is never handed to a handler: its folder
// is opened instead, with the item in it.
std::expected<void, DesktopSyncError> open_synced_item(SyncRootShared& shared, const std::filesystem::path& path);
// Whether a file of this name, execute bit and first bytes could start a program when opened.
bool could_start_a_program(std::string_view name, bool executable, std::string_view head);

// ---- what the sync root calls, and what the release and the writer run ---------------------------
// The callbacks receive the connection's shared state while it is alive.

// The content of a document reaches the sync root in pieces of this size.
inline constexpr std::size_t kHydrationChunk = 1 << 20;

void on_fetch_placeholders(SyncRootShared& shared, platform::FetchPlaceholdersRequest& request);
void on_fetch_data(SyncRootShared& shared, platform::FetchDataRequest& request);
platform::Verdict on_notify_delete(SyncRootShared& shared, const platform::DeleteNotice& notice);
platform::Verdict on_notify_rename(SyncRootShared& shared, const platform::RenameNotice& notice);
void on_rename_completion(SyncRootShared& shared, const platform::RenameCompletion& completion);
// What the writer thread is fed: queued for it while the connection is live.
void on_changed_path(SyncRootShared& shared, const platform::ChangeNotice& notice);
// Whether the last component is a side file's name (side_files.hpp): the kinds other
// programs may delete and rename freely, as editors do while they save.
bool is_temp_or_backup_name(const std::filesystem::path& path);
// The id of the listed item whose local path (its folder's path and its name) is path.
std::expected<std::optional<std::string>, DesktopSyncError> find_node_by_path(SyncRootShared& shared,
                                                                             const std::filesystem::path& path);
// Removes the placeholders of a folder's known children from disk, depth first.
std::expected<void, DesktopSyncError> remove_folder_subtree(SyncRootShared& shared, FolderMap& folders,
                                                            std::string_view folder_id);
void desktop_sync_writer_thread(std::filesystem::path root, std::shared_ptr<SyncRootShared> shared);

}  // namespace app_lib::desktop_sync
