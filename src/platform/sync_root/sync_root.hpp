#pragma once
// The sync root: a folder whose files stand for the file service's items and are brought
// down on demand. This is the one interface desktop sync has to it; the logic never sees
// how it is served.
//
// Words used here:
//  - placeholder: a file or folder of the sync root that carries an identity (bytes the
//    provider chose) and a state; a file placeholder may be missing some or all of its
//    content, which is then fetched from the provider when a program reads it.
//  - populated: a placeholder folder whose children have been asked for. Listing or
//    looking into a folder that is not populated makes the platform ask the provider
//    (fetch placeholders) first.
//  - in sync: the provider's mark that a placeholder matches the service. Writing to a
//    file, truncating it or changing its last-write time clears the mark; the bytes
//    written or cut since the last mark are counted as its modified size.
//  - the provider: this program. Operations made through this interface are the
//    provider's own: they never call the callbacks back and never fetch anything
//    implicitly. Other programs reach the root through the file system and are seen by
//    the provider through the callbacks.
//
// Paths given to the operations are full paths under root_path(); a path outside it, or
// one with a "." or ".." component, is refused with EINVAL. Symbolic links inside the
// root are never followed on the way to an entry.
//
// Backends: FuseSyncRoot (fuse_sync_root.hpp), the root users get: a FUSE file system
// mounted at the root folder over a backing store of real files; and, for the
// tests, FakeSyncRoot (tests/support/fake_sync_root.hpp), the same rules over a plain
// folder, driven by a test harness that plays the other programs.
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {

// A failure: the errno value, and for refusals of the sync root's own a fixed text.
// Codes with a meaning of their own here:
//   ENOENT no such entry; EEXIST the target exists; ENOTEMPTY a folder still has entries;
//   EBUSY another open of the file stands in the way of an exclusive open, or the file
//     has changes that are not in sync (an update that asked to verify it);
//   ETXTBSY the open's sharing rule refuses it (a writer is there, or writers are kept out);
//   ENODATA content that is not on disk was read by the provider (it never fetches);
//   EINVAL not a placeholder, a bad identity, or a path outside the root;
//   ENOTCONN the root is not connected (fetching content needs a connected provider).
struct SyncRootError {
  int code = 0;
  std::string message;  // empty: the system's text for code
  // message, or the system's message followed by " (os error N)".
  std::string text() const;
};
template <class T = void>
using SyncResult = std::expected<T, SyncRootError>;

// Placeholder state bits; the values are those of Cloud Files' placeholder states, so
// the logic reads them the same way on every platform.
namespace placeholder_state {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kPlaceholder = 0x1;
inline constexpr std::uint32_t kSyncRoot = 0x2;          // the root folder itself
inline constexpr std::uint32_t kInSync = 0x8;
inline constexpr std::uint32_t kPartial = 0x10;          // not all of the content is on disk
inline constexpr std::uint32_t kPartiallyOnDisk = 0x20;  // some of it is, not all
}  // namespace placeholder_state

enum class EntryKind : std::uint8_t { File, Directory, Symlink, Other };

// Times are in the form of a Windows file time: 100-nanosecond intervals since
// 1601-01-01 UTC, so stored stamps mean the same on every platform.
std::uint64_t filetime_from_timespec(const struct timespec& ts);

struct EntryInfo {
  EntryKind kind = EntryKind::Other;
  bool readonly = false;  // no write permission bit
  std::uint32_t state = placeholder_state::kNone;
  std::uint64_t created = 0;  // birth time; 0 when the file system does not keep it
  std::uint64_t updated = 0;  // last write
  std::uint64_t size = 0;
  std::uint64_t file_id = 0;  // stays with the entry across renames
  bool executable = false;    // files: some execute permission bit is set
};

struct PlaceholderInfo {
  std::string identity;
  // Bytes written or truncated since the file was last marked in sync (0 for folders).
  std::int64_t modified_size = 0;
  std::uint32_t state = placeholder_state::kNone;
};

// One placeholder to create. A file placeholder starts with none of its content on disk
// (its length is size); a folder one starts unpopulated.
struct PlaceholderSpec {
  std::string name;      // file name: not empty, not "." or "..", no '/' or NUL
  std::string identity;  // at most kMaxIdentity bytes
  bool directory = false;
  bool readonly = false;  // files only
  std::uint64_t size = 0;
  // Files: the length is not known (the service gave none, or 0). The file shows `size`
  // bytes yet holds none of its content; a program's open fetches all of it first, and
  // the content then sets the length.
  bool unsized = false;
  bool in_sync = true;
};
inline constexpr std::size_t kMaxIdentity = 4096;

// A change of a placeholder through an open handle. Folders take only identity,
// population and the in-sync marks.
struct PlaceholderUpdate {
  std::optional<std::string> identity;  // nullopt keeps it
  std::optional<bool> readonly;         // files: the read-only attribute
  // With dehydrate: the length the file has once its content is gone.
  std::optional<std::uint64_t> size;
  bool unsized = false;  // with dehydrate: that length is not known (see PlaceholderSpec)
  bool verify_in_sync = false;  // refuse (EBUSY) when the entry is not in sync
  bool mark_in_sync = false;    // also sets the modified size back to 0
  bool clear_in_sync = false;
  bool dehydrate = false;  // drop the content (needs an exclusive handle)
  bool enable_population = false;  // folders: ask for the children again when next listed
  // Files: the placeholder becomes a plain file with the content it holds, which must all be
  // on disk (ENODATA otherwise); needs an exclusive handle. Nothing else may be asked with it.
  bool revert = false;
};

enum class OpenMode : std::uint8_t {
  Attributes,      // metadata only; nothing is read, nothing is fetched, nobody is kept out
  Read,            // content, alongside any other handle
  ReadDenyWriters, // content; refused while another handle writes, and keeps writers out
  Exclusive,       // refused while any other handle is open; others wait until it closes
};

// An open entry of the root; closed when destroyed.
class SyncFile {
 public:
  virtual ~SyncFile() = default;
  virtual SyncResult<EntryInfo> info() = 0;
  // EINVAL when the entry is not a placeholder.
  virtual SyncResult<PlaceholderInfo> placeholder_info() = 0;
  // Reads from the current position; 0 at the end. ENODATA for content not on disk.
  virtual SyncResult<std::size_t> read(std::span<std::byte> buffer) = 0;
  virtual SyncResult<> rewind() = 0;
  virtual SyncResult<> update_placeholder(const PlaceholderUpdate& update) = 0;
  // Makes a plain file or folder a placeholder with this identity; a file keeps its
  // content (all of it on disk). Needs an exclusive handle.
  virtual SyncResult<> convert_to_placeholder(std::string_view identity, bool mark_in_sync) = 0;
};

// What other programs do with a file, as the root sees each of their opens and closes.
struct WriteActivity {
  int writers = 0;  // their handles open for writing now
  // When the last of their handles open for writing was closed, as far back as the root
  // remembers (a few minutes at least); none when there was none since.
  std::optional<std::chrono::steady_clock::time_point> last_closed;
  // Made or written through a handle that was neither closed nor flushed (fsync) since: the
  // root ended (the program was killed or stopped) while a program was making or writing
  // it, so its bytes may be torn. It stays so until a program next writes it (a truncate by
  // path included) and closes or flushes it.
  bool cut_off = false;
  // The program is ending and waits for the writers to close: a file still open for
  // writing may be half written however long it has stood still.
  bool releasing = false;
};

enum class MoveMode : std::uint8_t {
  NoReplace,  // fails with EEXIST when anything is at the target, even if it appears meanwhile
  Replace,    // replaces a file, or an empty folder, at the target
};

// Who made a request through the file system: its process id (0 when unknown).
struct CallerInfo {
  pid_t pid = 0;
};

// The callbacks' requests. Each is answered once: transfer calls followed by nothing, or
// fail(); a request left without an answer counts as failed.

// A program looks into a folder that is not populated.
class FetchPlaceholdersRequest {
 public:
  virtual ~FetchPlaceholdersRequest() = default;
  virtual const std::filesystem::path& path() const = 0;  // the folder
  virtual const std::string& identity() const = 0;         // empty for the root folder
  virtual CallerInfo caller() const = 0;
  // Creates the children (names already present are kept as they are). With
  // disable_population the folder counts as populated and is not asked for again
  // until population is enabled once more; without it the next look asks again.
  virtual SyncResult<> transfer(std::span<const PlaceholderSpec> children, bool disable_population) = 0;
  // The program's look fails (EIO). After a successful transfer it changes nothing.
  virtual void fail() = 0;
};

// A program reads content of a file placeholder that is not on disk (or opens one whose
// length is not known).
class FetchDataRequest {
 public:
  virtual ~FetchDataRequest() = default;
  virtual const std::filesystem::path& path() const = 0;
  virtual const std::string& identity() const = 0;
  virtual CallerInfo caller() const = 0;
  // The placeholder's length when the request was made: what the service listed, which
  // the content may prove wrong.
  virtual std::uint64_t file_size() const = 0;
  virtual std::uint64_t required_offset() const = 0;
  virtual std::uint64_t required_length() const = 0;
  // Places bytes of the file's content at offset; bytes past the file's length make it
  // longer. The program's read goes on once its range is on disk.
  virtual SyncResult<> transfer(std::uint64_t offset, std::span<const std::byte> data) = 0;
  // The content is `length` bytes: the file is cut (or extended) to it, and counts as
  // whole once all of it has been placed.
  virtual SyncResult<> set_length(std::uint64_t length) = 0;
  // The program's read fails (EIO) unless its range is already on disk.
  virtual void fail() = 0;
};

struct DeleteNotice {
  std::filesystem::path path;
  std::string identity;
  bool directory = false;
  std::uint64_t file_id = 0;
  CallerInfo caller;
};

struct RenameNotice {
  std::filesystem::path source;
  std::filesystem::path target;
  std::string identity;  // empty for an entry that is not a placeholder
  bool directory = false;
  bool source_in_scope = true;  // under the root
  bool target_in_scope = true;
  std::uint64_t file_id = 0;
  CallerInfo caller;
  bool placeholder = true;
};

struct RenameCompletion {
  std::filesystem::path source;
  std::filesystem::path target;  // where the entry is now
  std::string identity;
  std::uint64_t file_id = 0;
  CallerInfo caller;
};

// What another program changed under the root. A rename gives RenamedFrom immediately
// followed by RenamedTo: notices are delivered one at a time, and no other notice comes
// between the two.
struct ChangeNotice {
  enum class Kind : std::uint8_t { Created, Modified, Removed, RenamedFrom, RenamedTo };
  Kind kind;
  std::filesystem::path path;
};

enum class Verdict : std::uint8_t { Allow, Deny };

// What the platform calls while the root is connected, on threads of its own, several at
// once. Deletions and renames of placeholders by other programs wait for the verdict
// (a denied one fails with EACCES); a move into a trash folder inside the root counts as
// a deletion. Plain files and folders are deleted and renamed without asking.
class SyncRootCallbacks {
 public:
  virtual ~SyncRootCallbacks() = default;
  virtual void fetch_placeholders(FetchPlaceholdersRequest& request) = 0;
  virtual void fetch_data(FetchDataRequest& request) = 0;
  virtual Verdict notify_delete(const DeleteNotice& notice) = 0;
  virtual Verdict notify_rename(const RenameNotice& notice) = 0;
  // Every rename of another program inside the root (a placeholder's once notify_rename
  // allowed it; a plain entry's too) waits for this before it is made, so that the provider
  // may record it where a crash cannot lose it: the program is told of its success only
  // after. Deny fails the rename (EIO). A rename told here may still fail afterwards.
  virtual Verdict renaming(const RenameNotice& notice) {
    (void)notice;
    return Verdict::Allow;
  }
  virtual void rename_completed(const RenameCompletion& completion) = 0;
  // Must return quickly (hand the notice over).
  virtual void changed(const ChangeNotice& notice) = 0;
};

// A registered sync root.
class SyncRoot {
 public:
  virtual ~SyncRoot() = default;
  virtual const std::filesystem::path& root_path() const = 0;

  // From connect until disconnect returns, other programs' requests reach callbacks.
  // EALREADY when already connected.
  virtual SyncResult<> connect(std::shared_ptr<SyncRootCallbacks> callbacks) = 0;
  // Ends the connection; waits, within a bound, for callbacks in progress. Files keep
  // their content and state for the next connection.
  virtual void disconnect() = 0;
  // After disconnect: gives the registration up. What the store still holds that has
  // all of its content stays in the root folder as plain files and folders; placeholders
  // without their content are dropped.
  virtual SyncResult<> unregister() = 0;

  // The entry itself (follow: the target of a symbolic link instead). Never fetches.
  virtual SyncResult<EntryInfo> stat(const std::filesystem::path& path, bool follow = false) = 0;
  // Names of a folder's entries, without asking for population.
  virtual SyncResult<std::vector<std::string>> list(const std::filesystem::path& folder) = 0;
  // What a file manager opening the folder would cause: when it is not populated, the
  // fetch-placeholders callback runs on this thread (ENOTCONN when not connected).
  virtual SyncResult<> populate(const std::filesystem::path& folder) = 0;
  virtual SyncResult<std::unique_ptr<SyncFile>> open(const std::filesystem::path& path, OpenMode mode) = 0;
  // One result per spec, in order; the call itself fails only when the parent is unusable.
  virtual SyncResult<std::vector<SyncResult<>>> create_placeholders(const std::filesystem::path& parent,
                                                                    std::span<const PlaceholderSpec> specs) = 0;
  // Brings all missing content of a file placeholder down through the fetch-data
  // callback on this thread.
  virtual SyncResult<> hydrate(const std::filesystem::path& path) = 0;
  virtual SyncResult<> remove_file(const std::filesystem::path& path) = 0;
  virtual SyncResult<> remove_dir(const std::filesystem::path& path) = 0;  // empty folders only
  virtual SyncResult<> set_readonly(const std::filesystem::path& path, bool readonly) = 0;
  virtual SyncResult<> move(const std::filesystem::path& from, const std::filesystem::path& to, MoveMode mode) = 0;
  virtual std::optional<std::uint64_t> file_id(const std::filesystem::path& path) = 0;
  // Other programs' writing handles on the file at path (itself, never a link's target).
  // ENOTSUP where the backend cannot tell.
  virtual SyncResult<WriteActivity> write_activity(const std::filesystem::path& path) {
    (void)path;
    return std::unexpected(SyncRootError{ENOTSUP, {}});
  }
  // Writes a plain file atomically: readers see the old entry or the whole new one, and
  // the change survives a power loss once this returns. Replaces a file at path.
  virtual SyncResult<> publish_file(const std::filesystem::path& path, std::string_view content) = 0;
  // Whether every change other programs make under the root reaches the callbacks as a
  // notice (changed): true where the root folder can be reached only through the backend.
  virtual bool notices_every_change() const { return false; }
};

// Where a sync root lives: the folder users see, and (for backends that keep one) the
// hidden folder that holds the real files.
struct SyncRootLocation {
  std::filesystem::path root;
  std::filesystem::path store;
  // Where a backend that mounts over the root folder keeps what it found there and has no
  // place for (empty: beside the store).
  std::filesystem::path aside;
};

// Registers sync roots.
class SyncRootPlatform {
 public:
  virtual ~SyncRootPlatform() = default;
  // Creates the root folder when missing. The real backend first cleans a stale mount of
  // its own at the root; what the root folder holds (other programs wrote there while
  // nothing was mounted) is taken into the store, or kept aside, since a mount would hide
  // it (SyncRootStore::take_in_found). It never refuses to mount for it.
  virtual SyncResult<std::shared_ptr<SyncRoot>> register_root(const SyncRootLocation& location) = 0;
};

}  // namespace quorvane::platform
