#pragma once
// The state one live sync root shares between the sync root's callbacks, its writer thread
// and the session pass: the folder map, the moves not yet settled, the journal's lock, the
// change queue to the writer and the writer's lifetime.
//
// Lock order. A thread that holds more than one of these takes them in this order, never
// the other way round:
//   1. the DesktopSync record (mod.hpp; held by the session pass and the commands),
//   2. write_lock (the journal's records),
//   3. pending_moves,
//   4. synced_folders;
// the inner locks of ChangeQueue, WriterLifetime, ToldOnce and ConfirmedWrites are taken
// last and alone. No lock here is held across a request to the file service.
#include "common/sync.hpp"
#include "common/uuid.hpp"
#include "desktop_sync/api.hpp"
#include "desktop_sync/api_records.hpp"
#include "desktop_sync/error.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/session.hpp"
#include "platform/sync_root.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace app_lib::desktop_sync {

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

// A step left for a later pass: logged at debug level as `what` and the error's text, but
// a disk fault at warning level the first time its cause is met (SyncRootShared::told).
void log_deferred(SyncRootShared& shared, spdlog::logger& log, std::string_view what, const DesktopSyncError& error);
// Tells once, at warning level, that the item is not shown and why.
void warn_not_shown(SyncRootShared& shared, const std::string& folder_id, const Item& item, std::string_view why);

}  // namespace app_lib::desktop_sync
