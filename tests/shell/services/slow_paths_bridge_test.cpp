// Commands that walk a page's path do it off the event loop: a path on a file system that
// stalls (a network share, a FUSE mount) holds only its own call, while the loop goes on
// answering the others.
#include "support/bridge_process.hpp"
#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

using namespace quorvane;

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

// Image work has a lane of its own: however many image reads wait on a stalled file
// system, the commands of other services still find workers.
TEST(SlowPathsBridge, ImageWorkLeavesWorkersToOtherCommands) {
  testsupport::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // More reads than the task pool has workers.
  const std::size_t reads = std::max(2u, std::thread::hardware_concurrency()) + 2;
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < reads; ++i) folders.push_back("F" + std::to_string(i));
  // Inside the cache folder, so that the paths are walked.
  const fs::path cache = root / "home/.cache/tech.tessary.quorvane";
  fs::create_directories(cache);
  testsupport::StalledMount mount(cache, folders);
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  std::error_code ec;
  (void)fs::exists(mount.root() / "F0", ec);  // the top folder is fetched before anything waits
  BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root);
  BridgeProcess p(o);
  ASSERT_TRUE(p.wait_ready());

  mount.stall();
  std::vector<int> slow;
  for (std::size_t i = 0; i < reads; ++i) {
    slow.push_back(static_cast<int>(2000 + i));
    p.send(Json{{"type", "invoke"}, {"id", slow.back()}, {"cmd", "plugin:image|from_path"},
                {"body", {{"path", (mount.root() / folders[i] / "x").string()}}}});
  }
  ASSERT_TRUE(mount.wait_stalled(1, testsupport::kEventBound)) << "no image file was looked up";
  // A task of another service, sent after them all.
  const int quick = 3000;
  p.send(Json{{"type", "invoke"}, {"id", quick}, {"cmd", "plugin:path|join"}, {"body", {{"paths", {"/a", "b"}}}}});
  auto joined = reply_to(p, quick);
  mount.release();
  ASSERT_TRUE(joined) << "every worker waited on an image";
  EXPECT_EQ((*joined)["value"], "/a/b");
  for (int id : slow) EXPECT_TRUE(reply_to(p, id)) << id;
}

// Walks of a page's paths have a lane of their own, off the task pool: however many of them
// wait on a stalled file system inside a scope, the mail cache, the path service and an fs
// call on a plain file still answer. A path outside every scope is refused by its text,
// without a look at the stalled mount at all.
TEST(SlowPathsBridge, StalledWalksLeaveWorkersToOtherCommands) {
  testsupport::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path cache = root / "home/.cache/tech.tessary.quorvane";
  fs::create_directories(cache / "citius");
  testsupport::write_text(cache / "citius/plain.txt", "plain");
  // More walks than the task pool has workers.
  const std::size_t walks = std::max(2u, std::thread::hardware_concurrency()) + 2;
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < walks; ++i) folders.push_back("F" + std::to_string(i));
  testsupport::StalledMount inside(cache, folders);
  if (!inside.unavailable().empty()) GTEST_SKIP() << inside.unavailable();
  fs::create_directories(root / "elsewhere");
  testsupport::StalledMount outside(root / "elsewhere", {"G"});
  if (!outside.unavailable().empty()) GTEST_SKIP() << outside.unavailable();
  std::error_code ec;
  (void)fs::exists(inside.root() / "F0", ec);  // the top folders are fetched before anything waits
  (void)fs::exists(outside.root() / "G", ec);
  // The system's handler is a stand-in that opens nothing.
  testsupport::write_text(root / "bin/xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(root / "bin/xdg-open", fs::perms::owner_all);
  BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root);
  o.env["PATH"] = (root / "bin").string() + ":/usr/bin:/bin";
  BridgeProcess p(o);
  ASSERT_TRUE(p.wait_ready());

  inside.stall();
  outside.stall();
  // Let go before the program is stopped, whatever an assertion ends.
  struct Release {
    testsupport::StalledMount& a;
    testsupport::StalledMount& b;
    ~Release() {
      a.release();
      b.release();
    }
  } release{inside, outside};
  std::vector<int> slow;
  for (std::size_t i = 0; i < walks; ++i) {
    slow.push_back(static_cast<int>(2000 + i));
    p.send(Json{{"type", "invoke"}, {"id", slow.back()}, {"cmd", "plugin:fs|exists"},
                {"body", {{"path", (inside.root() / folders[i] / "x").string()}}}});
  }
  // A folder shown is no scope's to limit: its walk waits on the mount outside.
  slow.push_back(static_cast<int>(2000 + walks));
  p.send(Json{{"type", "invoke"}, {"id", slow.back()}, {"cmd", "plugin:opener|reveal_item_in_dir"},
              {"body", {{"path", (outside.root() / "G/x").string()}}}});
  ASSERT_TRUE(inside.wait_stalled(1, testsupport::kEventBound)) << "no path was walked";
  struct Quick {
    const char* cmd;
    Json body;
  } quick[] = {
      {"email_list_accounts", Json::object()},
      {"plugin:path|normalize", {{"path", "/a//b/../c"}}},
      {"plugin:fs|exists", {{"path", (cache / "citius/plain.txt").string()}}},
      {"plugin:fs|exists", {{"path", (outside.root() / "G/x").string()}}},
      {"plugin:fs|read_file", {{"path", (outside.root() / "G/x").string()}}},
  };
  std::vector<std::optional<Json>> answers;
  for (const auto& q : quick) {
    const int id = 3000 + static_cast<int>(answers.size());
    p.send(Json{{"type", "invoke"}, {"id", id}, {"cmd", q.cmd}, {"body", q.body}});
    answers.push_back(reply_to(p, id));
  }
  const bool still_waiting = !p.wait_for([](const Json& j) {
    return j.value("type", "") == "reply" && j.value("id", -1) >= 2000 && j.value("id", -1) < 3000;
  }, 0ms);
  inside.release();
  outside.release();
  for (std::size_t i = 0; i < answers.size(); ++i) ASSERT_TRUE(answers[i]) << quick[i].cmd << " was not answered";
  EXPECT_TRUE(still_waiting);
  EXPECT_EQ((*answers[0])["ok"], true) << *answers[0];
  EXPECT_EQ((*answers[1])["value"], "/a/c");
  EXPECT_EQ((*answers[2])["value"], true);
  EXPECT_EQ((*answers[3])["error"], "forbidden path: " + (outside.root() / "G/x").string());
  EXPECT_EQ((*answers[4])["error"], "forbidden path: " + (outside.root() / "G/x").string());
  for (int id : slow) EXPECT_TRUE(reply_to(p, id)) << id;
}
