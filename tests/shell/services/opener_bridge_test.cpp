// The opener through the real program, its handler a stand-in that notes what it was
// asked to open: revealing items starts one handler per folder, for a bounded number of
// paths a call.
#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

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
