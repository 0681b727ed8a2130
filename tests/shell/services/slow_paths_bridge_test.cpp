// A share that went away, as the user meets it: a path on it holds only its own call, for
// at most the walk bound, while every other lane goes on answering; a path outside every
// scope is refused by its text, without a look at the share at all.
#include "shell/desktop/image.hpp"
#include "shell/services/commands.hpp"
#include "support/bridge_process.hpp"
#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

namespace slow_paths_bridge_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<Json> reply_to(BridgeProcess& p, int id, std::chrono::milliseconds bound = testsupport::kEventBound) {
  return p.wait_for([id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; }, bound);
}

bool replied(BridgeProcess& p, int id) {
  for (const auto& j : p.lines())
    if (j.value("type", "") == "reply" && j.value("id", -1) == id) return true;
  return false;
}

// The value, or the error text.
Json answer_of(const Json& reply) { return reply.value("ok", false) ? reply["value"] : reply["error"]; }

// The program's folders, and the shares the tests stop: one inside every scope that takes a
// path (the document versions folder of the cache, and one in the application data folder),
// one outside them all.
struct Shares {
  testsupport::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path cache = root / "home/.cache/tech.tessary.quorvane";
  fs::path data = root / "home/.local/share/tech.tessary.quorvane";
  std::unique_ptr<testsupport::StoppableMount> versions, settings, elsewhere;
  std::string why;

  Shares() {
    fs::create_directories(cache / "citius");
    versions = std::make_unique<testsupport::StoppableMount>(cache / "document_versions/share");
    settings = std::make_unique<testsupport::StoppableMount>(data / "share");
    elsewhere = std::make_unique<testsupport::StoppableMount>(root / "elsewhere");
    for (auto* m : {versions.get(), settings.get(), elsewhere.get()})
      if (why.empty()) why = m->unavailable();
    // The system's handler is a stand-in that opens nothing.
    testsupport::write_text(root / "bin/xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(root / "bin/xdg-open", fs::perms::owner_all);
  }
  // Whatever an assertion ends, the shares answer again before the program is stopped.
  ~Shares() { resume(); }
  void stop() {
    for (auto* m : {versions.get(), settings.get(), elsewhere.get()}) m->stop();
  }
  void resume() {
    for (auto* m : {versions.get(), settings.get(), elsewhere.get()}) m->resume();
  }
  // Declared after the program, so that the shares answer again before it is waited for
  // (a walk thread stuck on a stopped share would keep it from ending), whatever an
  // assertion ends.
  struct ResumeFirst {
    Shares& shares;
    ~ResumeFirst() { shares.resume(); }
  };
  BridgeProcess::Options options(std::chrono::milliseconds walk_bound) const {
    BridgeProcess::Options o;
    o.env = testsupport::isolated_env(root);
    o.env["PATH"] = (root / "bin").string() + ":/usr/bin:/bin";
    o.env["QUORVANE_TEST_WALK_BOUND_MS"] = std::to_string(walk_bound.count());
    return o;
  }
};

// Every command that takes a path: its body around the path, and its answer for a path
// outside its scope (refused by the text, alike whether or not anything is there).
struct PathCommand {
  std::string cmd;
  std::function<Json(const std::string&)> body;
  std::function<std::string(const std::string&)> refusal;  // empty: any path is the command's
  bool settings = false;                                    // its scope is the application data folder
};

std::vector<PathCommand> path_commands(const Json& tray_rid) {
  auto one = [](const char* key) { return [key](const std::string& p) { return Json{{key, p}}; }; };
  auto forbidden = [](const std::string& p) { return "forbidden path: " + p; };
  auto icons = [](const std::string& p) {
    return "tray icon folder must be inside the program's cache or runtime folder: " + p;
  };
  auto outside_data = [](const std::string& p) { return "store path " + p + " leaves the application data folder"; };
  const std::string url = "https://127.0.0.1:9/never";
  return {
      {"plugin:fs|copy_file", [](const std::string& p) { return Json{{"fromPath", p}, {"toPath", p + ".copy"}}; }, forbidden},
      {"plugin:fs|create", one("path"), forbidden},
      {"plugin:fs|exists", one("path"), forbidden},
      {"plugin:fs|mkdir", one("path"), forbidden},
      {"plugin:fs|read_dir", one("path"), forbidden},
      {"plugin:fs|read_file", one("path"), forbidden},
      {"plugin:fs|read_text_file", one("path"), forbidden},
      {"plugin:fs|read_text_file_lines", one("path"), forbidden},
      {"plugin:fs|remove", one("path"), forbidden},
      {"plugin:fs|rename", [](const std::string& p) { return Json{{"oldPath", p}, {"newPath", p + ".moved"}}; }, forbidden},
      {"plugin:fs|truncate", one("path"), forbidden},
      {"plugin:fs|write_file", [](const std::string& p) { return Json{{"path", p}, {"data", {1, 2}}}; }, forbidden},
      {"plugin:fs|write_text_file", [](const std::string& p) { return Json{{"path", p}, {"data", "x"}}; }, forbidden},
      {"plugin:image|from_path", one("path"), forbidden},
      {"plugin:opener|open_path", one("path"), [](const std::string& p) { return "Not allowed to open path " + p; }},
      {"plugin:opener|reveal_item_in_dir", one("path"), {}},
      {"plugin:store|get_store", one("path"), outside_data, true},
      {"plugin:store|load", one("path"), outside_data, true},
      {"plugin:tray|new", [](const std::string& p) { return Json{{"id", "shared"}, {"tempDirPath", p}}; }, icons},
      {"plugin:tray|set_temp_dir_path", [tray_rid](const std::string& p) { return Json{{"rid", tray_rid}, {"path", p}}; },
       icons},
      {"plugin:upload|download", [url](const std::string& p) { return Json{{"id", 1}, {"url", url}, {"filePath", p}}; },
       forbidden},
      {"plugin:upload|upload", [url](const std::string& p) { return Json{{"id", 2}, {"url", url}, {"filePath", p}}; },
       forbidden},
      {"set_file_readonly", [](const std::string& p) { return Json{{"path", p}, {"readonly", true}}; },
       [](const std::string&) { return std::string("Path is outside the document versions folder"); }},
  };
}

// The served commands whose rows name path arguments, as the page calls them.
std::set<std::string> served_path_commands() {
  std::set<std::string> out{"set_file_readonly"};
  auto add = [&](std::string_view service, const auto& rows) {
    for (const auto& row : rows)
      if (!row.paths.empty()) out.insert("plugin:" + std::string(service) + "|" + std::string(row.name));
  };
  using namespace shell::served;
  add("app", kApp), add("deep-link", kDeepLink), add("dialog", kDialog), add("event", kEvent), add("fs", kFs);
  add("image", kImage), add("menu", kMenu), add("opener", kOpener), add("os", kOs), add("path", kPath);
  add("process", kProcess), add("resources", kResources), add("store", kStore), add("tray", kTray);
  add("updater", kUpdater), add("upload", kUpload), add("webview", kWebview), add("window", kWindow);
  return out;
}
}  // namespace

// One share stopped inside every scope and one outside them all, and every command that takes
// a path driven at both. Outside: each is refused by its text at once. Inside: each waits on
// the share, and meanwhile a call of every other lane is answered (the loop, the task pool,
// the mail cache, the walk lane with a plain file, a loaded store's reads and writes, image
// work, the opener's URLs).
TEST(SlowPathsBridge, AStoppedShareHoldsOnlyTheCallsThatWalkIt) {
  Shares shares;
  if (!shares.why.empty()) GTEST_SKIP() << shares.why;
  auto png = shell::encode_png(*shell::image_from_rgba(std::string(16, '\x7f'), 2, 2));
  ASSERT_TRUE(png) << png.error();
  testsupport::write_text(shares.cache / "citius/icon.png", *png);
  testsupport::write_text(shares.cache / "citius/plain.txt", "plain");
  // The stuck calls must not be answered by the walk bound while the test looks.
  BridgeProcess p(shares.options(std::chrono::minutes(10)));
  const Shares::ResumeFirst resume_first{shares};
  ASSERT_TRUE(p.wait_ready());
  const Json tray = p.invoke("plugin:tray|new", {{"id", "t"}});
  ASSERT_EQ(tray["ok"], true) << tray;
  const Json store = p.invoke("plugin:store|load", {{"path", "settings.json"}});
  ASSERT_EQ(store["ok"], true) << store;
  const Json rid = store["value"];
  ASSERT_EQ(p.invoke("plugin:store|set", {{"rid", rid}, {"key", "tema"}, {"value", "claro"}})["ok"], true);

  const auto commands = path_commands(tray["value"]["rid"]);
  std::set<std::string> driven;
  for (const auto& c : commands) driven.insert(c.cmd);
  ASSERT_EQ(driven, served_path_commands()) << "a command that takes a path is not driven here";

  shares.stop();
  // Outside every scope: refused by the text, while the share there would hold any look.
  int id = 1000;
  for (const auto& c : commands) {
    const std::string path = (shares.elsewhere->root() / "F/f.txt").string();
    p.send(Json{{"type", "invoke"}, {"id", ++id}, {"cmd", c.cmd}, {"body", c.body(path)}});
    auto reply = reply_to(p, id, 30s);
    ASSERT_TRUE(reply) << c.cmd << " waited on the share outside every scope";
    if (c.refusal)
      EXPECT_EQ(answer_of(*reply), c.refusal(path)) << c.cmd;
    else
      EXPECT_EQ((*reply)["ok"], true) << c.cmd << " " << *reply;
  }

  // Inside: each call that walks waits on the share, on a thread of its own.
  std::vector<std::pair<int, std::string>> stuck;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& c = commands[i];
    const fs::path share = c.settings ? shares.settings->root() : shares.versions->root();
    const std::string path = (share / ("F" + std::to_string(i)) / "f.txt").string();
    p.send(Json{{"type", "invoke"}, {"id", ++id}, {"cmd", c.cmd}, {"body", c.body(path)}});
    if (c.refusal)
      stuck.emplace_back(id, c.cmd);
    else
      EXPECT_TRUE(reply_to(p, id, 30s)) << c.cmd << " looked at the share";
  }
  ASSERT_TRUE(testsupport::eventually([&] { return testsupport::threads_waiting_on_fuse(p.pid()) >= stuck.size(); }))
      << testsupport::threads_waiting_on_fuse(p.pid()) << " threads wait on the share for " << stuck.size() << " calls";

  // Every other lane answers meanwhile, well within the walk bound.
  struct Probe {
    const char* cmd;
    Json body;
    Json expected;
  } probes[] = {
      {"plugin:window|title", Json::object(), "Quorvane"},
      {"plugin:path|normalize", {{"path", "/a//b/../c"}}, "/a/c"},
      {"email_list_accounts", Json::object(), Json::array()},
      {"plugin:fs|exists", {{"path", (shares.cache / "citius/plain.txt").string()}}, true},
      {"plugin:store|get", {{"rid", rid}, {"key", "tema"}}, "claro"},
      {"plugin:store|set", {{"rid", rid}, {"key", "tema"}, {"value", "escuro"}}, nullptr},
      {"plugin:image|from_path", {{"path", (shares.cache / "citius/icon.png").string()}}, nullptr},
      {"plugin:opener|open_url", {{"url", "https://example.com/"}}, nullptr},
  };
  for (const auto& probe : probes) {
    const auto sent = std::chrono::steady_clock::now();
    p.send(Json{{"type", "invoke"}, {"id", ++id}, {"cmd", probe.cmd}, {"body", probe.body}});
    auto reply = reply_to(p, id, 30s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(reply) << probe.cmd << " was not answered while the share was stopped";
    EXPECT_EQ((*reply)["ok"], true) << probe.cmd << " " << *reply;
    if (std::string_view(probe.cmd) == "plugin:image|from_path")
      EXPECT_EQ((*reply)["value"].value("width", 0), 2) << *reply;
    else
      EXPECT_EQ((*reply)["value"], probe.expected) << probe.cmd;
    EXPECT_LT(took, 10s) << probe.cmd;
  }
  for (const auto& [stuck_id, cmd] : stuck) EXPECT_FALSE(replied(p, stuck_id)) << cmd << " was answered while its share was stopped";

  // The share back: each stuck call ends.
  shares.resume();
  for (const auto& [stuck_id, cmd] : stuck) EXPECT_TRUE(reply_to(p, stuck_id)) << cmd;
}

// A walk has a bound of its own: past it, the call is answered with an error naming its path,
// however many wait. A path beside the stopped share answers as before.
TEST(SlowPathsBridge, AWalkPastItsBoundIsAnsweredWithAnErrorNamingThePath) {
  Shares shares;
  if (!shares.why.empty()) GTEST_SKIP() << shares.why;
  testsupport::write_text(shares.cache / "citius/plain.txt", "plain");
  BridgeProcess p(shares.options(2s));
  const Shares::ResumeFirst resume_first{shares};
  ASSERT_TRUE(p.wait_ready());
  shares.stop();
  // As many as the walk lane is wide, and one more.
  std::vector<std::pair<int, std::string>> walks;
  for (int i = 0; i < 17; ++i) {
    const std::string path = (shares.versions->root() / ("F" + std::to_string(i)) / "f.txt").string();
    walks.emplace_back(2000 + i, path);
    p.send(Json{{"type", "invoke"}, {"id", 2000 + i}, {"cmd", "plugin:fs|exists"}, {"body", {{"path", path}}}});
  }
  const std::string from = (shares.versions->root() / "C/a.txt").string(), to = (shares.versions->root() / "C/b.txt").string();
  p.send(Json{{"type", "invoke"}, {"id", 3000}, {"cmd", "plugin:fs|copy_file"}, {"body", {{"fromPath", from}, {"toPath", to}}}});
  for (const auto& [walk_id, path] : walks) {
    auto reply = reply_to(p, walk_id);
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(answer_of(*reply), "failed to resolve " + path + ": the file system did not answer within 2 s");
  }
  auto copy = reply_to(p, 3000);
  ASSERT_TRUE(copy);
  EXPECT_EQ(answer_of(*copy), "failed to resolve " + from + ", " + to + ": the file system did not answer within 2 s");
  EXPECT_EQ(p.invoke("plugin:fs|exists", {{"path", (shares.cache / "citius/plain.txt").string()}})["value"], true);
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

}  // namespace slow_paths_bridge_test
