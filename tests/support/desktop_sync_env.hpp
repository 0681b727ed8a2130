#pragma once
// The sync-root side of desktop sync with test backends: a fake sync root over plain
// folders, the in-memory credential store and desktop entries, folders in a temporary
// root, and one session.
#include "desktop_sync/provider/callbacks.hpp"
#include "desktop_sync/provider/catalogue.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/desktop_entries.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/journal.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/open_item.hpp"
#include "desktop_sync/provider/placeholders.hpp"
#include "desktop_sync/provider/reconcile.hpp"
#include "desktop_sync/provider/registration.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "desktop_sync/provider/stored_session.hpp"
#include "desktop_sync/provider/writer.hpp"
#include "platform/test_credentials.hpp"
#include "support/fake_sync_root.hpp"
#include "support/memory_desktop_entries.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_dir.hpp"

#include <memory>

namespace testsupport {

struct DesktopSyncEnv {
  TempDir tmp;
  FakeSyncRootPlatform roots;
  platform::MemoryCredentialStore credentials;
  MemoryDesktopEntries desktop;
  RecordingOpener opener;
  std::filesystem::path exe = "/opt/quorvane/quorvane";

  app_lib::desktop_sync::ProviderEnvironment env() {
    app_lib::desktop_sync::ProviderEnvironment e;
    e.cache_dir = tmp.path() / "cache";
    e.data_dir = tmp.path() / "data";
    e.roots = &roots;
    e.credentials = &credentials;
    e.desktop = &desktop;
    e.opener = &opener;
    e.current_exe = [this]() -> std::expected<std::filesystem::path, int> { return exe; };
    return e;
  }

  static app_lib::desktop_sync::Session session(std::string credential = "secret-credential") {
    return app_lib::desktop_sync::Session{std::move(credential),
                                          *common::parse_uuid("11111111-2222-4333-8444-555555555555"),
                                          *common::parse_uuid("66666666-7777-4888-9999-aaaaaaaaaaaa"),
                                          "https://files.example/"};
  }

  // A shared state of a connection, not registered anywhere, over a fake root.
  std::shared_ptr<app_lib::desktop_sync::SyncRootShared> shared(app_lib::desktop_sync::FolderMap folders = {}) {
    auto client = app_lib::desktop_sync::new_file_service_client("https://files.example/");
    auto s = std::make_shared<app_lib::desktop_sync::SyncRootShared>(
        std::move(*client), session(), tmp.path() / "session" / "catalogue.json", tmp.path() / "recovery",
        std::move(folders), true, env());
    std::filesystem::create_directories(s->recovery_dir());
    auto root = FakeSyncRoot::create(tmp.path() / "session" / "Quorvane");
    fake = *root;
    s->set_port(fake);
    return s;
  }
  std::shared_ptr<FakeSyncRoot> fake;
};

}  // namespace testsupport
