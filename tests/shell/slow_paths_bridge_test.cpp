// Commands that walk a page's path do it off the event loop: a path on a file system that
// stalls (a network share, a FUSE mount) holds only its own call, while the loop goes on
// answering the others.
#include "support/bridge_process.hpp"
#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<Json> reply_to(BridgeProcess& p, int id) {
  return p.wait_for([id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; });
}
}  // namespace

TEST(SlowPathsBridge, APathOnAStalledFileSystemHoldsOnlyItsOwnCall) {
  testsupport::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  testsupport::StalledMount mount(root, {"A", "B", "C", "D", "E"});
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  const fs::path mnt = mount.root();
  // The system's handler is a stand-in that opens nothing.
  testsupport::write_text(root / "bin/xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(root / "bin/xdg-open", fs::perms::owner_all);
  BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root);
  fs::create_directories(root / "home/.cache/tech.tessary.quorvane/document_versions");
  o.env["PATH"] = (root / "bin").string() + ":/usr/bin:/bin";
  BridgeProcess p(o);
  ASSERT_TRUE(p.wait_ready());
  const Json tray = p.invoke("plugin:tray|new", {{"id", "t"}});
  ASSERT_EQ(tray["ok"], true) << tray;

  struct Case {
    const char* cmd;
    Json body;
  } cases[] = {
      {"plugin:opener|open_path", {{"path", (mnt / "A/x").string()}}},
      {"plugin:opener|reveal_item_in_dir", {{"path", (mnt / "B/x").string()}}},
      {"set_file_readonly", {{"path", (mnt / "C/x").string()}, {"readonly", true}}},
      {"plugin:tray|set_temp_dir_path", {{"rid", tray["value"]["rid"]}, {"path", (mnt / "D/x").string()}}},
      {"plugin:tray|new", {{"id", "u"}, {"tempDirPath", (mnt / "E/x").string()}}},
  };
  int id = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    mount.stall();
    const int slow = ++id;
    p.send(Json{{"type", "invoke"}, {"id", slow}, {"cmd", c.cmd}, {"body", c.body}});
    ASSERT_TRUE(mount.wait_stalled(1, testsupport::kEventBound)) << "the path was never looked up";
    // The loop answers while the walk waits.
    const int quick = ++id;
    p.send(Json{{"type", "invoke"}, {"id", quick}, {"cmd", "plugin:window|title"}, {"body", Json::object()}});
    auto title = reply_to(p, quick);
    const bool answered_first = title && !p.wait_for([slow](const Json& j) {
      return j.value("type", "") == "reply" && j.value("id", -1) == slow;
    }, 0ms);
    mount.release();
    ASSERT_TRUE(title) << "the event loop waited for the stalled walk";
    EXPECT_TRUE(answered_first);
    ASSERT_TRUE(reply_to(p, slow));
  }
}
