#pragma once
// The rules of a sync root over a folder of real files (the store), shared by both
// backends: the FUSE file system hands other programs' requests to the user_* side, the
// fake backend's harness calls that side directly, and the provider's own operations
// (SyncRoot) act on the store without any round trip.
//
// Each placeholder's identity and state live in one small extended attribute of its file
// in the store ("user.qv", encode_node_record), small enough for the room ext4 keeps inside
// the inode, so that a placeholder takes no disk block of its own; stores of the earlier
// form (two attributes, "user.quorvane.identity" and "user.quorvane.state") are read as
// they are and take the new form at their next change. A file whose content is not all
// there is a sparse file of the placeholder's length. Read-only placeholders keep
// their write bit in the store (content must still be fetched into them) and show
// without it.
//
// The code is one file per concern (sync_root_store_*.cpp: record, ranges, walk, entry,
// opens, fetch, provider, user, notices, surface, port); store_internal.hpp holds
// what they share.
#include "common/fd.hpp"
#include "platform/sync_root/sync_root.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::platform {

// The state record of one entry of a store.
struct NodeState {
  bool sync_root = false;  // the store's own folder
  bool in_sync = false;
  bool populated = false;  // folders
  bool partial = false;    // files: `present` says which bytes are on disk
  bool readonly = false;   // files: what users see
  bool unsized = false;    // files: the length is not known; none of the content is there
  std::int64_t modified = 0;
  // Byte ranges [begin, end) on disk while partial; sorted, disjoint, not touching.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> present;
  bool operator==(const NodeState&) const = default;
};
inline constexpr std::size_t kMaxPresentRanges = 256;
std::string encode_node_state(const NodeState& state);
// nullopt for anything that encode_node_state does not write.
std::optional<NodeState> decode_node_state(std::string_view bytes);

// An entry's state and identity as one record: a version byte, the flags, the modified
// size and the present ranges as variable-length numbers, then the identity, whose node id
// ("kind:" and a UUID in its canonical lower-case text) and a revision that is such a UUID
// are kept as their 16 bytes. A dehydrated document's record is under 40 bytes.
struct NodeRecord {
  NodeState state;
  std::string identity;
  bool operator==(const NodeRecord&) const = default;
};
std::string encode_node_record(const NodeRecord& record);
// nullopt for anything that encode_node_record does not write.
std::optional<NodeRecord> decode_node_record(std::string_view bytes);

// Names the store uses for itself; hidden from other programs. (Narrow on purpose: the
// provider's own visible names, such as a matter folder's ".quorvane-move-…" on its way to
// a new name, must not fall under it.)
inline constexpr std::string_view kStoreTempPrefix = ".quorvane-store-";

// What the provider changed in the store, told to a backend that lets the kernel cache
// what it shows (the FUSE file system), so that no other program is shown a stale entry.
// Called after the change, with no lock of the store held.
class StoreWatcher {
 public:
  enum class Change : std::uint8_t {
    Attributes,  // status of the entry (size, times, mode)
    Content,     // its bytes too
    Removed,     // the entry left its name (removed, moved away or replaced)
  };
  virtual ~StoreWatcher() = default;
  virtual void changed(std::string_view rel, Change change) = 0;
};

class SyncRootStore : public std::enable_shared_from_this<SyncRootStore> {
 public:
  // Opens (creating when missing) the store folder; root is the path the provider's
  // paths start with. ENOTSUP when the folder's file system keeps no extended attributes.
  static SyncResult<std::shared_ptr<SyncRootStore>> open(const std::filesystem::path& store,
                                                          const std::filesystem::path& root);
  SyncRootStore(const SyncRootStore&) = delete;
  SyncRootStore& operator=(const SyncRootStore&) = delete;
  ~SyncRootStore();

  const std::filesystem::path& root_path() const { return root_; }
  const std::filesystem::path& store_path() const { return store_; }
  // The store-relative form ("" for the root, "a/b") of a full path under the root.
  SyncResult<std::string> relative(const std::filesystem::path& full) const;
  std::filesystem::path full(std::string_view rel) const;

  // ---- connection ----
  void attach(std::shared_ptr<SyncRootCallbacks> callbacks);
  bool attached();
  // Stops handing requests to the callbacks and waits up to `bound` for those in progress
  // (fetches of other programs' reads included, whose threads it then joins). False when
  // some were still running at the end of the wait.
  bool detach(std::chrono::milliseconds bound);
  // What a folder held that take_in_found found, by paths relative to it.
  struct FoundReport {
    std::vector<std::string> taken;  // into the store, at the same place
    std::vector<std::string> aside;  // kept in aside_folder, at the same place
    std::filesystem::path aside_folder;
    std::vector<std::string> left;   // where they were (they could not be moved)
  };
  // Takes what the root folder holds in before the store is mounted over it, as other
  // programs' work: a file where the store has a writable file is that file's new content
  // (a placeholder keeps its identity and is no longer in sync), a new name is a new plain
  // file or folder, a folder merges into the store's; what the store has no room for (a
  // folder over a file, a file over a folder or a read-only one, a name of the store's
  // own, a pipe) is moved into a new folder under aside_parent. Nothing is replaced there.
  SyncResult<FoundReport> take_in_found(const std::filesystem::path& folder, const std::filesystem::path& aside_parent);
  // Moves what is left into `target` as plain entries (in place when it is the store),
  // dropping placeholders whose content is not all there; then removes the store.
  SyncResult<> surface_into(const std::filesystem::path& target);

  // ---- the provider's side (store-relative paths) ----
  SyncResult<EntryInfo> stat(std::string_view rel, bool follow);
  SyncResult<std::vector<std::string>> list(std::string_view rel);
  SyncResult<> populate(std::string_view rel, CallerInfo caller);
  SyncResult<std::unique_ptr<SyncFile>> open_file(std::string_view rel, OpenMode mode);
  SyncResult<std::vector<SyncResult<>>> create_placeholders(std::string_view parent,
                                                            std::span<const PlaceholderSpec> specs);
  SyncResult<> hydrate(std::string_view rel);
  SyncResult<> remove_file(std::string_view rel);
  SyncResult<> remove_dir(std::string_view rel);
  SyncResult<> set_readonly(std::string_view rel, bool readonly);
  SyncResult<> move(std::string_view from, std::string_view to, MoveMode mode);
  std::optional<std::uint64_t> file_id(std::string_view rel);
  SyncResult<> publish_file(std::string_view rel, std::string_view content);
  SyncResult<WriteActivity> write_activity(std::string_view rel);
  // Until no other program holds a file of the root open that it wrote since it opened it
  // or since its last fsync, or the deadline; whether none does. A handle that only holds a
  // file open for writing (an office suite keeps its document so from load to close), or
  // has only just made it, is not waited for. From here on write_activity says the root is
  // being released.
  bool wait_writers_closed(std::chrono::steady_clock::time_point deadline);
  // Other programs' opens waiting now for an exclusive handle of the provider to close.
  int user_opens_waiting();

  // Who is told of the provider's changes (none: nothing caches the store).
  void set_watcher(std::shared_ptr<StoreWatcher> watcher);
  void watch(std::string_view rel, StoreWatcher::Change change);

  // ---- other programs' side: what a file system call asks (store-relative paths) ----
  // An open file of another program.
  struct UserHandle {
    common::UniqueFd fd;
    ino_t ino = 0;
    bool writes = false;
    bool wrote = false;  // since it was opened
    std::string rel;     // where it was opened
    // Under the opens' lock (open_mu_). It holds the file's writing mark: it made the file,
    // or wrote since it was opened or since its last fsync.
    bool holds_mark = false;
    bool dirty = false;  // wrote (or cut) since it was opened or since its last fsync
  };
  SyncResult<struct stat> user_fgetattr(UserHandle& handle);
  // Look-ups by a folder the caller holds open (an O_PATH descriptor of the folder at rel),
  // so that no walk from the store's top is needed. user_enter asks for the
  // folder's population when it is not populated; user_lookup_at gives what other programs
  // see of one entry and, for a folder, an O_PATH descriptor of it.
  struct Looked {
    struct stat st;
    common::UniqueFd dir;  // folders only
  };
  SyncResult<> user_enter(int dir_fd, std::string_view rel, CallerInfo caller);
  SyncResult<Looked> user_lookup_at(int dir_fd, std::string_view name, bool want_dir_fd);
  SyncResult<struct stat> user_stat_fd(int fd);
  // The names of the folder held open (hidden ones left out), after user_enter.
  SyncResult<std::vector<std::string>> user_names_at(int dir_fd);
  // Brings the content of [offset, offset + size) of an open file to disk, so that it can
  // be read from handle.fd, and keeps it there (a failed fetch takes back what it placed)
  // until the hold is let go: hold it until the answer is sent.
  using ReadHold = std::shared_lock<std::shared_mutex>;
  SyncResult<ReadHold> user_prepare_read(UserHandle& handle, off_t offset, std::size_t size, CallerInfo caller);
  SyncResult<UserHandle*> user_open(std::string_view rel, int flags, CallerInfo caller);
  SyncResult<UserHandle*> user_create(std::string_view rel, int flags, mode_t mode, CallerInfo caller);
  SyncResult<std::size_t> user_write(UserHandle& handle, const char* data, std::size_t size, off_t offset,
                                     CallerInfo caller);
  SyncResult<> user_fsync(UserHandle& handle, bool datasync);
  void user_release(UserHandle* handle);
  SyncResult<> user_truncate(UserHandle& handle, off_t size, CallerInfo caller);
  // A truncate by path is served as one through a handle opened for it and closed after:
  // the same marks, counts and notices as a program's open, truncate and close.
  SyncResult<> user_truncate_path(std::string_view rel, off_t size, CallerInfo caller);
  SyncResult<> user_mkdir(std::string_view rel, mode_t mode, CallerInfo caller);
  SyncResult<> user_unlink(std::string_view rel, CallerInfo caller);
  SyncResult<> user_rmdir(std::string_view rel, CallerInfo caller);
  SyncResult<> user_rename(std::string_view from, std::string_view to, unsigned int flags, CallerInfo caller);
  SyncResult<> user_symlink(std::string_view target, std::string_view rel, CallerInfo caller);
  SyncResult<std::string> user_readlink(std::string_view rel);
  SyncResult<> user_chmod(std::string_view rel, mode_t mode);
  SyncResult<> user_chown(std::string_view rel, uid_t uid, gid_t gid);
  SyncResult<> user_utimens(std::string_view rel, const struct timespec times[2], CallerInfo caller);
  SyncResult<struct statvfs> user_statfs();

  // Internals shared with the open files and the requests.
  struct Located;
  struct OpenCounts {
    int readers = 0, writers = 0, deny_writers = 0, exclusive = 0;
    int marks = 0;  // other programs' handles that hold the writing mark (UserHandle::holds_mark)
    int dirty = 0;  // of those, the ones that wrote since their open or last fsync
  };
  // Brings [offset, offset + length) of the file open as fd to disk. The provider's own
  // call fetches on its thread and returns once the range is there. Other programs' calls
  // share one fetch per file, run on a thread of the store's own, and each returns as soon
  // as its range is on disk while the fetch goes on; EIO when the fetch ends without it.
  SyncResult<> ensure_present(std::string_view rel, int fd, ino_t ino, std::uint64_t offset, std::uint64_t length,
                              CallerInfo caller, bool provider);
  // Whether all of [offset, offset + length) of the file open as fd is on disk now.
  static SyncResult<bool> range_on_disk(int fd, std::uint64_t offset, std::uint64_t length);
  struct Fetch;
  // The file's content was replaced (dehydrated by the provider): a fetch still running
  // for it brings what is no longer there, so no read waits on it from here on.
  void supersede_fetch(ino_t ino);
  std::shared_ptr<std::mutex> node_lock(ino_t ino);
  // `handle`: another program's handle (OpenMode::Read), whose writing mark goes with it.
  void release_open(ino_t ino, OpenMode mode, const UserHandle* handle = nullptr);
  // The handle takes its part in the file's writing mark, which is durably on disk before
  // this returns (so before the first byte it announces lands); `wrote`: it writes now.
  SyncResult<> hold_mark(UserHandle& handle, bool wrote);
  // The handle's part given up: its writes are through (an fsync). The mark goes with the last.
  void settle_mark(UserHandle& handle);
  // Shared by reads from the moment their range is found on disk until they are answered;
  // a failed fetch takes it alone while it takes back what it placed.
  std::shared_mutex& content_mutex() { return content_mu_; }

 private:
  SyncRootStore(std::filesystem::path store, std::filesystem::path root, common::UniqueFd fd);
  class CallbackUse;
  CallbackUse use_callbacks();
  // The provider's verdict on deleting a placeholder; refused while none is connected.
  bool deletion_allowed(const DeleteNotice& notice);
  void notify(ChangeNotice::Kind kind, std::string_view rel);
  // The two notices of a rename, with no other notice between them.
  void notify_renamed(std::string_view from, std::string_view to);
  SyncResult<> ensure_populated(std::string_view dir_rel, CallerInfo caller, bool provider);
  // `folder`, when given, receives the folder that holds rel's last name once the walk
  // reached it (left empty when a step was missing or not a folder).
  SyncResult<> ensure_ancestors_populated(std::string_view rel, CallerInfo caller, common::UniqueFd* folder = nullptr);
  SyncResult<> register_user_open(ino_t ino, bool writes);
  SyncResult<> register_provider_open(ino_t ino, OpenMode mode);
  std::shared_ptr<std::mutex> keyed_lock(std::map<ino_t, std::weak_ptr<std::mutex>>& map, ino_t ino);
  struct FetchJob;
  void run_fetch(Fetch& fetch, FetchJob& job);
  struct FetchThread;
  // The loop of one of the store's fetch threads: the fetches given to it, one after another.
  void serve_fetches(FetchThread& thread);
  // Joins the fetch threads that have ended (all of them: those whose callbacks returned).
  void reap_fetches(bool all);

  // Set at construction, then read-only.
  std::filesystem::path store_;
  std::filesystem::path root_;
  common::UniqueFd store_fd_;

  std::mutex conn_mu_;
  std::condition_variable conn_cv_;                // with conn_mu_: in_flight_ reached 0
  std::shared_ptr<SyncRootCallbacks> callbacks_;   // under conn_mu_
  int in_flight_ = 0;                              // under conn_mu_: callbacks in use
  // Change notices reach the callbacks one at a time, so a rename's two stay together.
  std::mutex notify_mu_;

  std::mutex watch_mu_;
  std::shared_ptr<StoreWatcher> watcher_;  // under watch_mu_

  std::mutex open_mu_;
  std::condition_variable open_cv_;      // with open_mu_: an open or a writer went
  std::map<ino_t, OpenCounts> opens_;    // under open_mu_
  bool releasing_ = false;               // under open_mu_
  int user_opens_waiting_ = 0;           // under open_mu_
  // Under open_mu_: when other programs' last writing handle on each file was closed; the
  // oldest are forgotten once it holds kMaxWriteCloses.
  static constexpr std::size_t kMaxWriteCloses = 4096;
  std::map<ino_t, std::chrono::steady_clock::time_point> write_closes_;

  std::mutex locks_mu_;
  std::map<ino_t, std::weak_ptr<std::mutex>> node_locks_, populate_locks_;  // under locks_mu_

  // The fetch of each file whose content is being brought down, and the store's threads
  // that run other programs' fetches: each waits for the next one for a while once its
  // fetch has ended (a thread woken starts at once, where a new one may wait for the CPU
  // for milliseconds on a busy machine), and is joined once it ends.
  static constexpr int kMaxRunningFetches = 16;
  static constexpr std::chrono::seconds kFetchThreadIdle{10};
  std::mutex fetch_mu_;
  // Shared by reads being answered, taken alone by a failed fetch's take-back.
  std::shared_mutex content_mu_;
  std::condition_variable fetch_slot_cv_;                   // with fetch_mu_: a thread's fetch ended
  std::map<ino_t, std::shared_ptr<Fetch>> fetches_;         // under fetch_mu_
  std::vector<std::shared_ptr<FetchThread>> fetch_threads_;  // under fetch_mu_ (each one's state too)
  bool fetch_threads_end_ = false;  // under fetch_mu_: the idle ones end
  int running_fetches_ = 0;         // under fetch_mu_: fetches run for other programs now
};

// The provider's operations of a SyncRoot, carried out on a store. The backends add the
// connection.
class StoreSyncRoot : public SyncRoot {
 public:
  explicit StoreSyncRoot(std::shared_ptr<SyncRootStore> store) : store_(std::move(store)) {}
  const std::filesystem::path& root_path() const override { return store_->root_path(); }
  SyncResult<EntryInfo> stat(const std::filesystem::path& path, bool follow = false) override;
  SyncResult<std::vector<std::string>> list(const std::filesystem::path& folder) override;
  SyncResult<> populate(const std::filesystem::path& folder) override;
  SyncResult<std::unique_ptr<SyncFile>> open(const std::filesystem::path& path, OpenMode mode) override;
  SyncResult<std::vector<SyncResult<>>> create_placeholders(const std::filesystem::path& parent,
                                                            std::span<const PlaceholderSpec> specs) override;
  SyncResult<> hydrate(const std::filesystem::path& path) override;
  SyncResult<> remove_file(const std::filesystem::path& path) override;
  SyncResult<> remove_dir(const std::filesystem::path& path) override;
  SyncResult<> set_readonly(const std::filesystem::path& path, bool readonly) override;
  SyncResult<> move(const std::filesystem::path& from, const std::filesystem::path& to, MoveMode mode) override;
  std::optional<std::uint64_t> file_id(const std::filesystem::path& path) override;
  SyncResult<> publish_file(const std::filesystem::path& path, std::string_view content) override;
  SyncResult<WriteActivity> write_activity(const std::filesystem::path& path) override;

  SyncRootStore& store() { return *store_; }

 protected:
  std::shared_ptr<SyncRootStore> store_;
};

}  // namespace quorvane::platform
