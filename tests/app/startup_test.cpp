// Start-up, the set-up hook, the close rule and the second launch, on the real program.
#include "common/atomic_file.hpp"
#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>
#include "test_paths.hpp"

namespace startup_test {

using namespace quorvane;

using testsupport::BridgeProcess;
using testsupport::Json;

namespace {
// Home, configuration and runtime folders all derive from `tmp`. Two launches given the same `tmp`
// therefore meet as first and second instance, while launches with different ones know nothing of
// each other.
BridgeProcess::Options opts(const testsupport::TempDir& tmp, std::vector<std::string> args = {}) {
  return BridgeProcess::Options{std::move(args), testsupport::isolated_env(tmp.path()), {}};
}

// Sends a state request and waits for its answer: everything posted before it has run.
Json settle(BridgeProcess& p) {
  p.send(Json{{"type", "state"}});
  // No answer gives a null Json, so the caller's checks fail on a missing value instead of reading
  // an empty optional.
  auto s = p.wait_for([](const Json& j) { return j.value("type", "") == "state"; });
  return s ? *s : Json();
}
}  // namespace

TEST(Startup, RegistersTheUriSchemeAndHandsOverASecondLaunch) {
  testsupport::TempDir tmp;
  BridgeProcess first(opts(tmp));
  ASSERT_TRUE(first.wait_ready()) << first.stderr_text();

  // The registry is kept as a JSON file here: an object of key paths, each holding its values by
  // name, with the empty name for a key's default value.
  auto reg = common::read_file(tmp.path() / "home/.config/tech.tessary.quorvane/registry.json");
  ASSERT_TRUE(reg.has_value());
  Json tree = Json::parse(*reg);
  const std::string exe = QUORVANE_TEST_BINARY;
  EXPECT_EQ(tree["Software\\Classes\\quorvane"][""], "URL:tech.tessary.quorvane protocol");
  EXPECT_EQ(tree["Software\\Classes\\quorvane"]["URL Protocol"], "");
  EXPECT_EQ(tree["Software\\Classes\\quorvane\\DefaultIcon"][""], exe + ",0");
  // The program's path and `%1` are quoted separately, so that a path with spaces stays one word
  // and the link arrives as a single argument.
  EXPECT_EQ(tree["Software\\Classes\\quorvane\\shell\\open\\command"][""], "\"" + exe + "\" \"%1\"");

  // A background second launch changes nothing, even with a link.
  auto bg = testsupport::run_to_end(opts(tmp, {"quorvane://x", "--background"}));
  EXPECT_EQ(bg.code, 0) << bg.err;
  EXPECT_TRUE(bg.out.empty()) << "the second process opens no window: " << bg.out;
  // The absence of an event means something only after this round trip: a link handed over by the
  // second launch would have been posted before the state request.
  settle(first);
  EXPECT_TRUE(first.events("deep-link://new-url").empty());
}

TEST(Startup, SecondLaunchForwardsLinksInOrder) {
  testsupport::TempDir tmp;
  // Started hidden, so that the visible window checked later can be put down to the second launch.
  BridgeProcess first(opts(tmp, {"--background"}));
  ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
  Json state = settle(first);
  ASSERT_EQ(state["windows"][0]["visible"], false) << "started with --background: main hidden";

  auto second = testsupport::run_to_end(
      opts(tmp, {"quorvane://case/1", "QUORVANE://case/1", "xquorvane://case/1", "quorvane://case/1", "quorvane://"}));
  EXPECT_EQ(second.code, 0) << second.err;
  state = settle(first);
  EXPECT_EQ(state["windows"][0]["visible"], true);
  EXPECT_EQ(state["windows"][0]["focused"], true);
  auto events = first.events("deep-link://new-url");
  // All links of one launch travel in a single event, as an array in argument order with
  // duplicates kept.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Json::array({"quorvane://case/1", "quorvane://case/1", "quorvane://"}));

  // No link: shown and focused, no event.
  auto plain = testsupport::run_to_end(opts(tmp));
  EXPECT_EQ(plain.code, 0);
  settle(first);
  // Still the one event from the launch before: the count covers the whole life of `first`, not
  // the time since the last check.
  EXPECT_EQ(first.events("deep-link://new-url").size(), 1u);
}

TEST(Startup, OnlyTheExactBackgroundArgumentHides) {
  for (const char* arg : {"--Background", "--background=1", "//background"}) {
    // A new folder for each argument, so that no launch finds traces of the one before.
    testsupport::TempDir tmp;
    BridgeProcess p(opts(tmp, {arg}));
    ASSERT_TRUE(p.wait_ready());
    EXPECT_EQ(settle(p)["windows"][0]["visible"], true) << arg;
  }
}

TEST(Startup, CloseWithoutSessionEndsTheProgram) {
  testsupport::TempDir tmp;
  BridgeProcess p(opts(tmp));
  ASSERT_TRUE(p.wait_ready());
  // With a fresh home there is no stored session, and closing the main window then ends the
  // process instead of hiding the window.
  ASSERT_TRUE(p.close_main());
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(Startup, RegistryWriteFailureIsFatal) {
  testsupport::TempDir tmp;
  auto env = testsupport::isolated_env(tmp.path());
  // A folder standing where the file belongs makes the write fail for any user; taking away
  // permissions would not stop a test run as root.
  std::filesystem::create_directories(tmp.path() / "home/.config/tech.tessary.quorvane/registry.json");
  auto r = testsupport::run_to_end(BridgeProcess::Options{{"--background"}, env, {}});
  EXPECT_EQ(r.code, 101);
  // Only the fixed start is compared, since the rest of the message carries the reason for the
  // failure.
  EXPECT_TRUE(r.err.starts_with("Failed to setup app: error encountered during setup hook: ")) << r.err;
  // The background start had already hidden the window.
  EXPECT_NE(r.out.find("\"visible\":false"), std::string::npos) << r.out;
}

TEST(Bridge, MalformedLinesGetAnErrorAndTheProgramGoesOn) {
  testsupport::TempDir tmp;
  BridgeProcess p(opts(tmp));
  ASSERT_TRUE(p.wait_ready());
  // Five ways to be malformed: no JSON at all, an array instead of an object, a type that is not a
  // string, an invoke without its fields, and an unknown type.
  for (const char* line : {"not json", "[1,2]", "{\"type\":5}", "{\"type\":\"invoke\"}", "{\"type\":\"dance\"}"}) {
    p.send_raw(line);
    // Waiting for the error before sending the next line ties each answer to the line that caused
    // it.
    auto e = p.wait_for([](const Json& j) { return j.value("type", "") == "error"; });
    ASSERT_TRUE(e.has_value()) << line;
    EXPECT_TRUE((*e)["error"].get<std::string>().starts_with("malformed line")) << line;
  }
  // An ordinary command after the five bad lines shows that the program still serves. The origin's
  // three trailing slashes do not keep it from being accepted.
  auto reply = p.invoke("desktop_sync_enabled", Json{{"origin", "https://files.quorvane.pt///"}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["value"], true);
  auto missing = p.invoke("desktop_sync_enabled", Json::object());
  EXPECT_EQ(missing["error"],
            "invalid args `origin` for command `desktop_sync_enabled`: command desktop_sync_enabled missing required key "
            "origin");
}

TEST(Startup, TheSharedRuntimeFolderMustBeTheUsersAlone) {
  // Without XDG_RUNTIME_DIR the single-instance socket lives in a folder of the shared
  // temporary folder (here a stand-in for /tmp that every user may write to).
  testsupport::TempDir tmp;
  const auto shared = tmp.path() / "tmp";
  std::filesystem::create_directories(shared);
  // Everyone may write and the sticky bit is set, mode 1777, as is usual for `/tmp`.
  std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  // The user id is part of the name, so users sharing the temporary folder do not collide: for
  // user 1000 it ends in `-1000`.
  const auto dir = shared / ("tech.tessary.quorvane-" + std::to_string(::getuid()));
  // An empty `XDG_RUNTIME_DIR` sends the program to its fallback, and the second variable moves
  // that fallback into the test's folder. Each launch gets its own copy of the options.
  auto options = [&] {
    auto o = opts(tmp);
    o.env["XDG_RUNTIME_DIR"] = "";
    o.env["QUORVANE_TEST_RUNTIME_FALLBACK_BASE"] = shared.string();
    return o;
  };
  {
    BridgeProcess p(options());
    ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
    // The test did not create this folder; the program did, and must have given it mode 0700.
    EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
  }
  // Prepared by someone else: open to others, or another user's.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  // The folder left by the first run now has mode 0777. The program must refuse to start rather
  // than tighten the mode and carry on.
  auto open = testsupport::run_to_end(options());
  EXPECT_EQ(open.code, 101);
  EXPECT_NE(open.err.find("the runtime folder " + dir.string() + " is open to other users"), std::string::npos)
      << open.err;
  // Giving a folder to another user needs root, so this half is skipped in an ordinary run.
  if (::getuid() == 0) {
    // Back to 0700 first, so that the owner is the one thing wrong; otherwise the complaint about
    // open permissions could come instead.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto foreign = testsupport::run_to_end(options());
    EXPECT_EQ(foreign.code, 101);
    EXPECT_NE(foreign.err.find("belongs to another user"), std::string::npos) << foreign.err;
  }
}

// Folders an earlier version left open to others are made owner-only at start, before the
// web view writes into them; the single-instance socket goes when the program ends.
TEST(Startup, MendsTheApplicationFoldersAndRemovesItsSocketAtExit) {
  namespace fs = std::filesystem;
  testsupport::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const std::vector<fs::path> folders = {
      home / ".local/share/tech.tessary.quorvane", home / ".local/share/tech.tessary.quorvane/webview",
      home / ".cache/tech.tessary.quorvane", home / ".cache/tech.tessary.quorvane/webview",
      home / ".config/tech.tessary.quorvane"};
  // Parents stand before their `webview` subfolders in the list, and each gets its 0755
  // explicitly, so the result does not depend on the umask.
  for (const auto& f : folders) {
    fs::create_directories(f);
    fs::permissions(f, fs::perms(0755));
  }
  BridgeProcess p(opts(tmp));
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  for (const auto& f : folders) EXPECT_EQ(fs::status(f).permissions(), fs::perms(0700)) << f;
  const fs::path socket = tmp.path() / "runtime/tech.tessary.quorvane.sock";
  EXPECT_TRUE(fs::is_socket(socket));
  // Closing the program's input is the clean way to end it. Removal of the socket is expected on
  // this path; the test says nothing of a killed process.
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
  // `symlink_status` does not follow links, so even a dangling link left under the socket's name
  // would count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the socket is removed at a clean exit";
}

}  // namespace startup_test
