/*
 * Shows the file service's folders as a mounted sync root of placeholders and keeps both sides in
 * step. connect_session prepares the folders, mounts the root and starts a writer thread;
 * disconnect_sync_root undoes that. Callbacks, refreshes and the writer share one SyncRootShared,
 * whose folder map is used under its lock and whose is_active flag tells running work to stop. A
 * folder is listed when first looked at; reconcile_folder later applies what changed, and
 * catalogue.json keeps the listings. A placeholder's identity, the item's id plus a file's
 * revision, decides whether it may be fetched, updated or deleted.
 */
#include "desktop_sync/windows.hpp"

#include "common/utf8.hpp"
#include "common/atomic_file.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/seams.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "desktop_sync/journal_leftovers.hpp"
#include "desktop_sync/side_files.hpp"
#include "desktop_sync/windows_matter_folders.hpp"
#include "desktop_sync/windows_metadata.hpp"
#include "desktop_sync/windows_writes.hpp"
#include "platform/fuse_sync_root.hpp"
#include "platform/process.hpp"
#include "shell/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <set>
#include <span>
#include <system_error>
#include <thread>

namespace app_lib::desktop_sync {
namespace {

using common::Json;

auto log() { return common::logger("app_lib::desktop_sync::windows"); }

DesktopSyncError local_errno(int code) { return DesktopSyncError::local_os(code); }

// Whether anything is at path (a dead mount point counts: something is there).
bool exists_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  // ENOTCONN is the answer of a FUSE mount whose process is gone.
  return ::lstat(path.c_str(), &st) == 0 || errno == ENOTCONN;
}

// A rename; across file systems a copy that is flushed and moved into place, then the
// source removed, so the target is whole whenever it exists.
std::expected<void, int> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // Only the cross-device case is worth a copy; other errors come back with the source untouched.
  if (errno != EXDEV) return std::unexpected(errno);
  // The copy holds the whole file in memory between reading and writing.
  auto data = common::read_file(from);
  if (!data) return std::unexpected(data.error());
  if (auto w = common::write_file_atomic(to, *data); !w) return w;
  // A failure here leaves both files, the target already complete, and is still reported as an
  // error.
  if (::unlink(from.c_str()) != 0) return std::unexpected(errno);
  return {};
}

// Passes the platform's callbacks on to the shared state, which it holds weakly: the state owns
// the root and the root is given this object, so a strong pointer could keep both alive for good.
// Once the state is gone, a fetch is failed and a delete or rename denied, so the asking program
// gets an answer instead of waiting.
class ConnectionCallbacks final : public platform::SyncRootCallbacks {
 public:
  explicit ConnectionCallbacks(std::weak_ptr<SyncRootShared> shared) : shared_(std::move(shared)) {}
  void fetch_placeholders(platform::FetchPlaceholdersRequest& request) override {
    // The locked pointer lives until the handler returns, so the state cannot be destroyed under a
    // running callback. The other callbacks rely on the same.
    if (auto s = shared_.lock()) return on_fetch_placeholders(*s, request);
    request.fail();
  }
  void fetch_data(platform::FetchDataRequest& request) override {
    if (auto s = shared_.lock()) return on_fetch_data(*s, request);
    request.fail();
  }
  platform::Verdict notify_delete(const platform::DeleteNotice& notice) override {
    if (auto s = shared_.lock()) return on_notify_delete(*s, notice);
    return platform::Verdict::Deny;
  }
  platform::Verdict notify_rename(const platform::RenameNotice& notice) override {
    if (auto s = shared_.lock()) return on_notify_rename(*s, notice);
    return platform::Verdict::Deny;
  }
  void rename_completed(const platform::RenameCompletion& completion) override {
    if (auto s = shared_.lock()) on_rename_completion(*s, completion);
  }
  void changed(const platform::ChangeNotice& notice) override {
    if (auto s = shared_.lock()) on_changed_path(*s, notice);
  }

 private:
  std::weak_ptr<SyncRootShared> shared_;
};

}  // namespace

// The environment holds plain pointers to objects made once per process. The desktop entries keep
// the folders of the first successful call; a later call with other paths changes only cache_dir
// and data_dir.
std::expected<ProviderEnvironment, std::string> default_provider_environment(const shell::PathResolver& paths) {
  auto cache = paths.app_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  auto data = paths.app_data_dir();
  if (!data) return std::unexpected(data.error());
  auto config = paths.config_dir();
  if (!config) return std::unexpected(config.error());
  static platform::FuseSyncRootPlatform roots;
  // Allocated and not freed, so no destructor runs at process exit while another thread may still
  // use it.
  static platform::XdgDesktopEntries* desktop =
      new platform::XdgDesktopEntries(*config, paths.identifier(), std::string(kProductName), *cache / "desktop-sync");
  static platform::XdgOpener opener;
  ProviderEnvironment env;
  env.cache_dir = *cache;
  env.data_dir = *data;
  env.roots = &roots;
  env.credentials = &platform::credential_store();
  env.desktop = desktop;
  env.opener = &opener;
  env.current_exe = [] { return platform::current_exe(); };
  return env;
}

// ---- connection state ----------------------------------------------------------------------

std::filesystem::path session_data_dir(const std::filesystem::path& cache_dir, std::string_view credential) {
  // Named by a hash, so the credential itself does not show in a path. A new credential gets a new
  // folder, which ties the catalogue and the mount point to one sign-in.
  return cache_dir / "desktop-sync" / common::sha256_hex(credential);
}

// Keyed like session_data_dir but under the data folder: the files behind the mounted root live
// here, while the cache folder has the mount point and the catalogue.
std::filesystem::path session_store_dir(const std::filesystem::path& data_dir, std::string_view credential) {
  return data_dir / "desktop-sync" / "store" / common::sha256_hex(credential);
}

// Rebuilds the folder map by walking down from the root, joining item names into paths on the way.
// A stored listing whose folder no listed parent names is not reached and so drops out of the
// result.
std::expected<FolderMap, DesktopSyncError> load_catalogue(const std::filesystem::path& session_data_dir) {
  const auto root = session_data_dir / "Quorvane";
  auto text = common::read_file(session_data_dir / "catalogue.json");
  Catalogue catalogue;
  if (!text) {
    // No catalogue is the ordinary first start: the result is then the root alone, without a
    // listing.
    if (text.error() != ENOENT) return std::unexpected(local_errno(text.error()));
  } else {
    auto parsed = parse_catalogue(*text);
    if (!parsed) return std::unexpected(DesktopSyncError::invalid_data());
    catalogue = std::move(*parsed);
  }
  FolderMap result;
  std::vector<std::pair<std::string, std::filesystem::path>> stack{{"root", root}};
  while (!stack.empty()) {
    auto [id, path] = std::move(stack.back());
    stack.pop_back();
    // An id met twice means a cycle or a folder with two parents. Without this test a cycle would
    // keep the walk going for ever.
    if (result.contains(id)) return std::unexpected(DesktopSyncError::invalid_data());
    SyncFolder folder{path, std::nullopt, {}};
    // A folder without a stored listing is still entered, with an empty listing: it is known but
    // has not been looked at yet.
    if (auto it = catalogue.find(id); it != catalogue.end()) {
      folder.listing = it->second;
      // With no checkpoint the first refresh asks for a full listing, and for the root
      // matter_check_needed answers true.
      folder.listing->checkpoint.clear();
      for (const auto& [item_id, item] : folder.listing->items) {
        // The names are joined onto paths, so one unusable name, or an item filed under the wrong
        // parent, rejects the whole catalogue.
        if (item.parent != id || !is_safe_item_name(item.name)) return std::unexpected(DesktopSyncError::invalid_data());
        // An item without a revision is a folder, here and throughout this code.
        if (!item.revision) stack.emplace_back(item.id, path / item.name);
      }
    }
    result.emplace(std::move(id), std::move(folder));
  }
  return result;
}

// Writes a temporary file beside the target and renames it, so the target holds the old or the new
// bytes in full. With `flush_folder` the rename itself is flushed too; without it a power loss may
// bring the old file back.
std::expected<void, DesktopSyncError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                   bool flush_folder) {
  const auto folder = target.parent_path();
  if (folder.empty() || target.filename().empty()) return std::unexpected(DesktopSyncError::invalid_data());
  auto temp = common::create_temp_file(folder);
  if (!temp) {
    if (temp.error() == EEXIST)
      return std::unexpected(DesktopSyncError::local_message(std::string(common::kTooManyTemporaryFiles)));
    return std::unexpected(local_errno(temp.error()));
  }
  auto& [fd, tmp] = *temp;
  auto undo = [&](DesktopSyncError e) -> std::expected<void, DesktopSyncError> {
    // The callers build the error before this runs, so closing and unlinking cannot overwrite the
    // errno it was made from.
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = common::write_all(fd.get(), bytes); !w) return undo(DesktopSyncError::invalid_data());
  if (::fsync(fd.get()) != 0) return undo(local_errno(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return undo(local_errno(errno));
  fd.reset();
  if (flush_folder)
    if (auto s = common::sync_folder(folder); !s) return std::unexpected(local_errno(s.error()));
  return {};
}

// Compares whole components: /a/b/c below /a gives b/c, while /a/bc is not below /a/b. Equal paths
// give an empty path, which is not the same answer as nullopt.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// Moves the folder and what lies under it: from /r/A to /r/B, the entry /r/A becomes /r/B and
// /r/A/x becomes /r/B/x. The map is keyed by id, so the keys stay. The folder itself is a case
// apart because joining an empty path would add a trailing slash.
void rebase_folder_paths(FolderMap& folders, const std::filesystem::path& old_path, const std::filesystem::path& new_path) {
  for (auto& [id, folder] : folders)
    if (auto rest = path_below(folder.path, old_path)) folder.path = rest->empty() ? new_path : new_path / *rest;
}

// Equal text matches even when it is no UUID. Different texts match only if both parse to the same
// value, so two unreadable ones do not.
bool same_uuid_text(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto x = common::parse_uuid(a);
  auto y = common::parse_uuid(b);
  return x && y && *x == *y;
}

// The part before the colon must match exactly and the rest as a UUID: "folder:" and "document:"
// with the same UUID are different nodes. Ids without a colon, such as "root", match by their text
// alone.
bool same_node_id(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto ca = a.find(':'), cb = b.find(':');
  if (ca == std::string_view::npos || cb == std::string_view::npos || a.substr(0, ca) != b.substr(0, cb)) return false;
  return same_uuid_text(a.substr(ca + 1), b.substr(cb + 1));
}

// The lookup by key handles the usual case; the scan finds an id whose UUID is written in another
// form. The pointer leads into `listing` and must not be used after the listing changes.
const Item* listed_item(const Listing& listing, std::string_view id) {
  if (auto it = listing.items.find(std::string(id)); it != listing.items.end()) return &it->second;
  for (const auto& [key, item] : listing.items)
    if (same_node_id(key, id)) return &item;
  return nullptr;
}

// The OS code is passed on only when there is no message; with one, the error carries an error
// kind and the text. is_disk_fault and cannot_be_shown look for the code, so they depend on which
// form was made.
DesktopSyncError sync_root_error(const platform::SyncRootError& error) {
  if (error.message.empty()) return DesktopSyncError::local_os(error.code);
  return DesktopSyncError::local_provider(common::IoError::custom(common::io_kind_of_errno(error.code), error.message));
}

bool ToldOnce::first(std::string key) {
  std::lock_guard l(mu_);
  // Bounds the memory: a new key that arrives at capacity clears the set, after which old messages
  // may be told again. A key already in the set does not cause that.
  if (keys_.size() >= kToldCapacity && !keys_.contains(key)) keys_.clear();
  return keys_.insert(std::move(key)).second;
}

void ToldOnce::forget(const std::string& key) {
  std::lock_guard l(mu_);
  keys_.erase(key);
}

void ConfirmedWrites::remember(const common::Uuid& operation, const WriteResult& result) {
  std::lock_guard l(mu_);
  results_.insert_or_assign(operation.to_string(), result);
}

// Returns a copy made under the lock, since a pointer into the map could be left dangling by a
// later forget.
std::optional<WriteResult> ConfirmedWrites::find(const common::Uuid& operation) {
  std::lock_guard l(mu_);
  auto it = results_.find(operation.to_string());
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

void ConfirmedWrites::forget(const common::Uuid& operation) {
  std::lock_guard l(mu_);
  results_.erase(operation.to_string());
}

// Faults of the disk, its permissions or the process's open files, rather than of one item.
// log_deferred raises these to a warning; an error without an OS code does not count.
bool is_disk_fault(const DesktopSyncError& error) {
  const auto* cause = error.io_error();
  if (!cause || !cause->os_code()) return false;
  switch (*cause->os_code()) {
    case ENOSPC: case EDQUOT: case EROFS: case EIO: case EACCES: case EPERM: case EFBIG: case EMFILE: case ENFILE:
      return true;
    default:
      return false;
  }
}

SyncRootConnection::SyncRootConnection(std::filesystem::path root, std::shared_ptr<SyncRootShared> s)
    : root_path(std::move(root)), shared(std::move(s)) {}

// Moving empties the other's `shared`, so the teardown happens once, through the new owner.
SyncRootConnection::SyncRootConnection(SyncRootConnection&& other) noexcept
    : root_path(std::move(other.root_path)), shared(std::move(other.shared)) {}

SyncRootConnection& SyncRootConnection::operator=(SyncRootConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far is taken down first, which can block until its writer has
    // stopped.
    release();
    root_path = std::move(other.root_path);
    shared = std::move(other.shared);
  }
  return *this;
}

SyncRootConnection::~SyncRootConnection() { release(); }

// May be called more than once: `shared` is reset after the first teardown, so the destructor that
// follows an explicit release finds nothing left to do.
void SyncRootConnection::release() {
  if (shared) {
    disconnect_sync_root(*this);
    shared.reset();
  }
  root_path.clear();
}

// ---- recovery records -----------------------------------------------------------------------

std::string recovery_identity_text(const Session& session) {
  return std::string(apply_origin_rule(session.origin)) + "|" + session.tenant_id.to_string() + "|" +
         session.user_id.to_string();
}

// Keyed by origin, tenant and user rather than by the credential, so a user who signs in again
// finds the recoveries of the earlier session.
std::filesystem::path recovery_dir_of(const std::filesystem::path& data_dir, const Session& session) {
  return data_dir / "desktop-sync" / "recovery" / common::sha256_hex(recovery_identity_text(session));
}

// Makes the recovery folder and moves the records of the session's older "writes" folder into it.
// An interrupted move can be run again: a content copy moves before its record, so a record in the
// new place has its copy there, and a record whose target exists is left alone.
std::expected<std::filesystem::path, DesktopSyncError> prepare_session_dirs(const Session& session,
                                                                            const std::filesystem::path& data_dir,
                                                                            const std::filesystem::path& session_dir) {
  const auto recovery = recovery_dir_of(data_dir, session);
  std::error_code ec;
  std::filesystem::create_directories(recovery, ec);
  if (ec) return std::unexpected(local_errno(ec.value()));
  const auto older = session_dir / "writes";
  if (!exists_nofollow(older)) return recovery;
  auto records = scan_journal(older);
  if (!records) return std::unexpected(records.error());
  bool moved = false;
  // Called on the error paths too, so that the moves made before the failure are flushed.
  auto flush = [&] {
    if (moved) {
      (void)common::sync_folder(recovery);
      (void)common::sync_folder(older);
    }
  };
  for (const auto& [record, job] : *records) {
    const auto target = recovery / record.filename();
    if (exists_nofollow(target)) continue;
    if (!job.directory) {
      const auto copy = content_copy_path(record), target_copy = content_copy_path(target);
      if (exists_nofollow(copy) && !exists_nofollow(target_copy)) {
        if (auto m = move_file(copy, target_copy); !m) {
          flush();
          return std::unexpected(local_errno(m.error()));
        }
        moved = true;
      }
      // The copy is in neither place. The record stays where it is, as moving it would bring a
      // record without content into the recovery folder.
      if (!exists_nofollow(target_copy)) continue;
    }
    if (auto m = move_file(record, target); !m) {
      flush();
      return std::unexpected(local_errno(m.error()));
    }
    moved = true;
  }
  flush();
  return recovery;
}

std::expected<std::vector<RecoveryEntry>, DesktopSyncError> list_recoveries(const SyncRootConnection& connection) {
  if (!connection.shared || !connection.shared->is_active.load()) return std::unexpected(DesktopSyncError::session_expired());
  auto records = scan_journal(connection.shared->recovery_dir);
  if (!records) return std::unexpected(records.error());
  std::vector<RecoveryEntry> out;
  for (const auto& [record, job] : *records) {
    // A confirmed write is no recovery, also while its record waits to be rewritten.
    if (job.directory || job.committed || connection.shared->confirmed.find(job.operation)) continue;
    const auto copy = content_copy_path(record);
    struct stat st {};
    // Without a regular file as its copy a record has nothing to export or send, so it is left out
    // rather than reported.
    if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::optional<common::Uuid> document;
    if (const auto* r = job.target.as_replace())
      if (auto u = common::parse_uuid(r->document_id)) document = *u;
    const std::string name = job.path.filename().string();
    // One unusable name fails the whole listing, unlike a missing copy, which only skips its
    // record.
    if (name.empty() || name == "." || name == ".." || !common::utf8_valid(name))
      return std::unexpected(DesktopSyncError::invalid_data());
    out.push_back(RecoveryEntry{name, copy, job.parent, job.operation, document, job.case_id, job.blocked});
  }
  return out;
}

std::expected<void, DesktopSyncError> unblock_recovery(const SyncRootConnection& connection,
                                                       const common::Uuid& operation, const WriteResult& result) {
  if (!connection.shared) return std::unexpected(DesktopSyncError::session_expired());
  auto& shared = *connection.shared;
  // The lock comes before the scan and the is_active test after it, so a wait for the lock cannot
  // end in a change for a connection that was closed meanwhile.
  auto lock = shared.write_lock.lock();
  if (!lock) return std::unexpected(DesktopSyncError::invalid_data());
  if (!shared.is_active.load()) return std::unexpected(DesktopSyncError::session_expired());
  auto records = scan_journal(shared.recovery_dir);
  if (!records) return std::unexpected(records.error());
  for (auto& [record, job] : *records) {
    if (job.operation != operation) continue;
    const auto* replace = job.target.as_replace();
    // The result must be for the record's own document; otherwise the record stays as it is.
    if (!replace || !same_uuid_text(replace->document_id, result.document_id.to_string()))
      return std::unexpected(DesktopSyncError::invalid_data());
    // Such a record is finished once its content was sent. The record goes first and its copy
    // second: a crash in between leaves an unused copy, not a record without content.
    if (file_extension(record) == "recovery") {
      if (::unlink(record.c_str()) != 0) return std::unexpected(local_errno(errno));
      (void)::unlink(content_copy_path(record).c_str());
      (void)common::sync_folder(shared.recovery_dir);
      common::durable_step("recovery removed");
      return {};
    }
    // Other records are kept but marked with the result, and list_recoveries leaves out committed
    // ones.
    job.committed = result;
    job.blocked = false;
    return write_job(record, job);
  }
  // No record has this operation, which counts as settled, so settling twice does no harm.
  return {};
}

// ---- stored session -----------------------------------------------------------------------------

std::optional<Session> parse_stored_session(std::string_view text) {
  common::JsonLimits limits;
  limits.max_bytes = 64 * 1024;
  limits.max_depth = 4;
  auto tree = common::parse_json(text, limits);
  if (!tree) return std::nullopt;
  if (tree->is_object()) {
    // "origin" is required here, unlike in the service's own answer.
    if (!tree->contains("origin")) return std::nullopt;
    auto session = deserialize_session(*tree);
    if (!session) return std::nullopt;
    return *session;
  }
  // The second accepted form is an array of exactly four strings: origin, tenant, user and
  // credential, in that order.
  if (!tree->is_array() || tree->size() != 4) return std::nullopt;
  const Json& a = *tree;
  if (!a[0].is_string() || !a[1].is_string() || !a[2].is_string() || !a[3].is_string()) return std::nullopt;
  auto tenant = common::parse_uuid(a[1].get<std::string>());
  auto user = common::parse_uuid(a[2].get<std::string>());
  if (!tenant || !user) return std::nullopt;
  return Session{a[0].get<std::string>(), *tenant, *user, a[3].get<std::string>()};
}

std::expected<platform::CredentialEntry, DesktopSyncError> open_session_entry(platform::CredentialStore& store) {
  auto entry = store.open(kSessionService, kSessionUser);
  if (!entry) return std::unexpected(DesktopSyncError::local_message("Could not open Windows Credential Manager"));
  return *entry;
}

std::expected<std::optional<Session>, DesktopSyncError> load_stored_session(platform::CredentialStore& store) {
  auto entry = open_session_entry(store);
  if (!entry) return std::unexpected(entry.error());
  auto text = entry->read();
  if (!text) return std::unexpected(DesktopSyncError::local_message("Could not read desktop sync credential"));
  // Nothing stored is a success without a session; a stored text that does not parse is an error.
  // A caller can so tell a computer without a session from a damaged entry.
  if (!*text) return std::optional<Session>{};
  auto session = parse_stored_session(**text);
  if (!session) return std::unexpected(DesktopSyncError::invalid_data());
  return std::optional<Session>(std::move(*session));
}

std::expected<void, DesktopSyncError> forget_stored_session(const ProviderEnvironment& env) {
  // Done first and logged rather than returned on failure, so starting at log-on is switched off
  // even if the credential cannot be deleted.
  set_autostart(env, false);
  auto entry = open_session_entry(*env.credentials);
  if (!entry) return std::unexpected(entry.error());
  if (auto removed = entry->remove(); !removed)
    return std::unexpected(DesktopSyncError::local_message("Could not delete desktop sync credential"));
  return {};
}

// ---- start at log-on and the side-pane entry ----------------------------------------------------

void set_autostart(const ProviderEnvironment& env, bool enable) {
  // Failures end in a warning: the callers go on whether or not the entry could be changed.
  auto warn = [](const std::string& cause) { log()->warn("Could not update desktop sync startup: {}", cause); };
  if (!env.desktop) return;
  if (!enable) {
    if (auto r = env.desktop->remove_autostart(); !r) warn(common::os_error_text(r.error()));
    return;
  }
  // An environment without a way to find the executable is treated like one where it was not
  // found.
  auto exe = env.current_exe ? env.current_exe() : std::expected<std::filesystem::path, int>(std::unexpected(ENOENT));
  if (!exe) return warn(common::os_error_text(exe.error()));
  // The limit of the Run value this entry stands for: 260 units of command text.
  const std::string command = "\"" + exe->string() + "\" --background";
  auto units = platform::utf16_units(command);
  if (!units) return warn(common::os_error_text(EILSEQ));
  // With the 1 added, a command of 260 units still passes (261 is not above 261), and one of 261
  // is refused.
  if (*units + 1 > 261) return warn("Startup command is too long");
  const std::string args[] = {"--background"};
  if (auto r = env.desktop->set_autostart(*exe, args); !r) warn(common::os_error_text(r.error()));
}

std::expected<void, common::IoError> write_explorer_namespace(platform::DesktopEntries& desktop,
                                                              const std::filesystem::path& root) {
  if (auto r = desktop.set_bookmark(root, kProductName); !r) return std::unexpected(common::IoError::os(r.error()));
  return {};
}

std::expected<void, common::IoError> remove_explorer_namespace(platform::DesktopEntries& desktop,
                                                               const std::filesystem::path& root) {
  if (auto r = desktop.remove_bookmark(root); !r) return std::unexpected(common::IoError::os(r.error()));
  return {};
}

// ---- registration and release -------------------------------------------------------------------

std::expected<SyncRootConnection, DesktopSyncError> register_sync_root(const Session& session,
                                                                      const std::filesystem::path& session_dir,
                                                                      const std::filesystem::path& recovery_dir,
                                                                      bool start, const ProviderEnvironment& env) {
  // `start` tells the two uses apart: connect_session passes true and also gets the bookmark and
  // the writer thread, while cleanup_stored_sync_root passes false and mounts the root just to
  // release it again.
  const auto root_path = session_dir / "Quorvane";
  // The catalogue is read and the client made before anything is registered, so a failure of
  // either leaves nothing to undo.
  auto folders = load_catalogue(session_dir);
  if (!folders) return std::unexpected(folders.error());
  auto client = new_file_service_client(session.origin);
  if (!client) return std::unexpected(client.error());
  auto shared = std::make_shared<SyncRootShared>(std::move(*client), session, session_dir / "catalogue.json",
                                                 recovery_dir, std::move(*folders), start, env);
  auto root = env.roots->register_root({root_path, session_store_dir(env.data_dir, session.credential)});
  if (!root) return std::unexpected(sync_root_error(root.error()));
  // Set before connect, because callbacks can arrive as soon as the root is mounted and they use
  // it.
  shared->root = *root;
  // A failed connection keeps the registration (the store) for the next attempt: giving
  // it up would leave its files in the folder that the next mount needs empty.
  if (auto c = (*root)->connect(std::make_shared<ConnectionCallbacks>(shared)); !c)
    return std::unexpected(sync_root_error(c.error()));
  if (!start) return SyncRootConnection(root_path, shared);
  // Undone by hand, since there is no SyncRootConnection yet whose destructor would do it. The
  // registration is kept here too, as after a failed connection.
  if (auto w = write_explorer_namespace(*env.desktop, root_path); !w) {
    (void)remove_explorer_namespace(*env.desktop, root_path);
    shared->is_active = false;
    (*root)->disconnect();
    return std::unexpected(DesktopSyncError::local_provider(w.error()));
  }
  SyncRootConnection connection(root_path, shared);
  // Counted as started before the thread exists; otherwise a quick release could take the writer
  // for ended when it had not yet begun.
  shared->writer.started();
  try {
    // The detached thread has its own reference to the shared state, which therefore outlives the
    // connection if the writer is still busy when that is released.
    std::thread(desktop_sync_writer_thread, root_path, shared).detach();
  } catch (const std::system_error& e) {
    // Takes the count back first, or the release below would wait for a writer that does not
    // exist.
    shared->writer.ended();
    connection.release();
    return std::unexpected(local_errno(e.code().value()));
  }
  return connection;
}

// Brings a session up from nothing. The credential is stored last, once the root is mounted and
// the writer runs; if it cannot be stored, the connection is released, so a failed call does not
// leave a running root behind.
std::expected<SyncRootConnection, DesktopSyncError> connect_session(const Session& session,
                                                                   const ProviderEnvironment& env) {
  const auto session_dir = session_data_dir(env.cache_dir, session.credential);
  // The sync-root folder itself is made by the registration, once a stale mount there is gone.
  std::error_code ec;
  std::filesystem::create_directories(session_dir, ec);
  if (ec) return std::unexpected(local_errno(ec.value()));
  auto recovery = prepare_session_dirs(session, env.data_dir, session_dir);
  if (!recovery) return std::unexpected(recovery.error());
  // Comes before the registration starts the writer, so the clean-up does not meet files that the
  // writer is just making.
  remove_journal_leftovers(*recovery);
  auto connection = register_sync_root(session, session_dir, *recovery, true, env);
  if (!connection) return std::unexpected(connection.error());
  auto entry = open_session_entry(*env.credentials);
  if (!entry) {
    connection->release();
    return std::unexpected(entry.error());
  }
  if (auto w = entry->write(serialize_session(session)); !w) {
    connection->release();
    return std::unexpected(DesktopSyncError::local_message("Could not save desktop sync credential"));
  }
  return connection;
}

// Takes the root down in a fixed order: stop the work, remove the placeholders while the root is
// still mounted, unmount, unregister, and then delete what is empty. It returns nothing and also
// runs from a destructor, so a failed step is logged and the next one is still taken.
void disconnect_sync_root(SyncRootConnection& connection) {
  if (!connection.shared) return;
  auto& shared = *connection.shared;
  if (shared.environment.desktop)
    if (auto r = remove_explorer_namespace(*shared.environment.desktop, connection.root_path); !r)
      log()->warn("Desktop sync Explorer location: {}", r.error().text());
  // Running listings, downloads and callbacks test this flag between their steps and give up, so
  // it is cleared before the rest.
  shared.is_active = false;
  // The writer stops at its next step; the tree is not taken down under its hands.
  shared.changes.close();
  // The wait has a limit. Past it the teardown goes on, and the writer keeps the shared state
  // alive through its own pointer.
  if (!shared.writer.wait_ended(shared.environment.write_timings.writer_stop))
    log()->warn("Desktop sync writer: still busy, released without it");
  if (auto folders = shared.synced_folders.lock()) {
    // Needs the mounted root, because remove_placeholder works through it. An edit that was not
    // yet sent is preserved there before its file is deleted.
    if (auto r = remove_folder_subtree(shared, **folders, "root"); !r)
      log()->warn("Desktop sync cleanup: {}", r.error().text());
  }
  if (shared.root) {
    shared.root->disconnect();
    if (auto r = shared.root->unregister(); !r) log()->warn("Desktop sync unregister: {}", sync_root_error(r.error()).text());
  }
  // rmdir succeeds only on an empty folder, so the catalogue is deleted only when nothing it
  // describes is left.
  if (::rmdir(connection.root_path.c_str()) == 0) {
    (void)::unlink(shared.catalogue_path.c_str());
    (void)::rmdir(connection.root_path.parent_path().c_str());
  }
}

// For a stored session that is not connected now: mounts its root without a writer and releases it
// at once, so that its files go through the same removal, with edits preserved, as those of a live
// connection.
std::expected<void, DesktopSyncError> cleanup_stored_sync_root(const Session& session,
                                                               const ProviderEnvironment& env) {
  const auto session_dir = session_data_dir(env.cache_dir, session.credential);
  // Here the files live in the store; the folder alone may have been deleted.
  if (!exists_nofollow(session_dir / "Quorvane") && !exists_nofollow(session_store_dir(env.data_dir, session.credential)))
    return {};
  auto recovery = prepare_session_dirs(session, env.data_dir, session_dir);
  if (!recovery) return std::unexpected(recovery.error());
  auto connection = register_sync_root(session, session_dir, *recovery, false, env);
  if (!connection) return std::unexpected(connection.error());
  connection->release();
  return {};
}

// ---- placeholders -------------------------------------------------------------------------------

namespace {

namespace ps = platform::placeholder_state;

bool has_prefix(std::string_view id, std::string_view prefix) { return id.size() >= prefix.size() && id.starts_with(prefix); }

// The service's length of a file, when it gave a usable one.
std::optional<std::uint64_t> listed_size(const Item& item) {
  // A length of 0 or below counts like a missing one, since only a positive length is taken at its
  // word.
  if (!item.size || *item.size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*item.size);
}

DesktopSyncError other_items_placeholder() {
  return DesktopSyncError::local_provider(
      common::IoError::custom(common::IoError::Kind::AlreadyExists, std::string(kOtherItemsPlaceholder)));
}

bool not_found(const platform::SyncRootError& e) { return e.code == ENOENT; }

}  // namespace

// Decides the read-only flag: items whose id has another prefix are shown read-only.
bool is_writable_kind(std::string_view id) {
  return has_prefix(id, "case:") || has_prefix(id, "folder:") || has_prefix(id, "document:");
}

// A file with id "document:X" and revision R gives "document:X|R", a folder its id alone. Because
// the revision is part of it, a placeholder of an older revision no longer matches the item, which
// remove_placeholder relies on.
std::string placeholder_identity(const Item& item) {
  if (!item.revision) return item.id;
  return item.id + "|" + *item.revision;
}

// The reverse of placeholder_identity, cut at the first bar. An empty identity stands for the
// root, so a caller for whom empty means "none" has to test that beforehand. Text that is not
// UTF-8 gives empty parts.
IdentityParts split_identity(std::string_view identity) {
  if (identity.empty()) return {"root", std::nullopt};
  if (!common::utf8_valid(identity)) return {};
  auto bar = identity.find('|');
  if (bar == std::string_view::npos) return {std::string(identity), std::nullopt};
  return {std::string(identity.substr(0, bar)), std::string(identity.substr(bar + 1))};
}

platform::PlaceholderSpec placeholder_spec(const Item& item) {
  platform::PlaceholderSpec spec;
  spec.name = item.name;
  spec.identity = placeholder_identity(item);
  spec.directory = !item.revision;
  if (!spec.directory) {
    spec.readonly = !is_writable_kind(item.id);
    const auto size = listed_size(item);
    // A listed length of 1200 gives size 1200 and a sized file; a missing length, 0 or -1 gives
    // size 0 and `unsized`.
    spec.size = size.value_or(0);
    // The listed length is not trusted to be 0: such a file's content is always asked for.
    spec.unsized = !size;
  }
  spec.in_sync = true;
  return spec;
}

// Keeps order and count, so the entry at an index belongs to the item at the same index;
// on_fetch_placeholders pairs them that way.
std::vector<platform::PlaceholderSpec> build_placeholder_infos(const std::vector<const Item*>& items) {
  std::vector<platform::PlaceholderSpec> out;
  out.reserve(items.size());
  for (const Item* item : items) out.push_back(placeholder_spec(*item));
  return out;
}

// Can fail as a whole or for its one entry, and both come back as the error. An entry that exists
// already is not let through here, so callers who can live with that look at the path afterwards.
std::expected<void, DesktopSyncError> create_placeholder(SyncRootShared& shared, const std::filesystem::path& parent,
                                                         const Item& item) {
  const platform::PlaceholderSpec spec = placeholder_spec(item);
  auto results = shared.root->create_placeholders(parent, std::span(&spec, 1));
  if (!results) return std::unexpected(sync_root_error(results.error()));
  if (results->empty()) return std::unexpected(DesktopSyncError::invalid_data());
  if (!results->front()) return std::unexpected(sync_root_error(results->front().error()));
  return {};
}

// Brings one item's placeholder to the listed revision. True means that it was made or updated;
// false that nothing had to be done, or that a missing file is still within its grace period. An
// error tells the caller to keep the old item in its listing and to try again later.
std::expected<bool, DesktopSyncError> update_placeholder(SyncRootShared& shared, const std::filesystem::path& parent,
                                                         const std::filesystem::path& local, const Item* previous,
                                                         const Item& item, FirstSeen& first_seen) {
  auto& root = *shared.root;
  if (!previous) {
    if (auto c = create_placeholder(shared, parent, item); !c) return std::unexpected(c.error());
    return true;
  }
  // A known folder has no revision to move to; its content is the matter of its own listing.
  if (!item.revision) return false;
  const bool revision_changed = !previous->revision || *previous->revision != *item.revision;

  auto info = root.stat(local);
  if (!info && !not_found(info.error())) return std::unexpected(sync_root_error(info.error()));
  if (!info) {
    const auto now = std::chrono::steady_clock::now();
    // try_emplace keeps the time of the first miss, so a file missing in pass after pass is
    // measured from then on. Until kMissingFileGrace has passed it is not made again, since it may
    // be gone just for a moment, as when an editor saves by replacing the file.
    auto [seen, inserted] = first_seen.try_emplace(item.id, now);
    if (now - seen->second >= kMissingFileGrace) {
      auto created = create_placeholder(shared, parent, item);
      if (created) {
        first_seen.erase(item.id);
        return true;
      }
      if (revision_changed) return std::unexpected(created.error());
      // The file could not be made but is there now, so something else put it back meanwhile, and
      // the revision it should have is unchanged.
      if (root.stat(local)) {
        first_seen.erase(item.id);
        return false;
      }
      return std::unexpected(created.error());
    }
    // An error rather than false: after false, reconcile_folder would record the new revision as
    // applied although no placeholder carries it.
    if (revision_changed) return std::unexpected(DesktopSyncError::local_os(ENOENT));
    return false;
  }
  // The file is there, so a later absence starts a new grace period.
  first_seen.erase(item.id);

  if (revision_changed) {
    // Kept open from the identity check to the update, so both concern the same file.
    auto file = root.open(local, platform::OpenMode::Exclusive);
    if (!file) return std::unexpected(sync_root_error(file.error()));
    auto current = (*file)->placeholder_info();
    if (!current) return std::unexpected(sync_root_error(current.error()));
    // Only the item's own placeholder moves to the new revision: one that another item
    // left at this path keeps its identity (and its content) until that item is handled.
    if (split_identity(current->identity).node_id != item.id) return std::unexpected(other_items_placeholder());
    platform::PlaceholderUpdate update;
    update.identity = placeholder_identity(item);
    update.readonly = !is_writable_kind(item.id);
    const auto size = listed_size(item);
    update.size = size.value_or(0);
    update.unsized = !size;
    update.verify_in_sync = true;
    update.mark_in_sync = true;
    update.dehydrate = true;
    if (auto u = (*file)->update_placeholder(update); !u) return std::unexpected(sync_root_error(u.error()));
    return true;
  }

  // At an unchanged revision one thing can still need correcting: a read-only flag on a kind that
  // may be written. It is cleared only while the placeholder is in sync.
  if (is_writable_kind(item.id) && info->readonly && (info->state & ps::kInSync))
    if (auto w = root.set_readonly(local, false); !w) return std::unexpected(sync_root_error(w.error()));
  return false;
}

std::expected<void, DesktopSyncError> enable_population(SyncRootShared& shared, const std::filesystem::path& folder) {
  auto file = shared.root->open(folder, platform::OpenMode::Attributes);
  if (!file) return std::unexpected(sync_root_error(file.error()));
  platform::PlaceholderUpdate update;
  update.enable_population = true;
  if (auto u = (*file)->update_placeholder(update); !u) return std::unexpected(sync_root_error(u.error()));
  return {};
}

std::expected<platform::PlaceholderInfo, DesktopSyncError> read_placeholder_info(platform::SyncFile& file) {
  auto info = file.placeholder_info();
  if (!info) return std::unexpected(sync_root_error(info.error()));
  return *info;
}

std::expected<std::uint32_t, DesktopSyncError> placeholder_state(SyncRootShared& shared,
                                                                 const std::filesystem::path& path) {
  auto info = shared.root->stat(path);
  if (!info) return std::unexpected(sync_root_error(info.error()));
  return info->state;
}

// Success means that the listing may forget the item, not that something was deleted: a missing
// entry, a link, or a placeholder of another item or revision is left alone and counts as done. On
// an error the caller has to keep the item and try again.
std::expected<void, DesktopSyncError> remove_placeholder(SyncRootShared& shared, const std::filesystem::path& local,
                                                         const Item& item) {
  auto& root = *shared.root;
  const bool file_item = item.revision.has_value();
  auto info = root.stat(local);
  if (!info) {
    if (not_found(info.error())) return {};
    return std::unexpected(sync_root_error(info.error()));
  }
  // Links and other entries were never the item's.
  if (info->kind != platform::EntryKind::File && info->kind != platform::EntryKind::Directory) return {};

  if (!(info->state & ps::kPlaceholder)) {
    // A plain entry: a folder stays; a file goes only once the journal holds its edit.
    if (!file_item) return {};
    // The result is the open file and is held in `guard` until the function returns, so the file
    // stays held between preserving the edit and deleting it.
    auto guard = ensure_edit_preserved(shared, local, item.id);
    if (!guard) return std::unexpected(guard.error());
    if (auto r = root.remove_file(local); !r) return std::unexpected(sync_root_error(r.error()));
    return {};
  }

  // Held without writers while it is looked at and deleted.
  auto handle = root.open(local, file_item ? platform::OpenMode::ReadDenyWriters : platform::OpenMode::Attributes);
  if (!handle) return std::unexpected(sync_root_error(handle.error()));
  // Read again through the handle: the stat above went by the path, and another file may have
  // taken the name since.
  auto placeholder = read_placeholder_info(**handle);
  if (!placeholder) return std::unexpected(placeholder.error());
  if (!(placeholder->state & ps::kPlaceholder)) return {};
  // Another item, or another revision, lives there now.
  if (placeholder->identity != placeholder_identity(item)) return {};

  if (!file_item) {
    handle->reset();
    if (auto r = root.remove_dir(local); !r) return std::unexpected(sync_root_error(r.error()));
    return {};
  }
  auto now = (*handle)->info();
  if (!now) return std::unexpected(sync_root_error(now.error()));
  // Unchanged means flagged in sync, or without local modifications and exactly as long as listed.
  // With nothing modified and 500 bytes listed, a file of 500 bytes goes at once, while one of 501
  // is preserved first. Unlike in listed_size, a listed 0 counts as a length here.
  const bool unchanged = (placeholder->state & ps::kInSync) ||
                         (placeholder->modified_size == 0 && item.size && *item.size >= 0 &&
                          static_cast<std::uint64_t>(*item.size) == now->size);
  // Declared outside the block so that the preserved file is still held when remove_file runs.
  std::unique_ptr<platform::SyncFile> guard;
  if (!unchanged) {
    auto preserved = ensure_edit_preserved(shared, local, item.id);
    if (!preserved) return std::unexpected(preserved.error());
    guard = std::move(*preserved);
  }
  if (auto r = root.remove_file(local); !r) return std::unexpected(sync_root_error(r.error()));
  return {};
}

// `state` is what the caller read earlier and chooses between updating a placeholder and turning a
// plain file into one. `mark` gives the in-sync state afterwards.
std::expected<void, DesktopSyncError> convert_to_placeholder(SyncRootShared& shared, const std::filesystem::path& local,
                                                             const Item& item, std::uint32_t state, bool mark) {
  auto file = shared.root->open(local, platform::OpenMode::Exclusive);
  if (!file) return std::unexpected(sync_root_error(file.error()));
  const std::string identity = placeholder_identity(item);
  platform::SyncResult<> done;
  if (state & ps::kPlaceholder) {
    platform::PlaceholderUpdate update;
    update.identity = identity;
    // Exactly one of the two flags is set, so the old in-sync state does not simply carry over.
    update.mark_in_sync = mark;
    update.clear_in_sync = !mark;
    done = (*file)->update_placeholder(update);
  } else {
    done = (*file)->convert_to_placeholder(identity, mark);
  }
  if (!done) return std::unexpected(sync_root_error(done.error()));
  return {};
}

// ---- catalogue and folder listing ---------------------------------------------------------------

std::expected<void, DesktopSyncError> save_catalogue(SyncRootShared& shared, const FolderMap& folders) {
  if (shared.catalogue_path.parent_path().empty()) return std::unexpected(DesktopSyncError::invalid_data());
  std::string text = "{";
  try {
    bool first = true;
    for (const auto& [id, entry] : folders) {
      // A folder that was not looked at yet needs no entry: load_catalogue finds it again through
      // the item in its parent's listing.
      if (!entry.listing) continue;
      if (!first) text += ',';
      first = false;
      // The strict handler throws on text that is not UTF-8, so such a name keeps the old
      // catalogue in place instead of being stored altered.
      text += Json(id).dump(-1, ' ', false, Json::error_handler_t::strict);
      text += ':';
      text += listing_to_json(*entry.listing).dump(-1, ' ', false, Json::error_handler_t::strict);
    }
  } catch (const Json::exception&) {
    return std::unexpected(DesktopSyncError::invalid_data());
  }
  text += '}';
  // Flushed before it replaces the old one: a catalogue emptied by a power loss would keep
  // every later connection of this session from loading.
  return replace_file(shared.catalogue_path, text, false);
}

namespace {
// An incremental listing needs a checkpoint and the records that a later change can be
// matched against.
bool incremental_base(const Listing* previous) {
  // One item that lacks its case or a needed version is enough to rule the listing out as a base:
  // 200 items with one such folder among them mean a full listing.
  if (!previous || previous->checkpoint.empty()) return false;
  for (const auto& [id, item] : previous->items) {
    if (!item.case_id) return false;
    if ((has_prefix(id, "document:") || has_prefix(id, "folder:")) && !item.metadata_version) return false;
  }
  return true;
}
}  // namespace

std::expected<Listing, DesktopSyncError> list_folder(SyncRootShared& shared, std::string_view folder_id,
                                                     const Listing* previous) {
  if (!shared.is_active.load()) return std::unexpected(DesktopSyncError::session_expired());
  const Listing* base = incremental_base(previous) ? previous : nullptr;
  const auto& credential = shared.connected_session.credential;
  auto listing = list_children(shared.service_client, credential, folder_id, base);
  // A 409 is answered by asking once more without a base; a second failure is returned as it is.
  if (!listing && listing.error().kind() == DesktopSyncError::Kind::ServiceStatus && listing.error().status() == 409)
    listing = list_children(shared.service_client, credential, folder_id, nullptr);
  if (!listing) return listing;
  // The request may have outlasted the connection, and its answer must then not be applied.
  if (!shared.is_active.load()) return std::unexpected(DesktopSyncError::session_expired());
  return listing;
}

// Whether matter folders on disk have to be looked at before a fresh root listing is applied: a
// stored one has another name now, or the stored state is marked incomplete. One that is missing
// from the fresh listing does not count.
bool matter_check_needed(const Listing& stored, const Listing& fresh) {
  // An empty checkpoint is how a freshly loaded catalogue and an unfinished pass are marked.
  if (stored.checkpoint.empty()) return true;
  for (const auto& [id, item] : stored.items) {
    if (!is_matter_folder(item)) continue;
    auto now = fresh.items.find(id);
    if (now != fresh.items.end() && now->second.name != item.name) return true;
  }
  return false;
}

void log_deferred(SyncRootShared& shared, spdlog::logger& log, std::string_view what, const DesktopSyncError& error) {
  const std::string text = error.text();
  // The first time a disk fault's text comes up it is a warning, its repeats are debug lines.
  // Other errors do not reach told.first, so they take no room in its set.
  if (is_disk_fault(error) && shared.told.first("disk|" + text))
    log.warn("{}{}", what, text);
  else
    log.debug("{}{}", what, text);
}

void warn_not_shown(SyncRootShared& shared, const std::string& folder_id, const Item& item, std::string_view why) {
  // The reason is part of the key, so an item left out for a new reason is reported again.
  if (shared.told.first("not shown|" + folder_id + "|" + item.id + "|" + std::string(why)))
    log()->warn("Desktop sync item not shown: \"{}\" ({}) in {}: {}", item.name, item.id, folder_id, why);
}

// Errors that lie in the item's name or length, which another try would not change. Callers leave
// out such an item alone; with other errors they put off or refuse the work.
bool cannot_be_shown(const DesktopSyncError& error) {
  const auto* cause = error.io_error();
  if (!cause || !cause->os_code()) return false;
  const int code = *cause->os_code();
  return code == ENAMETOOLONG || code == EFBIG || code == EINVAL || code == EILSEQ || code == EOVERFLOW;
}

// Removes from `fresh` what the folder cannot show and tells whether something went. The callers
// then store an empty checkpoint, so the next listing is a full one and brings the dropped items
// up again.
bool drop_unshowable(SyncRootShared& shared, const FolderMap& folders, const std::string& folder_id,
                     const Listing* previous, Listing& fresh) {
  // The folder and the folders above it, by the places they are shown at.
  std::set<std::string> ancestors{"root", folder_id};
  // For a folder shown at /r/A/B, the entries at /r, /r/A and /r/A/B itself are found. A child
  // with one of their ids would nest the tree in itself without end.
  if (auto self = folders.find(folder_id); self != folders.end())
    for (const auto& [id, folder] : folders)
      if (path_below(self->second.path, folder.path)) ancestors.insert(id);
  auto shown_before = [&](const std::string& id, const Item& item) {
    if (!previous) return false;
    auto it = previous->items.find(id);
    return it != previous->items.end() && it->second.name == item.name;
  };
  std::vector<std::string> out;
  std::map<std::string, std::string> names;  // name -> the id that shows it
  auto keep = [&](const std::string& id, const Item& item) {
    if (ancestors.contains(id)) {
      warn_not_shown(shared, folder_id, item, "it is this folder or one above it (a listing cycle)");
      return false;
    }
    // NAME_MAX of Linux file systems, and the limit of Windows file names too.
    if (item.name.size() > 255) {
      warn_not_shown(shared, folder_id, item, "its name is longer than a file name can be");
      return false;
    }
    // An item this folder listed before is kept without further search. A new one has to wait
    // while another folder still lists it: after a move from A to B, B shows it once the listing
    // of A has let it go.
    if (!previous || !previous->items.contains(id))
      for (const auto& [other_id, other] : folders)
        if (other_id != folder_id && other.listing && other.listing->items.contains(id)) {
          if (shared.told.first("elsewhere|" + folder_id + "|" + id))
            log()->debug("Desktop sync item not shown: \"{}\" ({}) in {}: {} shows it", item.name, id, folder_id,
                         other_id);
          return false;
        }
    return true;
  };
  // Items the folder already shows claim their names first, then the rest in id order.
  for (int round = 0; round < 2; ++round)
    for (const auto& [id, item] : fresh.items) {
      // Round 0 takes the items shown before under the same name, round 1 the rest. If X is shown
      // as a.txt and a new W with a smaller id has that name too, X keeps it and W is left out; a
      // single pass in id order would swap them.
      if (shown_before(id, item) != (round == 0)) continue;
      if (!keep(id, item)) {
        out.push_back(id);
        continue;
      }
      auto [at, inserted] = names.try_emplace(item.name, id);
      if (!inserted) {
        warn_not_shown(shared, folder_id, item, "another item of the folder (" + at->second + ") has its name");
        out.push_back(id);
      }
    }
  // Erased after the loops, because they walk this same map.
  for (const auto& id : out) fresh.items.erase(id);
  return !out.empty();
}

// ---- fetch callbacks ------------------------------------------------------------------------------

void on_fetch_placeholders(SyncRootShared& shared, platform::FetchPlaceholdersRequest& request) {
  // Answers the first look into a folder: lists it, makes its placeholders, transfers them and
  // then records the listing. The map is changed only after the transfer succeeded, so a failed
  // look leaves the stored listing as it was.
  auto warn = [](const DesktopSyncError& e) { log()->warn("Desktop sync enumeration: {}", e.text()); };
  // Every failure before the transfer is answered by failing the look; the transfer is
  // the one answer otherwise, whatever happens after it.
  auto refuse = [&](const DesktopSyncError& e) {
    warn(e);
    request.fail();
  };
  const std::string& identity = request.identity();
  const std::string folder_id = identity.empty() ? "root" : common::utf8_valid(identity) ? identity : std::string();
  // The request runs before the lock is taken, so a slow service does not hold up the other users
  // of the map. It has no base, because the transfer needs the complete folder.
  auto fresh = list_folder(shared, folder_id, nullptr);
  if (!fresh) return refuse(fresh.error());
  auto folders = shared.synced_folders.lock();
  if (!folders) return refuse(DesktopSyncError::invalid_data());
  auto entry = (*folders)->find(folder_id);
  // A folder gets its entry when its parent is listed, so an id without one is refused.
  if (entry == (*folders)->end()) return refuse(DesktopSyncError::invalid_data());
  const auto path = entry->second.path;

  // Placeholders made from the fresh names would stand beside matter folders still under their old
  // ones. The look is therefore answered without new entries, and the stored listing stays as it
  // is, so that reconcile_folder still sees the difference.
  if (folder_id == "root" && entry->second.listing && matter_check_needed(*entry->second.listing, *fresh)) {
    // The matter folders on disk are aligned by the next reconciliation first.
    if (auto t = request.transfer({}, true); !t) warn(sync_root_error(t.error()));
    return;
  }
  bool dropped = drop_unshowable(shared, **folders, folder_id, nullptr, *fresh);
  std::vector<const Item*> children;
  children.reserve(fresh->items.size());
  for (const auto& [id, item] : fresh->items) children.push_back(&item);
  const auto specs = build_placeholder_infos(children);
  // Made one by one first, so that an item whose placeholder cannot be made is left out
  // alone rather than failing the whole folder; the transfer then finds them all there.
  auto made = shared.root->create_placeholders(path, specs);
  if (!made) return refuse(sync_root_error(made.error()));
  std::vector<platform::PlaceholderSpec> shown;
  std::vector<std::string> left_out;
  for (std::size_t i = 0; i < specs.size() && i < made->size(); ++i) {
    const auto& result = (*made)[i];
    // An entry that exists already is as good as one just made.
    if (!result && result.error().code != EEXIST) {
      const auto error = sync_root_error(result.error());
      if (!cannot_be_shown(error)) return refuse(error);
      warn_not_shown(shared, folder_id, *children[i], "its placeholder cannot be made: " + error.text());
      left_out.push_back(children[i]->id);
      continue;
    }
    shown.push_back(specs[i]);
  }
  if (auto t = request.transfer(shown, true); !t) return warn(sync_root_error(t.error()));
  for (const auto& id : left_out) fresh->items.erase(id);
  // Without a checkpoint the next listing is a full one, so the items left out are considered
  // again.
  if (dropped || !left_out.empty()) fresh->checkpoint.clear();

  // New child folders enter the map without a listing. They need the entry to be looked into
  // later, and reconcile_folder passes over them until then.
  for (const auto& [id, child] : fresh->items)
    if (!child.revision && !(*folders)->contains(id))
      (*folders)->emplace(id, SyncFolder{path / child.name, std::nullopt, {}});
  entry->second.listing = std::move(*fresh);
  // The placeholders are there and the folder is listed in memory; a catalogue that could
  // not be written now is written by the next change.
  if (auto saved = save_catalogue(shared, **folders); !saved) warn(saved.error());
}

void on_fetch_data(SyncRootShared& shared, platform::FetchDataRequest& request) {
  // Every failure, also one in the middle of the content, ends in a failed request, so that the
  // reader gets an error and not a short file.
  auto refuse = [&](const DesktopSyncError& e) {
    log()->warn("Desktop sync hydration: {}", e.text());
    request.fail();
  };
  if (!shared.is_active.load()) return refuse(DesktopSyncError::session_expired());
  // No shortcut for a listed length of 0: the content the service sends decides.
  const auto identity = split_identity(request.identity());
  // An identity without a revision is a folder's, which has no content to download.
  if (!identity.revision) return refuse(DesktopSyncError::invalid_data());
  auto body = download_item(shared.service_client, shared.connected_session.credential, identity.node_id,
                            *identity.revision);
  if (!body) return refuse(body.error());
  std::vector<char> buffer(kHydrationChunk);
  std::uint64_t offset = 0;
  for (bool end = false; !end;) {
    if (!shared.is_active.load()) return refuse(DesktopSyncError::session_expired());
    std::size_t filled = 0;
    // A read may bring less than asked for, so the buffer is filled before it is sent, and only
    // the last transfer can be short. Were the chunk 4 bytes, 10 bytes of content would go out at
    // offsets 0, 4 and 8.
    while (filled < buffer.size()) {
      auto n = body->read(std::span(buffer).subspan(filled));
      if (!n) return refuse(DesktopSyncError::local_provider(n.error()));
      if (*n == 0) {
        end = true;
        break;
      }
      filled += *n;
    }
    if (!shared.is_active.load()) return refuse(DesktopSyncError::session_expired());
    // Reached when the content is empty or an exact multiple of the chunk: the end shows up only
    // in a round that brings no bytes.
    if (filled == 0) break;
    if (auto t = request.transfer(offset, std::as_bytes(std::span(buffer.data(), filled))); !t)
      return refuse(sync_root_error(t.error()));
    offset += filled;
  }
  // The file is as long as what the service sent, whatever length it was listed with.
  if (auto l = request.set_length(offset); !l) return refuse(sync_root_error(l.error()));
}

// ---- delete and rename callbacks -------------------------------------------------------------------

namespace {

// A pid of 0 is not taken for this process.
bool is_own_process(const platform::CallerInfo& caller) { return caller.pid != 0 && caller.pid == ::getpid(); }

}  // namespace

bool is_temp_or_backup_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return common::utf8_valid(name) && is_side_file_name(name);
}

platform::Verdict on_notify_delete(SyncRootShared&, const platform::DeleteNotice& notice) {
  // A folder placeholder is never deleted by another program, whatever its name.
  if (notice.directory) return is_own_process(notice.caller) ? platform::Verdict::Allow : platform::Verdict::Deny;
  // Nothing here sends a deletion to the service, so another program may delete side files, while
  // a document is refused instead of vanishing from the disk alone.
  if (is_temp_or_backup_name(notice.path) || is_own_process(notice.caller)) return platform::Verdict::Allow;
  return platform::Verdict::Deny;
}

// Walks the listed items and compares their full paths. An empty optional means that no item is
// listed at the path; an error means that the map could not be locked.
std::expected<std::optional<std::string>, DesktopSyncError> find_node_by_path(SyncRootShared& shared,
                                                                             const std::filesystem::path& path) {
  auto folders = shared.synced_folders.lock();
  if (!folders) return std::unexpected(DesktopSyncError::invalid_data());
  for (const auto& [id, folder] : **folders) {
    if (!folder.listing) continue;
    for (const auto& [item_id, item] : folder.listing->items)
      if (same_local_path(folder.path / item.name, path)) return std::optional<std::string>(item_id);
  }
  return std::optional<std::string>{};
}

platform::Verdict on_notify_rename(SyncRootShared& shared, const platform::RenameNotice& notice) {
  // Editors save through temporary and backup files beside the document.
  const bool temporary = !notice.directory && notice.source_in_scope && notice.target_in_scope &&
                         normalize_local_path(notice.source).parent_path() ==
                             normalize_local_path(notice.target).parent_path() &&
                         is_temp_or_backup_name(notice.target);
  // Decided before the path lookups and the is_active test, so an editor's side files and this
  // program's own renames do not wait for the map's lock.
  if (temporary || is_own_process(notice.caller)) return platform::Verdict::Allow;

  auto refuse = [](const DesktopSyncError& e) {
    log()->debug("Desktop sync metadata rejected: {}", e.text());
    return platform::Verdict::Deny;
  };
  if (!shared.is_active.load()) return refuse(DesktopSyncError::session_expired());
  auto source = resolve_callback_path(notice.source);
  if (!source) return refuse(source.error());
  std::string id;
  const auto parts = split_identity(notice.identity);
  // split_identity turns an empty identity into "root", so emptiness is tested on the notice
  // itself; otherwise a file without an identity would be taken for the root folder.
  if (notice.identity.empty() || parts.node_id.empty()) {
    // No usable identity (a temporary file an editor renames over its document has none):
    // the item is the one listed at the path, and a path no item has is nobody's to refuse.
    auto found = find_node_by_path(shared, *source);
    if (!found) return refuse(found.error());
    if (!*found) return platform::Verdict::Allow;
    id = std::move(**found);
  } else {
    id = parts.node_id;
  }
  // Moves into or out of the root are never written back.
  if (!notice.source_in_scope || !notice.target_in_scope) return refuse(DesktopSyncError::invalid_data());
  auto target = resolve_callback_path(notice.target);
  if (!target) return refuse(target.error());
  // Back from a side-file name (an editor's backup put back) to where the service has it:
  // no change to send.
  if (is_temp_or_backup_name(*source)) {
    auto home = find_node_by_path(shared, *target);
    if (!home) return refuse(home.error());
    // The target is the very path the item is listed at.
    if (*home == id) return platform::Verdict::Allow;
  }
  // The rename is allowed only once the write-back reports success; a refusal keeps the old name
  // on disk.
  if (auto r = write_back_metadata(shared, std::move(id), *source, *target, notice.file_id, false); !r)
    return refuse(r.error());
  return platform::Verdict::Allow;
}

// ---- reconciliation -------------------------------------------------------------------------------

namespace {

std::size_t depth_of(const std::filesystem::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

}  // namespace

// Compares the live entry with the copy taken before a network request. The sizes are compared
// first, so the two iterators can run in step without one passing its end. first_seen is left out,
// as it says nothing about what is shown.
bool folder_unchanged(const SyncFolder& current, const SyncFolder& snapshot) {
  if (current.path != snapshot.path || !current.listing || !snapshot.listing) return false;
  const auto& a = *current.listing;
  const auto& b = *snapshot.listing;
  if (a.items.size() != b.items.size() || a.checkpoint != b.checkpoint) return false;
  for (auto i = a.items.begin(), j = b.items.begin(); i != a.items.end(); ++i, ++j)
    if (i->first != j->first || !item_eq(i->second, j->second)) return false;
  return true;
}

// Removes what lies below a folder, children before the folder that holds them, since a folder has
// to be empty to go. The given folder's own entry and placeholder are left to the caller.
std::expected<void, DesktopSyncError> remove_folder_subtree(SyncRootShared& shared, FolderMap& folders,
                                                            std::string_view folder_id) {
  auto it = folders.find(std::string(folder_id));
  if (it == folders.end() || !it->second.listing) return {};
  // A copy, because the map loses entries while the children are walked.
  const SyncFolder entry = it->second;
  for (const auto& [id, child] : entry.listing->items) {
    if (!child.revision) {
      if (auto r = remove_folder_subtree(shared, folders, id); !r) return r;
      folders.erase(id);
    }
    // Stops at the first error without putting back what is gone. Trying again is fine:
    // remove_placeholder counts a missing entry as done, and a subfolder no longer in the map is
    // passed over.
    if (auto r = remove_placeholder(shared, entry.path / child.name, child); !r) return r;
  }
  return {};
}

// Deletes placeholders the listing does not know. Both flags are required: a plain file lacks the
// first and an edited placeholder the second, so neither is touched. An entry that cannot be
// removed is skipped.
bool sweep_stray_placeholders(SyncRootShared& shared, const std::filesystem::path& folder,
                              const std::vector<std::string>& expected_names) {
  auto names = shared.root->list(folder);
  if (!names) return false;
  // Looked up once per entry: a folder of thousands would cost their square otherwise.
  const std::set<std::string_view> expected(expected_names.begin(), expected_names.end());
  bool removed = false;
  for (const auto& name : *names) {
    if (expected.contains(name)) continue;
    const auto path = folder / name;
    auto info = shared.root->stat(path);
    if (!info) continue;
    constexpr auto kWanted = ps::kPlaceholder | ps::kInSync;
    if ((info->state & kWanted) != kWanted) continue;
    if (info->kind == platform::EntryKind::Directory) {
      if (shared.root->remove_dir(path)) removed = true;
      continue;
    }
    // Held without writers while it goes: a file another program has open for writing
    // stays (its next write would otherwise land in a file that is gone).
    auto held = shared.root->open(path, platform::OpenMode::ReadDenyWriters);
    if (!held) continue;
    if (shared.root->remove_file(path)) removed = true;
  }
  return removed;
}

// Works in three phases: copy the folder's state under the lock, ask the service without it, then
// lock again and apply the difference if nothing changed meanwhile. Success can therefore also
// mean that the folder was skipped and is left to a later refresh. Of the two locks held at the
// end, pending_moves is taken before synced_folders.
std::expected<void, DesktopSyncError> reconcile_folder(SyncRootShared& shared, std::string_view folder_id) {
  const std::string id(folder_id);
  SyncFolder snapshot;
  {
    auto folders = shared.synced_folders.lock();
    if (!folders) return std::unexpected(DesktopSyncError::invalid_data());
    auto it = (*folders)->find(id);
    // A folder not yet looked at has no placeholders to align.
    if (it == (*folders)->end() || !it->second.listing) return {};
    snapshot = it->second;
  }
  auto fresh = list_folder(shared, id, &*snapshot.listing);
  if (!fresh) return std::unexpected(fresh.error());

  // Becomes false when a step had to be put off. The stored checkpoint is then empty and no stray
  // placeholders are swept.
  bool complete = true;
  std::optional<MatterPaths> matter_paths;
  if (id == "root" && matter_check_needed(*snapshot.listing, *fresh)) {
    auto scanned = scan_matter_folders(shared, snapshot.path);
    if (scanned) {
      matter_paths = std::move(*scanned);
    } else {
      log()->debug("Desktop sync matter paths unavailable: {}", scanned.error().text());
      complete = false;
    }
  }

  // A local move being settled changes where items belong: this folder waits for it.
  std::optional<common::PoisonMutex<std::map<std::string, PendingMove>>::Guard> moves;
  // Does not wait: if the lock is taken, the folder is left for the next refresh. The guard lives
  // to the end of the function, so the map of moves stays locked while the placeholders change.
  if (shared.pending_moves.try_lock(moves) != common::PoisonMutex<std::map<std::string, PendingMove>>::TryResult::Acquired)
    return {};
  if (!(*moves)->empty()) return {};

  std::vector<std::string> expected_names;
  std::expected<void, DesktopSyncError> saved;
  {
    auto folders = shared.synced_folders.lock();
    if (!folders) return std::unexpected(DesktopSyncError::invalid_data());
    if (!shared.is_active.load()) return std::unexpected(DesktopSyncError::session_expired());
    FolderMap& map = **folders;
    auto current = map.find(id);
    // Something else changed the folder during the request, so `fresh` would be compared with a
    // state that is gone.
    if (current == map.end() || !folder_unchanged(current->second, snapshot)) return {};

    const std::filesystem::path& path = snapshot.path;
    // Starts as the old items and takes over a change only after its step on disk succeeded. What
    // is stored at the end so matches the disk even if half of the steps failed.
    ItemMap working = snapshot.listing->items;
    FirstSeen first_seen = snapshot.first_seen;
    if (matter_paths) (void)rename_matter_folders(shared, path, fresh->items, working, map, std::move(*matter_paths));
    bool dropped = drop_unshowable(shared, map, id, &*snapshot.listing, *fresh);

    std::vector<std::string> candidates;
    for (const auto& [cid, item] : working) {
      auto now = fresh->items.find(cid);
      // Gone items and renamed ones have their old placeholder removed. A matter folder under a
      // new name is not among them, as rename_matter_folders moves it with its content.
      if (now == fresh->items.end() || (now->second.name != item.name && !is_matter_folder(item))) candidates.push_back(cid);
    }
    for (const auto& cid : candidates) {
      // Copied, since the entry is erased from `working` further down.
      const Item gone = working.at(cid);
      auto deferred = [&](const DesktopSyncError& e) {
        log_deferred(shared, *log(), "Desktop sync placeholder removal deferred: ", e);
        complete = false;
      };
      if (!gone.revision)
        if (auto r = remove_folder_subtree(shared, map, cid); !r) {
          deferred(r.error());
          continue;
        }
      if (auto r = remove_placeholder(shared, path / gone.name, gone); !r) {
        deferred(r.error());
        continue;
      }
      if (!gone.revision) map.erase(cid);
      working.erase(cid);
      first_seen.erase(cid);
    }

    // Comes after the removals, so names they freed can be used again. A file renamed from a.txt
    // to b.txt has lost its old placeholder and its place in `working` above, and is made here as
    // if it were new.
    for (const auto& [nid, item] : fresh->items) {
      const Item* previous = nullptr;
      if (auto w = working.find(nid); w != working.end()) {
        // Renamed, but the old placeholder is still there (or a matter not yet renamed).
        if (w->second.name != item.name) {
          complete = false;
          continue;
        }
        previous = &w->second;
      }
      const auto child = path / item.name;
      auto updated = update_placeholder(shared, path, child, previous, item, first_seen);
      // An item that was not shown before and cannot be is left out alone. One that was shown is
      // put off instead, so its old entry stays in the listing.
      if (!updated && !previous && cannot_be_shown(updated.error())) {
        warn_not_shown(shared, id, item, "its placeholder cannot be made: " + updated.error().text());
        dropped = true;
        continue;
      }
      if (!updated) {
        log_deferred(shared, *log(), "Desktop sync placeholder update deferred: ", updated.error());
        complete = false;
        continue;
      }
      if (!item.revision && !map.contains(nid)) map.emplace(nid, SyncFolder{child, std::nullopt, {}});
      working.insert_or_assign(nid, item);
    }

    // If two of three changed items were applied, `working` has two new entries and one old one,
    // and the empty checkpoint makes the next listing a full one that reports the third again.
    Listing stored{std::move(working), complete && !dropped ? fresh->checkpoint : std::string()};
    for (const auto& [cid, item] : stored.items) expected_names.push_back(item.name);
    // Looked up again instead of reusing `current`, because entries were erased and added in
    // between.
    if (auto still = map.find(id); still != map.end()) {
      still->second.listing = std::move(stored);
      still->second.first_seen = std::move(first_seen);
    }
    saved = save_catalogue(shared, map);
  }
  // After an unfinished pass a name not expected here may belong to a step still to come, so the
  // sweep waits for a complete one whose catalogue was also written.
  if (complete && saved) (void)sweep_stray_placeholders(shared, snapshot.path, expected_names);
  // File managers see the changes when they next read the folder (the sync root tells what
  // it caches of every change at once); there is no change notice to send them.
  return saved;
}

std::expected<void, DesktopSyncError> refresh_all_folders(SyncRootShared& shared) {
  if (!shared.is_active.load()) return std::unexpected(DesktopSyncError::session_expired());
  std::vector<std::pair<std::string, std::filesystem::path>> listed;
  {
    auto folders = shared.synced_folders.lock();
    if (!folders) return std::unexpected(DesktopSyncError::invalid_data());
    for (const auto& [id, folder] : **folders)
      if (folder.listing) listed.emplace_back(id, folder.path);
  }
  // Parents come before their children, because a parent's pass can remove a child folder. That
  // child is then no longer in the map, and its own turn does nothing.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return depth_of(a.second) < depth_of(b.second); });
  // Runs without the lock, which reconcile_folder takes itself.
  for (const auto& [id, path] : listed) {
    auto r = reconcile_folder(shared, id);
    if (r) continue;
    // With the session gone the remaining folders would fail in the same way; other errors concern
    // their own folder alone.
    if (r.error().kind() == DesktopSyncError::Kind::SessionExpired) return r;
    log_deferred(shared, *log(), "Desktop sync folder refresh: ", r.error());
  }
  return {};
}

// ---- opening a synced item ------------------------------------------------------------------------

std::expected<std::optional<std::string>, DesktopSyncError> known_child_name(SyncRootShared& shared,
                                                                            std::string_view parent,
                                                                            std::string_view child) {
  auto folders = shared.synced_folders.lock();
  if (!folders) return std::unexpected(DesktopSyncError::invalid_data());
  auto it = (*folders)->find(std::string(parent));
  // An unlisted parent and an unlisted child give the same empty answer; ensure_document_path
  // lists the parent itself in both cases.
  if (it == (*folders)->end() || !it->second.listing) return std::optional<std::string>{};
  auto item = it->second.listing->items.find(std::string(child));
  if (item == it->second.listing->items.end()) return std::optional<std::string>{};
  return std::optional<std::string>(item->second.name);
}

namespace {

// The document's placeholder as the catalogue alone places it, when exactly one folder
// lists it and it can be fetched.
std::expected<std::optional<std::pair<std::filesystem::path, std::string>>, DesktopSyncError> catalogue_place(
    SyncRootShared& shared, const std::string& document) {
  using Place = std::optional<std::pair<std::filesystem::path, std::string>>;
  auto folders = shared.synced_folders.lock();
  if (!folders) return std::unexpected(DesktopSyncError::invalid_data());
  Place place;
  int found = 0;
  for (const auto& [id, folder] : **folders) {
    if (!folder.listing) continue;
    auto it = folder.listing->items.find(document);
    if (it == folder.listing->items.end()) continue;
    if (++found > 1) return Place{};
    if (it->second.available && it->second.revision)
      place.emplace(folder.path / it->second.name, placeholder_identity(it->second));
  }
  return place;
}

std::optional<std::string> identity_at(platform::SyncRoot& root, const std::filesystem::path& path) {
  auto file = root.open(path, platform::OpenMode::Attributes);
  if (!file) return std::nullopt;
  auto info = (*file)->placeholder_info();
  if (!info) return std::nullopt;
  return info->identity;
}

}  // namespace

// Finds where a document is shown and, if needed, makes the placeholders on the way to it. It
// first tries the place the catalogue names, then asks the service for the chain of folders and
// goes down it, as if a user had opened one folder after the other.
std::expected<std::filesystem::path, DesktopSyncError> ensure_document_path(const SyncRootConnection& connection,
                                                                           std::string_view document_id) {
  if (!connection.shared) return std::unexpected(DesktopSyncError::session_expired());
  SyncRootShared& shared = *connection.shared;
  platform::SyncRoot& root = *shared.root;
  const std::string document = "document:" + std::string(document_id);

  auto place = catalogue_place(shared, document);
  if (!place) return std::unexpected(place.error());
  // The way without a request: the placeholder on disk must carry exactly the listed id and
  // revision. If it is missing or unreadable, identity_at gives nullopt, which compares unequal,
  // and the long way is taken.
  if (*place && identity_at(root, (*place)->first) == (*place)->second) return (*place)->first;

  auto chain = get_document_path(shared.service_client, shared.connected_session.credential, document_id);
  if (!chain) return std::unexpected(chain.error());
  auto& ancestors = chain->ancestors;
  // The path is built up from root_path, so a chain that starts elsewhere could not be placed.
  if (ancestors.empty() || ancestors.front() != "root") return std::unexpected(DesktopSyncError::invalid_data());
  // With the document at its end the loop treats it like a folder: "root" and "folder:F" plus the
  // document make the steps root to folder:F and folder:F to the document.
  ancestors.push_back(document);

  std::filesystem::path result = connection.root_path;
  for (std::size_t step = 0; step + 1 < ancestors.size(); ++step) {
    const std::string& parent = ancestors[step];
    const std::string& child = ancestors[step + 1];
    // Brings a parent that is already listed up to date. For one not yet looked at it does
    // nothing, and the full listing below takes over.
    if (auto r = reconcile_folder(shared, parent); !r) return std::unexpected(r.error());
    auto name = known_child_name(shared, parent, child);
    if (!name) return std::unexpected(name.error());
    if (*name) {
      result /= **name;
      continue;
    }
    auto fresh = list_folder(shared, parent, nullptr);
    if (!fresh) return std::unexpected(fresh.error());
    // Only noted here and acted on after the block: reconcile_folder takes the synced_folders lock
    // itself, so it must not be called while this scope holds it.
    bool reconcile_root = false;
    {
      auto folders = shared.synced_folders.lock();
      if (!folders) return std::unexpected(DesktopSyncError::invalid_data());
      FolderMap& map = **folders;
      auto entry = map.find(parent);
      if (entry == map.end()) return std::unexpected(DesktopSyncError::invalid_data());
      if (parent == "root" && entry->second.listing && matter_check_needed(*entry->second.listing, *fresh)) {
        reconcile_root = true;
      } else {
        const std::filesystem::path folder_path = entry->second.path;
        bool dropped = drop_unshowable(shared, map, parent, nullptr, *fresh);
        std::vector<std::string> left_out;
        for (const auto& [id, item] : fresh->items) {
          const auto local = folder_path / item.name;
          if (!root.stat(local)) {
            // A failed creation does not matter if the entry is there by now, whoever made it.
            if (auto c = create_placeholder(shared, folder_path, item); !c && !root.stat(local)) {
              if (!cannot_be_shown(c.error())) return std::unexpected(c.error());
              warn_not_shown(shared, parent, item, "its placeholder cannot be made: " + c.error().text());
              left_out.push_back(id);
              continue;
            }
          }
          if (!item.revision && !map.contains(id)) map.emplace(id, SyncFolder{local, std::nullopt, {}});
        }
        for (const auto& id : left_out) fresh->items.erase(id);
        if (dropped || !left_out.empty()) fresh->checkpoint.clear();
        if (auto still = map.find(parent); still != map.end()) still->second.listing = std::move(*fresh);
        if (auto saved = save_catalogue(shared, map); !saved) return std::unexpected(saved.error());
      }
    }
    if (reconcile_root)
      if (auto r = reconcile_folder(shared, "root"); !r) return std::unexpected(r.error());
    name = known_child_name(shared, parent, child);
    if (!name) return std::unexpected(name.error());
    // Still unknown after a full listing: the item was left out or the service no longer lists it
    // there, so there is no place to return.
    if (!*name) return std::unexpected(DesktopSyncError::invalid_data());
    result /= **name;
  }
  // Never hand back the place of another item's placeholder as this document's.
  if (auto identity = identity_at(root, result); identity && split_identity(*identity).node_id != document)
    return std::unexpected(other_items_placeholder());
  return result;
}

namespace {

// Names whose default handler runs or installs something rather than showing a document.
constexpr std::string_view kLaunchingExtensions[] = {
    "appimage", "bash", "bat", "cmd", "com", "command", "cpl", "csh", "deb", "desktop", "exe",
    "fish", "flatpak", "flatpakref", "flatpakrepo", "hta", "jar", "jnlp", "kdelnk", "ksh", "lnk", "msc",
    "msi", "msp", "pif", "pl", "ps1", "psm1", "py", "pyc", "pyw", "rb", "reg", "rpm", "run", "scr",
    "sh", "snap", "tcsh", "url", "vb", "vbe", "vbs", "ws", "wsf", "wsh", "zsh"};

constexpr std::size_t kHeadBytes = 4096;

// The first bytes of a file of the root, or none when they cannot be read.
std::optional<std::string> read_head(platform::SyncRoot& root, const std::filesystem::path& path) {
  auto file = root.open(path, platform::OpenMode::Read);
  if (!file) return std::nullopt;
  std::string head(kHeadBytes, '\0');
  std::size_t got = 0;
  // A read may return less than asked for, so it is repeated until the head is full or the file
  // ends.
  while (got < head.size()) {
    auto n = (*file)->read(std::as_writable_bytes(std::span(head.data() + got, head.size() - got)));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  // Cuts off the zero bytes the string was made with, so a file of 10 bytes gives a head of 10.
  head.resize(got);
  return head;
}

}  // namespace

// Tells whether opening a file might run it instead of showing it. One sign is enough, be it the
// executable flag, the name or the content, so a harmless name does not outweigh a script's first
// bytes.
bool could_start_a_program(std::string_view name, bool executable, std::string_view head) {
  if (executable) return true;
  // The last extension counts, in lower case: "report.pdf.SH" is judged as "sh". A name without a
  // dot, or with one at its very end, is left to the other two tests.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot + 1 < name.size()) {
    const std::string ext = common::ascii_lower(name.substr(dot + 1));
    for (auto e : kLaunchingExtensions)
      if (ext == e) return true;
  }
  // Scripts, programs (ELF, PE) and launcher entries, whatever they are called.
  if (head.starts_with("#!") || head.starts_with("\x7f" "ELF") || head.starts_with("MZ")) return true;
  // Searched in the whole head, because comments or blank lines may come before this line in a
  // launcher entry.
  return head.find("[Desktop Entry]") != std::string_view::npos;
}

// Opens an item with the desktop's handler, or its folder instead when opening the file might
// start a program. Folders are opened as they are.
std::expected<void, DesktopSyncError> open_synced_item(SyncRootShared& shared, const std::filesystem::path& path) {
  platform::SyncRoot& root = *shared.root;
  if (!shared.environment.opener) return std::unexpected(DesktopSyncError::local_message("Could not open the synced item"));
  const std::string name = path.filename().string();
  bool reveal = false;
  if (auto info = root.stat(path); info) {
    if (info->kind == platform::EntryKind::File) {
      // A file not fully here is fetched first, so that the head judged below is its real content.
      if ((info->state & ps::kPlaceholder) && (info->state & ps::kPartial))
        if (auto h = root.hydrate(path); !h) return std::unexpected(sync_root_error(h.error()));
      // What cannot be read cannot be judged: it is shown, not opened.
      auto head = read_head(root, path);
      reveal = !head || could_start_a_program(name, info->executable, *head);
    } else if (info->kind != platform::EntryKind::Directory) {
      reveal = true;  // a link or a device: its target is nobody's to vouch for
    }
  } else {
    // Without a stat neither the flag nor the content is known, so the name alone decides.
    reveal = could_start_a_program(name, false, {});
  }
  const auto target = reveal ? path.parent_path() : path;
  if (auto r = shared.environment.opener->open(target.string()); !r)
    return std::unexpected(DesktopSyncError::local_message(r.error()));
  return {};
}

}  // namespace app_lib::desktop_sync
