#include "desktop_sync/windows.hpp"

#include "common/utf8.hpp"
#include "common/atomic_file.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "desktop_sync/windows_writes.hpp"
#include "platform/fuse_sync_root.hpp"
#include "platform/process.hpp"
#include "shell/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  return ::lstat(path.c_str(), &st) == 0 || errno == ENOTCONN;
}

// A rename; across file systems a copy that is flushed and moved into place, then the
// source removed, so the target is whole whenever it exists.
std::expected<void, int> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(errno);
  auto data = common::read_file(from);
  if (!data) return std::unexpected(data.error());
  if (auto w = common::write_file_atomic(to, *data); !w) return w;
  if (::unlink(from.c_str()) != 0) return std::unexpected(errno);
  return {};
}

class ConnectionCallbacks final : public platform::SyncRootCallbacks {
 public:
  explicit ConnectionCallbacks(std::weak_ptr<SyncRootShared> shared) : shared_(std::move(shared)) {}
  void fetch_placeholders(platform::FetchPlaceholdersRequest& request) override {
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

std::expected<ProviderEnvironment, std::string> default_provider_environment(const shell::PathResolver& paths) {
  auto cache = paths.app_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  auto data = paths.app_data_dir();
  if (!data) return std::unexpected(data.error());
  auto config = paths.config_dir();
  if (!config) return std::unexpected(config.error());
  static platform::FuseSyncRootPlatform roots;
  static platform::XdgDesktopEntries* desktop =
      new platform::XdgDesktopEntries(*config, paths.identifier(), std::string(kProductName), *cache / "desktop-sync");
  ProviderEnvironment env;
  env.cache_dir = *cache;
  env.data_dir = *data;
  env.roots = &roots;
  env.credentials = &platform::credential_store();
  env.desktop = desktop;
  env.current_exe = [] { return platform::current_exe(); };
  return env;
}

// ---- connection state ----------------------------------------------------------------------

std::filesystem::path session_data_dir(const std::filesystem::path& cache_dir, std::string_view credential) {
  return cache_dir / "desktop-sync" / common::sha256_hex(credential);
}

std::filesystem::path session_store_dir(const std::filesystem::path& data_dir, std::string_view credential) {
  return data_dir / "desktop-sync" / "store" / common::sha256_hex(credential);
}

std::expected<FolderMap, DesktopSyncError> load_catalogue(const std::filesystem::path& session_data_dir) {
  const auto root = session_data_dir / "Quorvane";
  auto text = common::read_file(session_data_dir / "catalogue.json");
  Catalogue catalogue;
  if (!text) {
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
    if (result.contains(id)) return std::unexpected(DesktopSyncError::invalid_data());
    SyncFolder folder{path, std::nullopt, {}};
    if (auto it = catalogue.find(id); it != catalogue.end()) {
      folder.listing = it->second;
      folder.listing->checkpoint.clear();
      for (const auto& [item_id, item] : folder.listing->items) {
        if (item.parent != id || !is_safe_item_name(item.name)) return std::unexpected(DesktopSyncError::invalid_data());
        if (!item.revision) stack.emplace_back(item.id, path / item.name);
      }
    }
    result.emplace(std::move(id), std::move(folder));
  }
  return result;
}

DesktopSyncError sync_root_error(const platform::SyncRootError& error) {
  if (error.message.empty()) return DesktopSyncError::local_os(error.code);
  return DesktopSyncError::local_provider(common::IoError::custom(common::io_kind_of_errno(error.code), error.message));
}

SyncRootConnection::SyncRootConnection(std::filesystem::path root, std::shared_ptr<SyncRootShared> s)
    : root_path(std::move(root)), shared(std::move(s)) {}

SyncRootConnection::SyncRootConnection(SyncRootConnection&& other) noexcept
    : root_path(std::move(other.root_path)), shared(std::move(other.shared)) {}

SyncRootConnection& SyncRootConnection::operator=(SyncRootConnection&& other) noexcept {
  if (this != &other) {
    release();
    root_path = std::move(other.root_path);
    shared = std::move(other.shared);
  }
  return *this;
}

SyncRootConnection::~SyncRootConnection() { release(); }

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

std::filesystem::path recovery_dir_of(const std::filesystem::path& data_dir, const Session& session) {
  return data_dir / "desktop-sync" / "recovery" / common::sha256_hex(recovery_identity_text(session));
}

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
    if (job.directory || job.committed) continue;
    const auto copy = content_copy_path(record);
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::optional<common::Uuid> document;
    if (const auto* r = job.target.as_replace())
      if (auto u = common::parse_uuid(r->document_id)) document = *u;
    const std::string name = job.path.filename().string();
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
  auto lock = shared.write_lock.lock();
  if (!lock) return std::unexpected(DesktopSyncError::invalid_data());
  if (!shared.is_active.load()) return std::unexpected(DesktopSyncError::session_expired());
  auto records = scan_journal(shared.recovery_dir);
  if (!records) return std::unexpected(records.error());
  for (auto& [record, job] : *records) {
    if (job.operation != operation) continue;
    const auto* replace = job.target.as_replace();
    if (!replace || replace->document_id != result.document_id.to_string())
      return std::unexpected(DesktopSyncError::invalid_data());
    if (file_extension(record) == "recovery") {
      if (::unlink(record.c_str()) != 0) return std::unexpected(local_errno(errno));
      (void)::unlink(content_copy_path(record).c_str());
      (void)common::sync_folder(shared.recovery_dir);
      return {};
    }
    job.committed = result;
    job.blocked = false;
    return write_job(record, job);
  }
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
  if (!*text) return std::optional<Session>{};
  auto session = parse_stored_session(**text);
  if (!session) return std::unexpected(DesktopSyncError::invalid_data());
  return std::optional<Session>(std::move(*session));
}

std::expected<void, DesktopSyncError> forget_stored_session(const ProviderEnvironment& env) {
  set_autostart(env, false);
  auto entry = open_session_entry(*env.credentials);
  if (!entry) return std::unexpected(entry.error());
  if (auto removed = entry->remove(); !removed)
    return std::unexpected(DesktopSyncError::local_message("Could not delete desktop sync credential"));
  return {};
}

// ---- start at log-on and the side-pane entry ----------------------------------------------------

void set_autostart(const ProviderEnvironment& env, bool enable) {
  auto warn = [](const std::string& cause) { log()->warn("Could not update desktop sync startup: {}", cause); };
  if (!env.desktop) return;
  if (!enable) {
    if (auto r = env.desktop->remove_autostart(); !r) warn(common::os_error_text(r.error()));
    return;
  }
  auto exe = env.current_exe ? env.current_exe() : std::expected<std::filesystem::path, int>(std::unexpected(ENOENT));
  if (!exe) return warn(common::os_error_text(exe.error()));
  // The limit of the Run value this entry stands for: 260 units of command text.
  const std::string command = "\"" + exe->string() + "\" --background";
  auto units = platform::utf16_units(command);
  if (!units) return warn(common::os_error_text(EILSEQ));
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
  const auto root_path = session_dir / "Quorvane";
  auto folders = load_catalogue(session_dir);
  if (!folders) return std::unexpected(folders.error());
  auto client = new_file_service_client(session.origin);
  if (!client) return std::unexpected(client.error());
  auto shared = std::make_shared<SyncRootShared>(std::move(*client), session, session_dir / "catalogue.json",
                                                 recovery_dir, std::move(*folders), start, env);
  auto root = env.roots->register_root({root_path, session_store_dir(env.data_dir, session.credential)});
  if (!root) return std::unexpected(sync_root_error(root.error()));
  shared->root = *root;
  // A failed connection keeps the registration (the store) for the next attempt: giving
  // it up would leave its files in the folder that the next mount needs empty.
  if (auto c = (*root)->connect(std::make_shared<ConnectionCallbacks>(shared)); !c)
    return std::unexpected(sync_root_error(c.error()));
  if (!start) return SyncRootConnection(root_path, shared);
  if (auto w = write_explorer_namespace(*env.desktop, root_path); !w) {
    (void)remove_explorer_namespace(*env.desktop, root_path);
    shared->is_active = false;
    (*root)->disconnect();
    return std::unexpected(DesktopSyncError::local_provider(w.error()));
  }
  SyncRootConnection connection(root_path, shared);
  try {
    std::thread(desktop_sync_writer_thread, root_path, shared).detach();
  } catch (const std::system_error& e) {
    connection.release();
    return std::unexpected(local_errno(e.code().value()));
  }
  return connection;
}

std::expected<SyncRootConnection, DesktopSyncError> connect_session(const Session& session,
                                                                   const ProviderEnvironment& env) {
  const auto session_dir = session_data_dir(env.cache_dir, session.credential);
  // The sync-root folder itself is made by the registration, once a stale mount there is gone.
  std::error_code ec;
  std::filesystem::create_directories(session_dir, ec);
  if (ec) return std::unexpected(local_errno(ec.value()));
  auto recovery = prepare_session_dirs(session, env.data_dir, session_dir);
  if (!recovery) return std::unexpected(recovery.error());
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

void disconnect_sync_root(SyncRootConnection& connection) {
  if (!connection.shared) return;
  auto& shared = *connection.shared;
  if (shared.environment.desktop)
    if (auto r = remove_explorer_namespace(*shared.environment.desktop, connection.root_path); !r)
      log()->warn("Desktop sync Explorer location: {}", r.error().text());
  shared.is_active = false;
  if (auto folders = shared.synced_folders.lock()) {
    if (auto r = remove_folder_subtree(shared, **folders, "root"); !r)
      log()->warn("Desktop sync cleanup: {}", r.error().text());
  }
  if (shared.root) {
    shared.root->disconnect();
    if (auto r = shared.root->unregister(); !r) log()->warn("Desktop sync unregister: {}", sync_root_error(r.error()).text());
  }
  if (::rmdir(connection.root_path.c_str()) == 0) {
    (void)::unlink(shared.catalogue_path.c_str());
    (void)::rmdir(connection.root_path.parent_path().c_str());
  }
}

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

}  // namespace app_lib::desktop_sync
