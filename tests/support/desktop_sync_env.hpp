/*
 * Builds the provider's environment, a session and a connection's shared state out of fakes that
 * one struct owns, so a test can look into the very objects the code under test works on. env()
 * hands out pointers to the members, and shared() passes such an environment on, so the struct has
 * to outlive what both return. The cache, data, session and recovery folders lie below the one
 * temporary root.
 */
#pragma once
// The sync-root side of desktop sync with test backends: a fake sync root over plain
// folders, the in-memory credential store and desktop entries, folders in a temporary
// root, and one session.
#include "desktop_sync/provider/callbacks.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/desktop_entries.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/open_item.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/registration.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "desktop_sync/provider/stored_session.hpp"
#include "desktop_sync/provider/writing/writer.hpp"
#include "platform/test_credentials.hpp"
#include "support/fake_sync_root.hpp"
#include "support/memory_desktop_entries.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_dir.hpp"

#include <memory>

namespace quorvane::testsupport {

struct DesktopSyncEnv {
  TempDir tmp;
  FakeSyncRootPlatform roots;
  platform::MemoryCredentialStore credentials;
  MemoryDesktopEntries desktop;
  RecordingOpener opener;
  std::filesystem::path exe = "/opt/quorvane/quorvane";

  // Every pointer and the lambda's this refer to this very object: moving or copying the struct
  // afterwards leaves them at the old one.
  quorvane::desktop_sync::ProviderEnvironment env() {
    quorvane::desktop_sync::ProviderEnvironment e;
    e.cache_dir = tmp.path() / "cache";
    e.data_dir = tmp.path() / "data";
    e.roots = &roots;
    e.credentials = &credentials;
    e.desktop = &desktop;
    e.opener = &opener;
    // exe is read at the time of the call, so a test may change it after env() has returned.
    e.current_exe = [this]() -> std::expected<std::filesystem::path, int> { return exe; };
    return e;
  }

  // Two sessions made here differ in the credential at most; the ids and the address are fixed.
  static quorvane::desktop_sync::Session session(std::string credential = "secret-credential") {
    return quorvane::desktop_sync::Session{std::move(credential),
                                          *common::parse_uuid("11111111-2222-4333-8444-555555555555"),
                                          *common::parse_uuid("66666666-7777-4888-9999-aaaaaaaaaaaa"),
                                          "https://files.example/"};
  }

  // A shared state of a connection, not registered anywhere, over a fake root.
  std::shared_ptr<quorvane::desktop_sync::SyncRootShared> shared(quorvane::desktop_sync::FolderMap folders = {}) {
    auto client = quorvane::desktop_sync::new_file_service_client("https://files.example/");
    auto s = std::make_shared<quorvane::desktop_sync::SyncRootShared>(
        std::move(*client), session(), tmp.path() / "session" / "catalogue.json", tmp.path() / "recovery",
        std::move(folders), true, env());
    std::filesystem::create_directories(s->recovery_dir());
    auto root = FakeSyncRoot::create(tmp.path() / "session" / "Quorvane");
    // The test keeps the same root that becomes the port below. A further call of shared()
    // replaces it here.
    fake = *root;
    s->set_port(fake);
    return s;
  }
  std::shared_ptr<FakeSyncRoot> fake;
};

}  // namespace quorvane::testsupport
