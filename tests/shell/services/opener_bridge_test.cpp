// The opener through the real program, its handler a stand-in that notes what it was
// asked to open: revealing items starts one handler per folder, for a bounded number of
// paths a call.
#include "support/bridge_process.hpp"
#include "support/swapper.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace opener_bridge_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(file, ec)) return out;
  std::istringstream in(testsupport::read_text(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
}  // namespace

TEST(OpenerBridge, RevealShowsEachFolderOnceForABoundedNumberOfPaths) {
  testsupport::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path opened = root / "opened.txt";
  testsupport::write_text(root / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(root / "bin/xdg-open", fs::perms::owner_all);
  for (int i = 0; i < 5; ++i) testsupport::write_text(root / "a" / (std::to_string(i) + ".txt"), "a");
  testsupport::write_text(root / "b/0.txt", "b");
  BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root);
  o.env["PATH"] = (root / "bin").string() + ":/usr/bin:/bin";
  BridgeProcess p(o);
  ASSERT_TRUE(p.wait_ready());

  // Past the bound: refused before any handler starts.
  Json many = Json::array();
  for (int i = 0; i < 300; ++i) many.push_back((root / "a/0.txt").string());
  EXPECT_EQ(p.invoke("plugin:opener|reveal_item_in_dir", {{"paths", many}})["error"],
            "failed to reveal: a call reveals at most 16 paths (300 given)");
  Json seventeen(std::vector<Json>(many.begin(), many.begin() + 17));
  EXPECT_EQ(p.invoke("plugin:opener|reveal_item_in_dir", {{"paths", seventeen}})["error"],
            "failed to reveal: a call reveals at most 16 paths (17 given)");

  // Items of one folder show that folder once.
  Json items = Json::array();
  for (int i = 0; i < 5; ++i) items.push_back((root / "a" / (std::to_string(i) + ".txt")).string());
  items.push_back((root / "b/0.txt").string());
  EXPECT_EQ(p.invoke("plugin:opener|reveal_item_in_dir", {{"paths", items}})["ok"], true);
  // Each folder's opener runs on its own: both have written once they are done.
  ASSERT_TRUE(testsupport::eventually([&] { return lines_of(opened).size() >= 2; }));
  auto shown = lines_of(opened);
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{(root / "a").string(), (root / "b").string()}));
}

// The handler is handed what was checked, held open, never the path to look up again:
// another program swapping a link to a folder outside in place of the folder the path
// passes through, again and again, never leads the handler to the file outside.
TEST(OpenerBridge, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  testsupport::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path opened = root / "opened.txt";
  // The stand-in handler reads what it is given, as a viewer would.
  testsupport::write_text(root / "bin/xdg-open", "#!/bin/sh\ncat \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(root / "bin/xdg-open", fs::perms::owner_all);
  const fs::path docs = root / "home/Documents";
  testsupport::write_text(docs / "case/f.txt", "inside\n");
  testsupport::write_text(root / "outside/f.txt", "outside\n");
  fs::create_directory_symlink(root / "outside", docs / "swap");
  BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root);
  o.env["PATH"] = (root / "bin").string() + ":/usr/bin:/bin";
  BridgeProcess p(o);
  ASSERT_TRUE(p.wait_ready());

  std::size_t handed = 0;
  {
    testsupport::Swapper swapper(docs / "case", docs / "swap");
    for (int i = 0; i < 65; ++i) {
      const Json r = p.invoke("plugin:opener|open_path", {{"path", (docs / "case/f.txt").string()}});
      // A walk that met the link is refused; one that met an entry changing under it fails.
      const std::string error = r.value("error", "");
      if (r.value("ok", false))
        ++handed;
      else
        EXPECT_TRUE(error.starts_with("Not allowed to open path ") || error.starts_with("failed to open path ")) << error;
    }
  }
  ASSERT_GT(handed, 0u) << "nothing was opened: the race was never run";
  ASSERT_TRUE(testsupport::eventually([&] { return lines_of(opened).size() == handed; })) << lines_of(opened).size();
  for (const auto& line : lines_of(opened)) EXPECT_EQ(line, "inside");
}

// Nothing of an item to reveal is looked up: the answer is the same whether or not it exists,
// so a page learns nothing of paths it may not see, and the folder its path names is shown.
TEST(OpenerBridge, RevealAnswersAlikeWhetherOrNotAnItemExists) {
  testsupport::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path opened = root / "opened.txt";
  testsupport::write_text(root / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(root / "bin/xdg-open", fs::perms::owner_all);
  testsupport::write_text(root / "home/.ssh/id_ed25519", "key");
  testsupport::write_text(root / "a/0.txt", "a");
  BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root);
  o.env["PATH"] = (root / "bin").string() + ":/usr/bin:/bin";
  BridgeProcess p(o);
  ASSERT_TRUE(p.wait_ready());
  const std::string r = root.string();
  struct Case {
    Json paths;
    std::vector<std::string> shown;
  } cases[] = {
      {Json::array({r + "/home/.ssh/id_ed25519"}), {r + "/home/.ssh"}},
      {Json::array({r + "/home/.ssh/id_rsa"}), {r + "/home/.ssh"}},
      {Json::array({r + "/a/0.txt", r + "/a/missing.txt"}), {r + "/a"}},
      {Json::array({r + "/a/missing.txt", r + "/b/none/x.txt"}), {r + "/a", r + "/b/none"}},
      {Json::array({r + "/a/sub/../0.txt"}), {r + "/a"}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.dump());
    const Json a = p.invoke("plugin:opener|reveal_item_in_dir", {{"paths", c.paths}});
    EXPECT_EQ(a["ok"], true) << a;
    seen += c.shown.size();
    ASSERT_TRUE(testsupport::eventually([&] { return lines_of(opened).size() >= seen; }));
    auto shown = lines_of(opened);
    std::vector<std::string> these(shown.end() - static_cast<std::ptrdiff_t>(c.shown.size()), shown.end());
    std::sort(these.begin(), these.end());
    EXPECT_EQ(these, c.shown);
  }
}

}  // namespace opener_bridge_test
