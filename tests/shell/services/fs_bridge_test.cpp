// The fs and image services through the real program, as a careless or hostile page would
// drive them: appends made at once, images outside the scopes, line readers that fail.
#include "shell/desktop/image.hpp"
#include "support/bridge_process.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

namespace fs_bridge_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;
namespace fs = std::filesystem;

class FsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path());
    cache = root / "home/.cache/tech.tessary.quorvane";
    dv = cache / "document_versions";
    fs::create_directories(dv);
    fs::create_directories(cache / "citius");
    env = testsupport::isolated_env(root);
  }
  void start() {
    BridgeProcess::Options o;
    o.env = env;
    p = std::make_unique<BridgeProcess>(o);
    ASSERT_TRUE(p->wait_ready());
  }
  // The value, or the error text; "<ok>" for a null value.
  Json answer(const std::string& cmd, const Json& body) {
    auto a = p->invoke(cmd, body);
    if (!a.value("ok", false)) return a["error"];
    return a["value"].is_null() ? Json("<ok>") : a["value"];
  }
  // Sends every call at once, then waits for every answer.
  std::vector<Json> at_once(const std::string& cmd, const std::vector<Json>& bodies) {
    std::vector<int> ids;
    for (const auto& b : bodies) {
      ids.push_back(next_id++);
      p->send(Json{{"type", "invoke"}, {"id", ids.back()}, {"cmd", cmd}, {"body", b}});
    }
    std::vector<Json> out;
    for (int id : ids) {
      auto r = p->wait_for([id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; });
      out.push_back(r ? *r : Json{{"ok", false}, {"error", "<no reply>"}});
    }
    return out;
  }

  testsupport::TempDir tmp;
  fs::path root, cache, dv;
  std::map<std::string, std::string> env;
  std::unique_ptr<BridgeProcess> p;
  int next_id = 50'000;
};

std::multiset<std::string> lines_of(const fs::path& file) {
  std::istringstream in(testsupport::read_text(file));
  std::multiset<std::string> out;
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}
}  // namespace

TEST_F(FsBridge, AppendsMadeAtOnceAllLand) {
  start();
  const fs::path log = dv / "log.txt";
  testsupport::write_text(log, "first\n");
  std::multiset<std::string> expected{"first"};
  for (int round = 0; round < 3; ++round) {
    std::vector<Json> bodies;
    for (int i = 0; i < 40; ++i) {
      const std::string line = "line " + std::to_string(round) + "." + std::to_string(i);
      expected.insert(line);
      bodies.push_back({{"path", log.string()}, {"data", line + "\n"}, {"options", {{"append", true}}}});
    }
    for (const auto& r : at_once("plugin:fs|write_text_file", bodies)) EXPECT_EQ(r["ok"], true) << r;
    ASSERT_EQ(lines_of(log), expected) << "round " << round;
  }
}

TEST_F(FsBridge, AnAppendAddsToTheFileItself) {
  start();
  const fs::path log = dv / "log.txt", link = dv / "log.link";
  testsupport::write_text(log, "first\n");
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_hard_link(log, link);
  struct stat before{};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  EXPECT_EQ(answer("plugin:fs|write_text_file",
                   {{"path", log.string()}, {"data", "second\n"}, {"options", {{"append", true}}}}),
            "<ok>");
  EXPECT_EQ(answer("plugin:fs|write_file", {{"path", log.string()}, {"data", {'!'}}, {"options", {{"append", true}}}}),
            "<ok>");
  struct stat after{};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  // The same file, seen by a reader that holds it open or by a hard link, mode kept.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(testsupport::read_text(link), "first\nsecond\n!");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // A new file is the user's alone; a folder is no file to append to.
  const fs::path fresh = dv / "new.txt";
  EXPECT_EQ(answer("plugin:fs|write_text_file", {{"path", fresh.string()}, {"data", "a"}, {"options", {{"append", true}}}}),
            "<ok>");
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(answer("plugin:fs|write_text_file", {{"path", dv.string() + "/"}, {"data", "a"}, {"options", {{"append", true}}}}),
            "failed to write " + dv.string() + "/: Is a directory (os error 21)");
}

TEST_F(FsBridge, AnAppendThatFailsPartWayAddsNothing) {
  const fs::path log = dv / "log.txt";
  const std::string earlier(1000, 'e');
  testsupport::write_text(log, earlier);
  // A file-size limit the program inherits makes the append fail part-way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  start();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(answer("plugin:fs|write_text_file",
                   {{"path", log.string()}, {"data", std::string(100, 'x')}, {"options", {{"append", true}}}}),
            "failed to write " + log.string() + ": File too large (os error 27)");
  EXPECT_EQ(testsupport::read_text(log), earlier);
  EXPECT_EQ(answer("plugin:fs|write_text_file", {{"path", log.string()}, {"data", "ok"}, {"options", {{"append", true}}}}),
            "<ok>");
  EXPECT_EQ(testsupport::read_text(log), earlier + "ok");
}

TEST_F(FsBridge, AnImageIsReadOnlyWithinTheScopes) {
  auto png = shell::encode_png(*shell::image_from_rgba(std::string(16, '\x7f'), 2, 2));
  ASSERT_TRUE(png) << png.error();
  const fs::path pictures = root / "home/Pictures";
  fs::create_directories(pictures);
  testsupport::write_text(pictures / "photo.png", *png);
  testsupport::write_text(cache / "citius/icon.png", *png);
  fs::create_symlink(pictures / "photo.png", cache / "citius/photo_link.png");
  start();
  ASSERT_EQ(answer("plugin:fs|read_file", {{"path", (pictures / "photo.png").string()}}),
            "forbidden path: " + (pictures / "photo.png").string());
  // Refused alike whatever is there, or whether anything is.
  for (const fs::path& out : {pictures / "photo.png", pictures / "missing.png", fs::path("/etc/shadow"),
                              fs::path("/nonexistent/x.png"), cache / "citius/photo_link.png"})
    EXPECT_EQ(answer("plugin:image|from_path", {{"path", out.string()}}), "forbidden path: " + out.string()) << out;
  // The normal case beside it: a picture inside the scope loads.
  const Json made = answer("plugin:image|from_path", {{"path", (cache / "citius/icon.png").string()}});
  EXPECT_EQ(made.value("width", 0), 2) << made;
}

TEST_F(FsBridge, ALineReaderThatFailsIsClosedAndGivesItsRoomBack) {
  const fs::path endless = cache / "citius/endless.txt", text = cache / "citius/text.txt";
  testsupport::write_text(endless, std::string((std::size_t{16} << 20) + 100'000, 'a'));
  // Lines long and short across the reads' boundaries, both line ends.
  std::vector<std::string> expected;
  std::string content;
  for (int i = 0; i < 40; ++i) {
    expected.push_back(std::string(i % 7 == 0 ? 200'000 + i : i, static_cast<char>('a' + i % 26)));
    content += expected.back() + (i % 2 ? "\r\n" : "\n");
  }
  testsupport::write_text(text, content);
  start();
  const std::string too_long = "failed to read: a line is too long";
  auto open_reader = [&](const fs::path& file) {
    return answer("plugin:fs|read_text_file_lines", {{"path", file.string()}, {"options", {{"stream", true}}}});
  };
  // The page's other 63 handles are taken.
  for (int i = 0; i < 63; ++i)
    ASSERT_TRUE(answer("plugin:fs|create", {{"path", (dv / ("f" + std::to_string(i))).string()}}).is_number()) << i;
  const Json reader = open_reader(endless);
  ASSERT_TRUE(reader.is_number()) << reader;
  EXPECT_EQ(answer("plugin:fs|read_text_file_lines_next", {{"rid", reader}}), too_long);
  EXPECT_EQ(answer("plugin:fs|read_text_file_lines_next", {{"rid", reader}}), "resource id " + reader.dump() + " is invalid");
  const Json again = open_reader(text);
  ASSERT_TRUE(again.is_number()) << again;
  std::vector<std::string> got;
  for (int batch = 0; batch < 20; ++batch) {
    const Json next = answer("plugin:fs|read_text_file_lines_next", {{"rid", again}});
    ASSERT_TRUE(next.contains("lines")) << next;
    for (const auto& l : next["lines"]) got.push_back(l);
    if (next["done"] == true) break;
  }
  EXPECT_EQ(got, expected);
}

TEST_F(FsBridge, LineReadersReadingAtOnceStayWithinThePagesBudget) {
  const fs::path endless = cache / "citius/endless.txt";
  testsupport::write_text(endless, std::string((std::size_t{16} << 20) + 100'000, 'a'));
  start();
  std::vector<Json> readers;
  for (int i = 0; i < 12; ++i) {
    readers.push_back(answer("plugin:fs|read_text_file_lines", {{"path", endless.string()}, {"options", {{"stream", true}}}}));
    ASSERT_TRUE(readers.back().is_number()) << readers.back();
  }
  // Each either fails as a line too long (and is closed) or, past the budget the readers
  // hold together, is told so and goes on later.
  const std::string budget = "failed to read: the line readers of a page hold at most 67108864 bytes of unfinished "
                             "lines together; read or close another first";
  for (int round = 0; round < 20 && !readers.empty(); ++round) {
    std::vector<Json> bodies;
    for (const auto& r : readers) bodies.push_back({{"rid", r}});
    std::vector<Json> left;
    const auto answers = at_once("plugin:fs|read_text_file_lines_next", bodies);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const Json error = answers[i].value("error", Json());
      if (error == budget) left.push_back(readers[i]);
      else EXPECT_EQ(error, "failed to read: a line is too long") << answers[i];
    }
    readers = left;
  }
  EXPECT_TRUE(readers.empty());
}

#if !QUORVANE_UNDER_ASAN
// Every line of a file at once costs a small multiple of the reply, not a tree of a string
// a line: under an address-space bound of 64 MiB more than the program holds, a file of a
// million empty lines is answered whole (a tree of them took some 160 MB).
TEST_F(FsBridge, AllLinesAtOnceCostASmallMultipleOfTheReply) {
  const fs::path small = cache / "citius/small.txt", empty_lines = cache / "citius/lines.txt";
  testsupport::write_text(small, "one\ntwo");
  testsupport::write_text(empty_lines, std::string(std::size_t{1} << 20, '\n'));
  start();
  // The threads that serve the calls are made (with their stacks and heaps) before the bound.
  EXPECT_EQ(answer("plugin:fs|read_text_file_lines", {{"path", small.string()}}), Json({"one", "two"}));
  std::size_t vm_kib = 0;
  {
    std::istringstream status(testsupport::read_text("/proc/" + std::to_string(p->pid()) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) vm_kib = std::stoul(line.substr(7));
  }
  ASSERT_GT(vm_kib, 0u);
  struct rlimit bound{};
  bound.rlim_cur = bound.rlim_max = (vm_kib << 10) + (std::size_t{64} << 20);
  ASSERT_EQ(::prlimit(p->pid(), RLIMIT_AS, &bound, nullptr), 0);
  const Json lines = answer("plugin:fs|read_text_file_lines", {{"path", empty_lines.string()}});
  ASSERT_TRUE(lines.is_array()) << lines;
  EXPECT_EQ(lines.size(), std::size_t{1} << 20);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(answer("plugin:fs|read_text_file_lines", {{"path", small.string()}}), Json({"one", "two"}));
}
#endif

// The write options the commands support, each as the open flags would answer it
// (`createNew` as O_EXCL, `create: false` as a missing O_CREAT), with and without `append`;
// any other option is refused. A write refused leaves the file as it was.
TEST_F(FsBridge, WriteOptionsAreHonouredAndOthersRefused) {
  start();
  const std::string exists = "File exists (os error 17)", missing = "No such file or directory (os error 2)";
  struct Case {
    Json options;
    bool there;            // the file is there before, holding "old"
    std::string error;     // the cause, or empty
    const char* after;     // its content after, nullptr: no file
  } cases[] = {
      {Json::object(), true, "", "new"},
      {{{"createNew", true}}, true, exists, "old"},
      {{{"createNew", true}}, false, "", "new"},
      {{{"create", false}}, false, missing, nullptr},
      {{{"create", false}}, true, "", "new"},
      {{{"create", false}, {"createNew", true}}, false, "", "new"},  // createNew wins
      {{{"append", true}}, true, "", "oldnew"},
      {{{"append", true}, {"createNew", true}}, true, exists, "old"},
      {{{"append", true}, {"createNew", true}}, false, "", "new"},
      {{{"append", true}, {"create", false}}, false, missing, nullptr},
      {{{"append", true}, {"create", false}}, true, "", "oldnew"},
  };
  int n = 0;
  for (const char* cmd : {"write_text_file", "write_file"}) {
    const Json data = std::string_view(cmd) == "write_file" ? Json::array({'n', 'e', 'w'}) : Json("new");
    for (const auto& c : cases) {
      const fs::path file = dv / ("w" + std::to_string(++n) + ".txt");
      SCOPED_TRACE(std::string(cmd) + " " + c.options.dump() + (c.there ? " over a file" : " where none is"));
      if (c.there) testsupport::write_text(file, "old");
      Json body = {{"path", file.string()}, {"options", c.options}, {"data", data}};
      const Json a = answer(std::string("plugin:fs|") + cmd, body);
      EXPECT_EQ(a, c.error.empty() ? Json("<ok>") : Json("failed to write " + file.string() + ": " + c.error));
      if (c.after)
        EXPECT_EQ(testsupport::read_text(file), c.after);
      else
        EXPECT_FALSE(fs::exists(file));
    }
    const fs::path kept = dv / "kept.txt";
    testsupport::write_text(kept, "old");
    for (const char* option : {"mode", "truncate", "read", "baseDir"})
      EXPECT_EQ(answer(std::string("plugin:fs|") + cmd,
                       {{"path", kept.string()}, {"data", data}, {"options", {{"append", true}, {option, true}}}}),
                std::string("invalid args `options` for command `") + cmd + "`: the option `" + option +
                    "` is not supported (only `append`, `create` and `createNew` are)");
    EXPECT_EQ(testsupport::read_text(kept), "old");
  }
}

// The durable steps of a write, each failed once inside the program as a failing disk would
// fail it: the flush of the folder that holds a new name, and an append cut off part-way. A
// write whose flush failed is answered as failed; the roll-back of an append never cuts a line
// another process appended meanwhile. The normal case beside them.
TEST_F(FsBridge, AFailedFlushOrWriteIsAnsweredAndNoOtherLineIsCut) {
  const fs::path file = dv / "log.txt";
  const std::string no_room = "No space left on device (os error 28)", io = "Input/output error (os error 5)";
  struct Case {
    const char* what;
    std::map<std::string, std::string> fail;
    const char* cmd;
    Json options;
    bool there;         // "kept\n" is there before
    std::string error;  // the cause, or empty
    std::string after;  // the file's content once all is done
  } cases[] = {
      {"append", {}, "write_text_file", {{"append", true}}, true, "", "kept\nnew line\n"},
      {"append, cut off part-way", {{"FAIL_CALLS_WRITE_PATH", file.string()}}, "write_text_file", {{"append", true}}, true,
       no_room, "kept\n"},
      {"append, cut off part-way while another process appends",
       {{"FAIL_CALLS_WRITE_PATH", file.string()}, {"FAIL_CALLS_BEFORE_TRUNCATE", "other\n"}}, "write_text_file",
       {{"append", true}}, true, no_room, "kept\nother\n"},
      {"append to a new file", {}, "write_text_file", {{"append", true}}, false, "", "new line\n"},
      {"append to a new file, its folder's flush failing", {{"FAIL_CALLS_FSYNC_DIR", dv.string()}}, "write_text_file",
       {{"append", true}}, false, io, "new line\n"},
      {"replace", {}, "write_text_file", Json::object(), true, "", "new line\n"},
      {"replace, its folder's flush failing", {{"FAIL_CALLS_FSYNC_DIR", dv.string()}}, "write_text_file", Json::object(),
       true, io, "new line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(file, ec);
    if (c.there) testsupport::write_text(file, "kept\n");
    env = testsupport::isolated_env(root);
    env["LD_PRELOAD"] = QUORVANE_FAIL_CALLS_LIBRARY;
    // A sanitizer's runtime would be first; the library brings none of its own.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    for (const auto& [k, v] : c.fail) env[k] = v;
    start();
    EXPECT_EQ(answer(std::string("plugin:fs|") + c.cmd, {{"path", file.string()}, {"data", "new line\n"}, {"options", c.options}}),
              c.error.empty() ? Json("<ok>") : Json("failed to write " + file.string() + ": " + c.error));
    // Another process's line lands once it may.
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::read_text(file) == c.after; }))
        << testsupport::read_text(file);
  }
}

}  // namespace fs_bridge_test
