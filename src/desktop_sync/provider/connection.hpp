#pragma once
// The state one live sync root shares between the sync root's callbacks, its writer thread
// and the session pass: the folder map, the moves not yet settled, the journal, the
// change queue to the writer and the writer's lifetime.
//
// Lock order. A thread that holds more than one of these takes them in this order, never
// the other way round:
//   1. the DesktopSync record (state.hpp: the session pass and the commands hold it, also
//      across requests to the file service),
//   2. journal (the journal's records),
//   3. pending_moves,
//   4. folders.
// The inner locks of ChangeQueue, WriterLifetime, ToldOnce, ConfirmedWrites, RenameJournal,
// LocalFiles, LocalTouches and FolderLooks come last and are held alone (LocalTouches' inside
// ChangeQueue's, never the other way round); the catalogue's write lock (CatalogueWrites) may
// be taken while holding folders, never the other way round. Locks 2 to 4 are never held across a request to the file service: a
// write-back of a move claims its item in pending_moves and lets go before it sends.
#include "common/sync.hpp"
#include "common/text/uuid.hpp"
#include "desktop_sync/client/api.hpp"
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/client/session.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/writing/journal_renames.hpp"
#include "desktop_sync/provider/writing/local_files.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/listing/shared_listing.hpp"
#include "platform/sync_root/sync_root.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace spdlog {
class logger;
}

namespace quorvane::desktop_sync {

struct SyncFolder {
  std::filesystem::path path;
  SharedListing listing;  // absent: known but never listed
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
  // Claimed (not answered) for a rename another program made without a write-back, to a
  // name that may be a backup of its own (see the writer): until the writer has decided
  // what it was, nothing takes the item's old place or its new one away.
  bool undecided = false;
};

// The write journal's records, as a lock guards them: held while any record changes.
struct Journal {};

// The folders where other programs changed something since a reconciliation last took
// them: a folder the service says is unchanged needs no look at its entries otherwise.
// Bounded: past kTouchedCapacity folders every folder counts as touched until the next take.
inline constexpr std::size_t kTouchedCapacity = 4096;
class LocalTouches {
 public:
  // The folder holding path was changed (or, with `everything`, any folder may have been).
  void touch(const std::filesystem::path& path);
  // The folder itself counts as touched again.
  void touch_folder(const std::filesystem::path& folder);
  void touch_everything();
  struct Taken {
    std::set<std::filesystem::path> folders;
    bool everything = false;
    bool contains(const std::filesystem::path& folder) const;
  };
  // What was touched until now; the record starts afresh.
  Taken take();
  // Whether the folder was touched, without taking it.
  bool touched(const std::filesystem::path& folder);

 private:
  std::mutex mu_;  // guards the fields below
  Taken taken_;
};

// What other programs changed under the root, handed from the sync root's threads to the
// writer thread. Bounded: the sync root's threads never wait on it; a notice that finds it
// full is dropped and the reader is told once that some were lost.
inline constexpr std::size_t kChangeQueueCapacity = 1024;
class ChangeQueue {
 public:
  // Every notice pushed (kept or dropped) also touches its folder there.
  explicit ChangeQueue(LocalTouches* touches = nullptr) : touches_(touches) {}
  void push(platform::ChangeNotice notice);
  enum class Pop { Notice, Lost, TimedOut, Closed };
  // The next notice, waiting until deadline; Lost once after notices were dropped.
  Pop pop_until(std::chrono::steady_clock::time_point deadline, platform::ChangeNotice& out);
  // Wakes the reader; from now on nothing is queued and every pop answers Closed.
  void close();

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  LocalTouches* touches_;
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
  std::mutex mu_;  // guards the fields below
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
  std::mutex mu_;  // guards the fields below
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
  std::mutex mu_;  // guards the fields below
  std::map<std::string, WriteResult> results_;
};

// How catalogue.json is written: the whole map now and then, and in between the parts of
// the folders that changed, appended to catalogue.journal beside it (the two read together
// give the map). A text is made while both the folder map and write_mutex are held, and
// written with write_mutex alone, so the records reach the file in the order they were
// made. `changed` says that the map holds something the files do not (set and cleared
// under the folders lock).
class CatalogueWrites {
 public:
  void mark_changed() { changed_.store(true); }
  bool changed() const { return changed_.load(); }
  void clear_changed() { changed_.store(false); }
  std::mutex& write_mutex() { return write_mu_; }

  // Under the folders lock and write_mutex: the stamp each folder's listing had when it was
  // last put in a text, whether the next text must be the whole map, and the two files'
  // sizes (unknown until looked at).
  std::map<std::string, std::uint64_t>& written() { return written_; }
  bool whole_next = false;
  bool sizes_known = false;
  std::uint64_t whole_bytes = 0;
  std::uint64_t journal_bytes = 0;
  bool journal_started = false;  // a record was appended by this connection
  // SharedListing::latest_stamp() when a text last took in every folder (0: none yet).
  std::uint64_t complete_at = 0;

 private:
  std::atomic<bool> changed_{false};
  std::mutex write_mu_;
  std::map<std::string, std::uint64_t> written_;
};

// Which folder's listing shows an item, by the item's id, so that a folder's look and a
// pass find an id new to a folder elsewhere without searching every folder. Brought up to
// date from the listings whose stamps moved since it last looked (nothing to do while no
// listing changed); an answer is checked against the folder's listing as it is now. Used
// under the folders lock.
class ShownIndex {
 public:
  // The folder (other than `except`) whose listing shows id, when one does.
  const std::string* folder_showing(const FolderMap& folders, std::string_view id, std::string_view except);
  // The listing of folder `id` was just stored, and `before` was the latest stamp before
  // it: when the index was up to date then and no other listing changed since, it takes
  // this one alone, so the next answer needs no walk of every folder (a burst of first
  // looks would walk them all once each). Otherwise the next answer walks as ever.
  void stored(const std::string& id, const SyncFolder& folder, std::uint64_t before);

 private:
  void refresh(const FolderMap& folders);
  void take(const std::string& id, const SyncFolder& folder);
  std::uint64_t seen_ = 0;  // SharedListing::latest_stamp() at the last refresh
  // Folder ids by number (an item's entry holds the number, not another copy of the id).
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint32_t> numbers_;
  std::unordered_map<const SyncFolder*, std::uint64_t> indexed_;  // the stamp each was taken at
  std::unordered_map<std::uint64_t, std::uint32_t> shown_;          // hash of an item id -> folder
};

// The folders other programs are looking into (each listed in full by its look) and those
// whose look stored its listing since the running pass began: the pass leaves them to the
// next one, which asks what changed since the look's checkpoint, rather than listing them
// again. A folder is in `made` only until the next pass begins.
class FolderLooks {
 public:
  void started(const std::string& folder_id);
  // `made`: the look stored its listing (called with the folders lock held).
  void ended(const std::string& folder_id, bool made);
  void pass_begins();
  // Whether a look into the folder is under way or was made since the pass began.
  bool looked(const std::string& folder_id);

 private:
  std::mutex mu_;  // guards the fields below
  std::multiset<std::string> under_way_;
  std::set<std::string> made_;
};

// Listings of folders that other programs look into, asked of the file service at once:
// a few overlap, the rest wait for one of them to end.
inline constexpr std::ptrdiff_t kListingsAtOnce = 4;
class ListingSlots {
 public:
  class Slot {
   public:
    explicit Slot(ListingSlots& owner) : owner_(&owner) { owner_->slots_.acquire(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { owner_->slots_.release(); }

   private:
    ListingSlots* owner_;
  };
  Slot take() { return Slot(*this); }

 private:
  std::counting_semaphore<kListingsAtOnce> slots_{kListingsAtOnce};
};

using PendingMoves = std::map<std::string, PendingMove>;
using FoldersGuard = common::PoisonMutex<FolderMap>::Guard;
using MovesGuard = common::PoisonMutex<PendingMoves>::Guard;
using JournalGuard = common::PoisonMutex<Journal>::Guard;

// What the callbacks, the writer and the session pass share of one connection. Reached only
// through these accessors and the lock functions below.
class SyncRootShared {
 public:
  SyncRootShared(FileServiceClient client, Session session, std::filesystem::path catalogue,
                 std::filesystem::path recovery, FolderMap folders, bool active, ProviderEnvironment env)
      : service_client_(std::move(client)), session_(std::move(session)), catalogue_path_(std::move(catalogue)),
        recovery_dir_(std::move(recovery)), folders_(std::move(folders)), active_(active),
        environment_(std::move(env)), changes_(&touches_) {
    // What was loaded is what the files hold (their checkpoints aside, which loading empties).
    if (auto folders = folders_.lock())
      for (auto& [id, folder] : **folders)
        if (folder.listing) {
          catalogue_.written().emplace(id, folder.listing.stamp());
          folder.listing.taken();
        }
  }
  SyncRootShared(const SyncRootShared&) = delete;
  SyncRootShared& operator=(const SyncRootShared&) = delete;

  const FileServiceClient& client() const { return service_client_; }
  const Session& session() const { return session_; }
  const std::string& credential() const { return session_.credential; }
  // cache/desktop-sync/<credential>/catalogue.json; its folder is the session data folder.
  const std::filesystem::path& catalogue_path() const { return catalogue_path_; }
  // The identity's recovery folder: the write journal.
  const std::filesystem::path& recovery_dir() const { return recovery_dir_; }
  const ProviderEnvironment& environment() const { return environment_; }

  // The sync root itself: every operation on its placeholders and files goes through it.
  // Set once it is registered.
  bool has_port() const { return port_ != nullptr; }
  platform::SyncRoot& port() const { return *port_; }
  const std::shared_ptr<platform::SyncRoot>& port_handle() const { return port_; }
  void set_port(std::shared_ptr<platform::SyncRoot> root) { port_ = std::move(root); }
  ProviderRoot root() const { return ProviderRoot(*port_); }

  // False once released: every step that finds it so ends with SessionExpired.
  bool is_active() const { return active_.load(); }
  void set_active(bool active) { active_ = active; }
  // For work that looks at it while it runs (an upload stops when it turns false).
  const std::atomic<bool>& active_flag() const { return active_; }

  // The locks, in the order above; lock_folders and its kin below say a poisoned one.
  common::PoisonMutex<FolderMap>& folders() { return folders_; }
  common::PoisonMutex<PendingMoves>& pending_moves() { return pending_moves_; }
  common::PoisonMutex<Journal>& journal() { return journal_; }

  ChangeQueue& changes() { return changes_; }
  WriterLifetime& writer() { return writer_; }
  ToldOnce& told() { return told_; }
  ConfirmedWrites& confirmed() { return confirmed_; }
  LocalTouches& touches() { return touches_; }
  CatalogueWrites& catalogue() { return catalogue_; }
  ShownIndex& shown() { return shown_; }
  ListingSlots& listings() { return listings_; }
  FolderLooks& looks() { return looks_; }
  // Other programs' renames, recorded before they are made (kept on disk once opened).
  RenameJournal& renames() { return renames_; }
  // The files that stay local (kept on disk once opened).
  LocalFiles& local_files() { return local_files_; }

 private:
  // Set at construction and never changed: the client, the session, the two paths, the
  // port (set once, before the callbacks run); each PoisonMutex's value is reached only
  // through its lock; active_ is atomic; the objects after it lock themselves.
  FileServiceClient service_client_;
  Session session_;
  std::filesystem::path catalogue_path_;
  std::filesystem::path recovery_dir_;
  std::shared_ptr<platform::SyncRoot> port_;
  common::PoisonMutex<FolderMap> folders_;
  common::PoisonMutex<PendingMoves> pending_moves_;
  common::PoisonMutex<Journal> journal_;
  std::atomic<bool> active_;
  ProviderEnvironment environment_;
  LocalTouches touches_;
  ChangeQueue changes_;
  WriterLifetime writer_;
  ToldOnce told_;
  ConfirmedWrites confirmed_;
  CatalogueWrites catalogue_;
  ShownIndex shown_;
  ListingSlots listings_;
  FolderLooks looks_;
  RenameJournal renames_;
  LocalFiles local_files_;
};

// The folder map, the pending moves and the journal, locked; a lock that a holder left by
// an exception is InvalidData from then on.
std::expected<FoldersGuard, DesktopSyncError> lock_folders(SyncRootShared& shared);
std::expected<MovesGuard, DesktopSyncError> lock_moves(SyncRootShared& shared);
std::expected<JournalGuard, DesktopSyncError> lock_journal(SyncRootShared& shared);
// The pending moves when they are free to take now; none while another thread holds them
// (or the lock is poisoned): the caller leaves its step for a later pass.
std::optional<MovesGuard> try_lock_moves(SyncRootShared& shared);

// A step left for a later pass: logged at debug level as `what` and the error's text, but
// a disk fault at warning level the first time its cause is met (SyncRootShared::told).
void log_deferred(SyncRootShared& shared, spdlog::logger& log, std::string_view what, const DesktopSyncError& error);
// Tells once, at warning level, that the item is not shown and why.
void warn_not_shown(SyncRootShared& shared, const std::string& folder_id, const Item& item, std::string_view why);

}  // namespace quorvane::desktop_sync
