/*
 * Mounts a session's sync root and takes it down again. connect_session prepares the directories,
 * has register_sync_root mount the root and start the writer, and stores the session last. The
 * resulting SyncRootConnection owns the mount: releasing, overwriting or destroying it runs
 * disconnect_sync_root, which undoes the steps in an order that lets the writer stop before the
 * tree goes. cleanup_stored_sync_root uses the same pair without a writer, mounting only to
 * release.
 */
#include "desktop_sync/provider/registration.hpp"

#include "common/log.hpp"
#include "desktop_sync/client/api.hpp"
#include "desktop_sync/provider/callbacks.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/desktop_entries.hpp"
#include "desktop_sync/provider/io.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/writing/journal_leftovers.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/stored_session.hpp"
#include "desktop_sync/provider/writing/writer.hpp"

#include <unistd.h>

#include <system_error>
#include <thread>

namespace quorvane::desktop_sync {
namespace {

auto log() { return common::logger("quorvane::desktop_sync::sync_root"); }

}  // namespace

SyncRootConnection::SyncRootConnection(std::filesystem::path root, std::shared_ptr<SyncRootShared> s)
    : root_path(std::move(root)), shared(std::move(s)) {}

// The moved-from object is left with a null shared, so its destructor disconnects nothing.
SyncRootConnection::SyncRootConnection(SyncRootConnection&& other) noexcept
    : root_path(std::move(other.root_path)), shared(std::move(other.shared)) {}

// The mount held so far is taken down before the other is adopted; the self check keeps an object
// from releasing what it is about to take.
SyncRootConnection& SyncRootConnection::operator=(SyncRootConnection&& other) noexcept {
  if (this != &other) {
    release();
    root_path = std::move(other.root_path);
    shared = std::move(other.shared);
  }
  return *this;
}

SyncRootConnection::~SyncRootConnection() { release(); }

// May be called repeatedly, as a second call finds shared null. The disconnect must come first,
// because it reads both root_path and shared.
void SyncRootConnection::release() {
  if (shared) {
    disconnect_sync_root(*this);
    shared.reset();
  }
  root_path.clear();
}

// With start false the root is registered and connected, but gets neither a side-pane entry nor a
// writer thread. Until a SyncRootConnection is built, nothing is undone automatically, so later
// failures clean up by hand.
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
  // Both before any program reaches the root: its renames are recorded from the first on.
  const auto local = session_local_dir(env.data_dir, session.credential);
  if (auto r = shared->renames().open(local / "renames"); !r) return std::unexpected(r.error());
  if (auto r = shared->local_files().open(local / "local-files.json"); !r) return std::unexpected(r.error());
  // What other programs left in the folder while nothing was mounted and that stands for
  // nothing there is kept beside this session's own records.
  auto root = from_port(
      env.roots->register_root({root_path, session_store_dir(env.data_dir, session.credential), local / "found"}));
  if (!root) return std::unexpected(root.error());
  // Set before connect, because the callbacks work on this same shared object and may run as soon
  // as the root is connected.
  shared->set_port(*root);
  reopen_unrecorded_folders(*shared);
  // A failed connection keeps the registration (the store) for the next attempt: giving
  // it up would leave its files in the folder that the next mount needs empty.
  if (auto c = from_port((*root)->connect(make_sync_root_callbacks(shared))); !c) return std::unexpected(c.error());
  if (!start) return SyncRootConnection(root_path, shared);
  // No connection object exists yet at this point, so a failure takes back the entry, the active
  // flag and the mount itself. The registration is kept, as for a failed connect.
  if (auto w = write_explorer_namespace(*env.desktop, root_path); !w) {
    (void)remove_explorer_namespace(*env.desktop, root_path);
    shared->set_active(false);
    (*root)->disconnect();
    return std::unexpected(DesktopSyncError::local_provider(w.error()));
  }
  // From here on the connection's release undoes everything, including on the error path below.
  SyncRootConnection connection(root_path, shared);
  // Counted before the thread exists, so a disconnect that follows at once already knows there is
  // a writer to wait for.
  shared->writer().started();
  try {
    // The detached thread gets its own copy of the shared pointer, so the state outlives the
    // connection if the writer is slow to stop.
    std::thread(desktop_sync_writer_thread, root_path, shared).detach();
  } catch (const std::system_error& e) {
    // No thread was made, so the count is taken back first; otherwise the release would wait for a
    // writer that never ends.
    shared->writer().ended();
    connection.release();
    return std::unexpected(DesktopSyncError::local_os(e.code().value()));
  }
  return connection;
}

// The session is stored only once its root is mounted, and a failure to store it takes the mount
// down again, so success means both are in place.
std::expected<SyncRootConnection, DesktopSyncError> connect_session(const Session& session,
                                                                   const ProviderEnvironment& env) {
  const auto session_dir = session_data_dir(env.cache_dir, session.credential);
  // The sync-root folder itself is made by the registration, once a stale mount there is gone.
  std::error_code ec;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(session_dir, ec);
  if (ec) return std::unexpected(DesktopSyncError::local_os(ec.value()));
  auto recovery = prepare_session_dirs(session, env.data_dir, session_dir);
  if (!recovery) return std::unexpected(recovery.error());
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

// Does nothing without a shared state. Failures on the way are logged and the teardown goes on, so
// one stuck step does not keep the root mounted.
void disconnect_sync_root(SyncRootConnection& connection) {
  if (!connection.shared) return;
  auto& shared = *connection.shared;
  if (shared.environment().desktop)
    if (auto r = remove_explorer_namespace(*shared.environment().desktop, connection.root_path); !r)
      log()->warn("Desktop sync Explorer location: {}", r.error().text());
  // Makes a folder pass that takes the folder lock from now on end with a session error instead of
  // placing new files.
  shared.set_active(false);
  // The writer stops at its next step; the tree is not taken down under its hands.
  shared.changes().close();
  // The wait is bounded by writer_stop; after that the teardown continues without the writer.
  if (!shared.writer().wait_ended(shared.environment().write_timings.writer_stop))
    log()->warn("Desktop sync writer: still busy, released without it");
  // Done while the port is still connected. The folder lock is released at the end of this block,
  // before the disconnect.
  if (auto folders = lock_folders(shared)) {
    if (auto r = remove_folder_subtree(shared, **folders, "root"); !r)
      log()->warn("Desktop sync cleanup: {}", r.error().text());
  }
  if (shared.has_port()) {
    shared.port().disconnect();
    if (auto r = from_port(shared.port().unregister()); !r) log()->warn("Desktop sync unregister: {}", r.error().text());
  }
  // rmdir succeeds only on an empty directory, so the catalogue and its journal are deleted only
  // when nothing is left in the root. The parent directory likewise goes only if it is empty.
  if (::rmdir(connection.root_path.c_str()) == 0) {
    (void)::unlink(shared.catalogue_path().c_str());
    (void)::unlink(catalogue_journal_path(shared.catalogue_path()).c_str());
    (void)::rmdir(connection.root_path.parent_path().c_str());
  }
}

// With neither the folder nor the store present there is nothing to clean, which counts as
// success.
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
  // The release does the actual cleanup; its failures are logged there and do not reach the
  // caller.
  connection->release();
  return {};
}

}  // namespace quorvane::desktop_sync
