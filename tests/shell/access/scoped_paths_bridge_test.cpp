// Scoped paths through the real program: a link inside a granted folder that leads out
// of every scope stays out of reach, whatever missing entry, file or ".." the path puts
// before it, for every service that takes a path under a scope.
#include "support/bridge_process.hpp"
#include "support/swapper.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

namespace scoped_paths_bridge_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;
namespace fs = std::filesystem;

class ScopedPathsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path());
    const fs::path home = root / "home";
    citius = home / ".cache/tech.tessary.quorvane/citius";
    attachments = home / ".cache/tech.tessary.quorvane/case_movement_attachments";
    data = home / ".local/share/tech.tessary.quorvane";
    outside = root / "outside";
    fs::create_directories(citius / "sub");
    fs::create_directories(data);
    fs::create_directories(outside / "dir");
    testsupport::write_text(citius / "inside.txt", "inside");
    testsupport::write_text(outside / "secret.txt", "secret");
    testsupport::write_text(outside / "dir/x.txt", "x");
    testsupport::write_text(outside / "store.json", "{\"k\":\"outside\"}");
    testsupport::write_text(data / "settings.json", "{}");
    fs::create_symlink(outside / "secret.txt", citius / "link_out");
    fs::create_symlink(outside / "dir", citius / "dir_out");
    fs::create_symlink(outside / "secret.txt", data / "link_out");
    fs::create_symlink(outside / "store.json", data / "store_out");
    BridgeProcess::Options o;
    o.env = testsupport::isolated_env(root);
    fs::create_symlink(outside / "dir", root / "runtime/dir_out");
    p = std::make_unique<BridgeProcess>(o);
    ASSERT_TRUE(p->wait_ready());
  }
  Json call(const std::string& cmd, const Json& body) { return p->invoke(cmd, body); }

  testsupport::TempDir tmp;
  fs::path root, citius, attachments, data, outside;
  std::unique_ptr<BridgeProcess> p;
};
}  // namespace

TEST_F(ScopedPathsBridge, LinksBehindAMissingEntryOrAFileStayOutOfReach) {
  const std::string c = citius.string();
  // Each form names <granted>/link_out by way of an entry that is missing or a file.
  for (const std::string& via : {c + "/nope/..", c + "/inside.txt/.."}) {
    const std::string file = via + "/link_out", dir = via + "/dir_out";
    const std::string inside = c + "/inside.txt", copy = c + "/copy.txt";
    struct Case {
      const char* cmd;
      Json body;
      std::string refused;  // the path the refusal names
    } cases[] = {
        {"plugin:fs|read_text_file", {{"path", file}}, file},
        {"plugin:fs|read_file", {{"path", file}}, file},
        {"plugin:fs|read_text_file_lines", {{"path", file}}, file},
        {"plugin:fs|read_text_file_lines", {{"path", file}, {"options", {{"stream", true}}}}, file},
        {"plugin:fs|exists", {{"path", file}}, file},
        {"plugin:fs|read_dir", {{"path", dir}}, dir},
        {"plugin:fs|copy_file", {{"fromPath", file}, {"toPath", copy}}, file},
        {"plugin:fs|copy_file", {{"fromPath", inside}, {"toPath", file}}, file},
        {"plugin:fs|truncate", {{"path", file}, {"len", 0}}, file},
        {"plugin:fs|write_text_file", {{"path", file}, {"data", "overwritten"}}, file},
        {"plugin:fs|create", {{"path", dir + "/new.txt"}}, dir + "/new.txt"},
        {"plugin:fs|mkdir", {{"path", dir + "/new"}}, dir + "/new"},
        {"plugin:fs|remove", {{"path", dir + "/x.txt"}}, dir + "/x.txt"},
        {"plugin:fs|rename", {{"oldPath", dir + "/x.txt"}, {"newPath", c + "/x.txt"}}, dir + "/x.txt"},
        {"plugin:upload|upload", {{"id", 1}, {"url", "https://127.0.0.1:1/up"}, {"filePath", file}}, file},
        {"plugin:upload|download", {{"id", 1}, {"url", "https://127.0.0.1:1/f"}, {"filePath", file}}, file},
    };
    for (const auto& cs : cases) {
      auto r = call(cs.cmd, cs.body);
      EXPECT_EQ(r["error"], "forbidden path: " + cs.refused) << cs.cmd << " " << cs.body.dump() << ": " << r.dump();
    }
  }
  // The same forms in the data folder, for the store.
  for (const std::string& path : {std::string("nope/../store_out"), std::string("settings.json/../store_out"),
                                  (data / "nope/../store_out").string()}) {
    auto r = call("plugin:store|load", {{"path", path}});
    EXPECT_EQ(r["error"], "store path " + path + " leaves the application data folder") << r.dump();
  }
  // And in the runtime folder, for the tray's icon folder.
  Json tray = call("plugin:tray|new", {{"id", "t"}});
  ASSERT_EQ(tray["ok"], true) << tray;
  for (const std::string& path : {(root / "runtime/nope/../dir_out").string(), (root / "runtime/dir_out").string()}) {
    auto r = call("plugin:tray|set_temp_dir_path", {{"rid", tray["value"]["rid"]}, {"path", path}});
    EXPECT_EQ(r["error"], "tray icon folder must be inside the program's cache or runtime folder: " + path) << r.dump();
  }

  // Nothing outside was read into the folder, changed or removed.
  EXPECT_EQ(testsupport::read_text(outside / "secret.txt"), "secret");
  EXPECT_EQ(testsupport::read_text(outside / "dir/x.txt"), "x");
  EXPECT_FALSE(fs::exists(citius / "copy.txt"));
  EXPECT_FALSE(fs::exists(citius / "x.txt"));
  EXPECT_FALSE(fs::exists(outside / "dir/new.txt"));
  EXPECT_FALSE(fs::exists(outside / "dir/new"));

  // Paths that climb only out of folders that exist keep their results.
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", c + "/sub/../inside.txt"}})["value"], "inside");
  EXPECT_EQ(call("plugin:fs|exists", {{"path", c + "/sub/../nope.txt"}})["value"], false);
  EXPECT_EQ(call("plugin:fs|copy_file", {{"fromPath", c + "/inside.txt"}, {"toPath", c + "/sub/../copy.txt"}})["ok"], true);
  EXPECT_EQ(testsupport::read_text(citius / "copy.txt"), "inside");
  EXPECT_EQ(call("plugin:store|load", {{"path", "sub/../settings.json"}})["error"],
            "store path sub/../settings.json leaves the application data folder");
  EXPECT_TRUE(call("plugin:store|load", {{"path", "settings.json"}})["value"].is_number_unsigned());
}

TEST_F(ScopedPathsBridge, WholeReadsHaveTheBoundOfOneReply) {
  // A sparse file one byte past the bound: refused before it is read, however large the
  // truncate that made it.
  const fs::path big = citius / "big.bin";
  const std::string b = big.string();
  testsupport::write_text(big, "");
  EXPECT_EQ(call("plugin:fs|truncate", {{"path", b}, {"len", (std::uint64_t{16} << 20) + 1}})["ok"], true);
  const std::string refused =
      "failed to read " + b + ": the file is larger than 16777216 bytes, the most one reply carries";
  for (const char* cmd : {"plugin:fs|read_file", "plugin:fs|read_text_file", "plugin:fs|read_text_file_lines"})
    EXPECT_EQ(call(cmd, {{"path", b}})["error"], refused) << cmd;
  EXPECT_EQ(call("plugin:fs|truncate", {{"path", b}, {"len", std::uint64_t{1} << 40}})["ok"], true);
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", b}})["error"], refused);
  // The line reader still reads it, a batch at a time.
  EXPECT_TRUE(call("plugin:fs|read_text_file_lines", {{"path", b}, {"options", {{"stream", true}}}})["ok"]);

  // Within the bound the bytes come back as they are, every value of a byte among them.
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 256);
  testsupport::write_text(citius / "all.bin", bytes);
  auto r = call("plugin:fs|read_file", {{"path", (citius / "all.bin").string()}});
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 200);
  ASSERT_EQ(r["value"].size(), bytes.size());
  std::string back;
  for (const auto& v : r["value"]) back += static_cast<char>(v.get<int>());
  EXPECT_EQ(back, bytes);
}

// A ".." climbs back to the folder the walk came through: a folder another process moves
// out of the scope meanwhile takes no write with it.
TEST_F(ScopedPathsBridge, ADotDotClimbsBackToTheFolderTheWalkCameThrough) {
  fs::create_directories(attachments / "sub");
  fs::create_directories(outside / "sub");
  const std::string path = (attachments / "sub/../pwn.txt").string();
  {
    testsupport::Swapper swap(attachments / "sub", outside / "sub");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 500 && std::chrono::steady_clock::now() < deadline; ++i) {
      (void)call("plugin:fs|write_text_file", {{"path", path}, {"data", "x"}});
      ASSERT_FALSE(fs::exists(outside / "pwn.txt")) << "write " << i << " landed outside every scope";
    }
  }
  // Left alone, the path is admitted and written where it says.
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", path}, {"data", "y"}})["ok"], true);
  EXPECT_EQ(testsupport::read_text(attachments / "pwn.txt"), "y");
}

// A path ending in "/" names a folder: the answers are the kernel's (EISDIR, ENOTDIR),
// never a file made or read under the name without it.
TEST_F(ScopedPathsBridge, ATrailingSlashNamesAFolder) {
  const std::string d = data.string();
  testsupport::write_text(data / "x.txt", "x");
  fs::create_directories(data / "dir");
  const std::string is_dir = "Is a directory (os error 21)", not_dir = "Not a directory (os error 20)";
  struct Case {
    const char* cmd;
    Json body;
    std::string error;  // the end of the error; "" for success
    Json value = nullptr;
  } cases[] = {
      {"write_text_file", {{"path", d + "/new/"}, {"data", "x"}}, "failed to write " + d + "/new/: " + is_dir},
      {"write_file", {{"path", d + "/new/."}, {"data", {1}}}, "failed to write " + d + "/new/.: " + is_dir},
      {"write_text_file", {{"path", d + "/x.txt/"}, {"data", "y"}}, "failed to write " + d + "/x.txt/: " + is_dir},
      {"create", {{"path", d + "/new/"}}, "failed to create " + d + "/new/: " + is_dir},
      {"copy_file", {{"fromPath", d + "/x.txt"}, {"toPath", d + "/new/"}}, "failed to copy " + d + "/x.txt: " + is_dir},
      {"copy_file", {{"fromPath", d + "/x.txt/"}, {"toPath", d + "/new"}}, "failed to copy " + d + "/x.txt/: " + not_dir},
      {"read_text_file", {{"path", d + "/x.txt/"}}, "failed to read " + d + "/x.txt/: " + not_dir},
      {"read_file", {{"path", d + "/x.txt/"}}, "failed to read " + d + "/x.txt/: " + not_dir},
      {"read_text_file_lines", {{"path", d + "/x.txt/"}, {"options", {{"stream", true}}}},
       "failed to read " + d + "/x.txt/: " + not_dir},
      {"truncate", {{"path", d + "/x.txt/"}}, "failed to truncate " + d + "/x.txt/: " + not_dir},
      {"remove", {{"path", d + "/x.txt/"}}, "failed to remove " + d + "/x.txt/: " + not_dir},
      {"rename", {{"oldPath", d + "/x.txt/"}, {"newPath", d + "/y.txt"}}, "failed to rename " + d + "/x.txt/: " + not_dir},
      {"rename", {{"oldPath", d + "/x.txt"}, {"newPath", d + "/y/"}}, "failed to rename " + d + "/x.txt: " + not_dir},
      {"exists", {{"path", d + "/x.txt/"}}, "", false},
      {"exists", {{"path", d + "/dir/"}}, "", true},
      {"read_dir", {{"path", d + "/dir/"}}, "", Json::array()},
      {"mkdir", {{"path", d + "/made/"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = call(std::string("plugin:fs|") + c.cmd, c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r["ok"], true) << c.cmd << " " << c.body << ": " << r;
      EXPECT_EQ(r["value"], c.value) << c.cmd << " " << c.body;
    } else {
      EXPECT_EQ(r["error"], c.error) << c.cmd << " " << c.body;
    }
  }
  EXPECT_FALSE(fs::exists(data / "new"));
  EXPECT_FALSE(fs::exists(data / "y.txt"));
  EXPECT_FALSE(fs::exists(data / "y"));
  EXPECT_EQ(testsupport::read_text(data / "x.txt"), "x");
  EXPECT_TRUE(fs::is_directory(data / "made"));
}

// What a page holds open is bounded, and the bound is named when it is reached; a path
// that cannot be resolved for want of descriptors says so, never that it is forbidden.
TEST_F(ScopedPathsBridge, OpenHandlesAreBoundedAndAWalkTheSystemFailsSaysWhy) {
  const std::string file = (citius / "inside.txt").string();
  const std::string bound = "too many open files: a page holds at most 64 files and line readers open at once; close one first";
  std::vector<Json> rids;
  for (int i = 0; i < 64; ++i) {
    auto r = call("plugin:fs|read_text_file_lines", {{"path", file}, {"options", {{"stream", true}}}});
    ASSERT_EQ(r["ok"], true) << i << ": " << r;
    rids.push_back(r["value"]);
  }
  EXPECT_EQ(call("plugin:fs|read_text_file_lines", {{"path", file}, {"options", {{"stream", true}}}})["error"], bound);
  EXPECT_EQ(call("plugin:fs|create", {{"path", (citius / "new.txt").string()}})["error"], bound);
  EXPECT_FALSE(fs::exists(citius / "new.txt")) << "refused before the file was made";
  // A reader read to its end lets go of its handle.
  auto lines = call("plugin:fs|read_text_file_lines_next", {{"rid", rids.back()}});
  ASSERT_EQ(lines["value"]["done"], true) << lines;
  rids.pop_back();
  auto made = call("plugin:fs|create", {{"path", (citius / "new.txt").string()}});
  ASSERT_EQ(made["ok"], true) << made;
  rids.push_back(made["value"]);
  for (const auto& rid : rids) EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}})["ok"], true);

  // Now the process itself runs out of descriptors: the limit leaves eight numbers free.
  std::set<int> open_fds;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(p->pid()) + "/fd"))
    open_fds.insert(std::stoi(e.path().filename().string()));
  rlim_t limit = 0;
  for (int free = 0; free < 8; ++limit) free += open_fds.contains(static_cast<int>(limit)) ? 0 : 1;
  struct rlimit few{limit, limit};
  ASSERT_EQ(::prlimit(p->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::string last;
  for (int i = 0; i < 64 && last.empty(); ++i) {
    auto r = call("plugin:fs|read_text_file_lines", {{"path", file}, {"options", {{"stream", true}}}});
    if (r["ok"] != true) last = r["error"];
  }
  EXPECT_NE(last.find("Too many open files (os error 24)"), std::string::npos) << last;
  for (const auto& [cmd, body] : {std::pair<std::string, Json>{"plugin:fs|read_text_file", {{"path", file}}},
                                  {"plugin:fs|exists", {{"path", file}}},
                                  {"plugin:store|load", {{"path", "settings.json"}}}}) {
    const std::string error = call(cmd, body)["error"];
    EXPECT_FALSE(error.starts_with("forbidden path")) << cmd << ": " << error;
    EXPECT_EQ(error.find("leaves the application data folder"), std::string::npos) << cmd << ": " << error;
    EXPECT_NE(error.find("(os error 24)"), std::string::npos) << cmd << ": " << error;
  }
}

}  // namespace scoped_paths_bridge_test
