// The os, path, event and app services and the fs line reader through the real program:
// one table of calls and answers per service.
#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>

namespace small_services_bridge_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;
namespace fs = std::filesystem;

// Drives one real program process per test and compares its replies with expected JSON. The
// fixture starts the process in a temporary folder with a fixed environment, so answers that
// depend on home, locale, temp folder or working directory are predictable. Most tests hand rows
// to run_table, which passes each through answer and compares values and refusals alike. Calls
// whose reply is an id needed later go through answer directly, and their rows are built from that
// id. The long-path test instead sends raw messages, because it checks the order of replies and
// not just their content.
struct Row {
  std::string cmd;
  Json body;
  Json expected;  // the value; {"error": text} for a refusal
};

class SmallServices : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeProcess::Options o;
    o.env = testsupport::isolated_env(root.path());
    o.env["LC_ALL"] = "";
    // The Os test expects pt-PT from this: the codeset and the modifier are dropped and the
    // underscore becomes a hyphen.
    o.env["LC_MESSAGES"] = "pt_PT.UTF-8@euro";
    o.env["TMPDIR"] = "/var/tmp";
    // Relative paths given to plugin:path|resolve are taken from here, so "a" and "b/../c" must
    // come back as a/c under the root.
    o.cwd = root.path();
    p = std::make_unique<BridgeProcess>(o);
    // A fatal failure in SetUp keeps the test body from running, so no test calls into a process
    // that never became ready.
    ASSERT_TRUE(p->wait_ready());
  }
  // Folds both outcomes into one JSON value, so a table can mix them. A reply without "ok" counts
  // as a refusal.
  Json answer(const Row& r) {
    auto a = p->invoke(r.cmd, r.body);
    return a.value("ok", false) ? a["value"] : Json{{"error", a["error"]}};
  }
  void run_table(const std::vector<Row>& rows) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    for (const auto& r : rows) EXPECT_EQ(answer(r), r.expected) << r.cmd << " " << r.body;
  }
  std::string home() const { return (root.path() / "home").string(); }
  // Declared before p on purpose: members are destroyed in reverse order, so the process object
  // goes before the folder it runs in.
  testsupport::TempDir root;
  std::unique_ptr<BridgeProcess> p;
};
}  // namespace

TEST_F(SmallServices, Os) {
  // The expected machine and release come from the running kernel, which lets the table hold on
  // different hosts.
  utsname u{};
  ::uname(&u);
  const std::string machine = u.machine;
  run_table({
      // The kernel's name for x86_64 and aarch64 machines is the one answered.
      {"plugin:os|arch", {}, machine},
      {"plugin:os|exe_extension", {}, ""},
      {"plugin:os|family", {}, "unix"},
      {"plugin:os|locale", {}, "pt-PT"},
      {"plugin:os|os_type", {}, "linux"},
      {"plugin:os|platform", {}, "linux"},
      {"plugin:os|version", {}, std::string(u.release)},
      {"plugin:os|hostname", {}, {{"error", "Command plugin:os|hostname not allowed by ACL"}}},
  });
}

TEST_F(SmallServices, Path) {
  const std::string h = home();
  const std::string data = h + "/.local/share/tech.tessary.quorvane";
  // Joining keeps going through "..", so "processos" followed by "../atas" leaves only atas, while
  // in resolve an absolute part such as /x/y discards what came before it. A basename ext matches
  // with its dot implied ("pdf" turns ata.final.pdf into ata.final), and one that does not match
  // leaves the name whole.
  run_table({
      {"plugin:path|resolve_directory", {{"directory", "AppData"}}, data},
      {"plugin:path|resolve_directory", {{"directory", "appCache"}, {"path", "citius/../citius/a.pdf"}},
       h + "/.cache/tech.tessary.quorvane/citius/a.pdf"},
      {"plugin:path|resolve_directory", {{"directory", "download"}}, h + "/Downloads"},
      {"plugin:path|resolve_directory", {{"directory", "temp"}}, "/var/tmp"},
      {"plugin:path|resolve_directory", {{"directory", "appLog"}}, data + "/logs"},
      {"plugin:path|resolve_directory", {{"directory", "Attic"}}, {{"error", "unknown base directory Attic"}}},
      {"plugin:path|resolve_directory", {{"directory", "home"}, {"path", "/etc"}},
       {{"error", "path /etc is not relative to a base directory"}}},
      {"plugin:path|resolve_directory", Json::object(),
       {{"error", "invalid args `directory` for command `resolve_directory`: command resolve_directory missing required key directory"}}},
      {"plugin:path|resolve", {{"paths", {"a", "b/../c"}}}, (root.path() / "a/c").string()},
      {"plugin:path|resolve", {{"paths", {"a", "/x/y", "z"}}}, "/x/y/z"},
      {"plugin:path|join", {{"paths", {"/docs/", "processos", "../atas", "3.pdf"}}}, "/docs/atas/3.pdf"},
      {"plugin:path|join", {{"paths", "a"}}, {{"error", "invalid args `paths` for command `join`: invalid type, expected a sequence of strings"}}},
      {"plugin:path|normalize", {{"path", "/a//b/./c/../d/"}}, "/a/b/d"},
      {"plugin:path|normalize", {{"path", ""}}, "."},
      {"plugin:path|dirname", {{"path", "/docs/atas/3.pdf"}}, "/docs/atas"},
      {"plugin:path|dirname", {{"path", "3.pdf"}}, "."},
      {"plugin:path|dirname", {{"path", "/"}}, "/"},
      {"plugin:path|basename", {{"path", "/docs/atas/"}}, "atas"},
      {"plugin:path|basename", {{"path", "/docs/ata.final.pdf"}, {"ext", "pdf"}}, "ata.final"},
      {"plugin:path|basename", {{"path", "/docs/ata.pdf"}, {"ext", ".txt"}}, "ata.pdf"},
      {"plugin:path|extname", {{"path", "/docs/ata.final.pdf"}}, "pdf"},
      {"plugin:path|extname", {{"path", "/docs/LEIAME"}}, ""},
      {"plugin:path|is_absolute", {{"path", "/docs"}}, true},
      {"plugin:path|is_absolute", {{"path", "docs"}}, false},
  });
}

TEST_F(SmallServices, EventAndApp) {
  // Called outside the table because the program picks the id, which the unlisten rows must then
  // send back.
  const Json id = answer({"plugin:event|listen", {{"event", "citius-sync"}, {"handler", 12}}, {}});
  ASSERT_TRUE(id.is_number_unsigned()) << id;
  // Rows run in order, and the second unlisten repeats the first to show that removing a listener
  // already gone is no error. The emit rows leave the events that the checks after the table read.
  run_table({
      {"plugin:event|unlisten", {{"event", "citius-sync"}, {"eventId", id}}, nullptr},
      {"plugin:event|unlisten", {{"event", "citius-sync"}, {"eventId", id}}, nullptr},
      {"plugin:event|listen", {{"event", "no spaces"}},
       {{"error", "invalid args `event` for command `listen`: event names hold only letters, digits, '-', '/', ':' and '_'"}}},
      {"plugin:event|emit", {{"event", "page:saved"}, {"payload", {{"n", 1}}}}, nullptr},
      {"plugin:event|emit_to", {{"target", "main"}, {"event", "page:to-main"}, {"payload", 2}}, nullptr},
      {"plugin:event|emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "page:to-main"}, {"payload", 3}}, nullptr},
      {"plugin:event|emit_to", {{"target", "other"}, {"event", "page:nowhere"}}, nullptr},
      {"plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "page:any"}}, nullptr},
      {"plugin:event|emit_to", {{"event", "x"}},
       {{"error", "invalid args `target` for command `emit_to`: command emit_to missing required key target"}}},
      {"plugin:app|register_listener", {{"event", "back"}, {"handler", 3}}, nullptr},
      {"plugin:app|remove_listener", {{"event", "back"}, {"id", 3}}, nullptr},
      {"plugin:app|register_listener", Json::object(),
       {{"error", "invalid args `event` for command `register_listener`: command register_listener missing required key event"}}},
  });
  EXPECT_EQ(p->events("page:saved"), (std::vector<Json>{Json{{"n", 1}}}));
  // Both forms of target, a plain label and an object with kind and label, reach the window, in
  // the order sent.
  EXPECT_EQ(p->events("page:to-main"), (std::vector<Json>{2, 3}));
  EXPECT_TRUE(p->events("page:nowhere").empty()) << "no window of that label";
  EXPECT_EQ(p->events("page:any").size(), 1u);
  // Stays false if no page:to-main line is found, so a missing line fails the check too.
  bool targeted = false;
  for (const auto& l : p->lines())
    if (l.value("event", "") == "page:to-main") targeted = l.value("target", "") == "main";
  EXPECT_TRUE(targeted) << "the event line names the window it is for";
}

TEST_F(SmallServices, FsLinesInBatches) {
  const fs::path data = root.path() / "home/.local/share/tech.tessary.quorvane";
  std::string text;
  // Even lines end in \n and odd ones in \r\n, so reading "linha 1" back without a trailing \r
  // shows that both endings are stripped.
  for (int i = 0; i < 2500; ++i) text += "linha " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  // No newline at the end: this tail must still count as a line, giving 2500 + 1 = 2501.
  text += "sem fim";
  testsupport::write_text(data / "log.txt", text);
  const std::string path = (data / "log.txt").string();
  const Json rid = answer({"plugin:fs|read_text_file_lines", {{"path", path}, {"options", {{"stream", true}}}}, {}});
  ASSERT_TRUE(rid.is_number_unsigned()) << rid;
  std::vector<std::string> got;
  Json last;
  // At most 1000 lines a batch means 2501 lines need at least three calls; the cap of ten ends the
  // loop if done never comes.
  for (int batch = 0; batch < 10; ++batch) {
    last = answer({"plugin:fs|read_text_file_lines_next", {{"rid", rid}}, {}});
    ASSERT_TRUE(last.contains("lines")) << last;
    EXPECT_LE(last["lines"].size(), 1000u);
    for (auto& l : last["lines"]) got.push_back(l);
    // Tested after the lines are collected, since the batch that reports done may carry lines as
    // well.
    if (last["done"] == true) break;
  }
  EXPECT_EQ(last["done"], true);
  ASSERT_EQ(got.size(), 2501u);
  EXPECT_EQ(got[1], "linha 1");
  EXPECT_EQ(got.back(), "sem fim");
  // The first row reuses the finished reader's rid: once done has been reported, the id is no
  // longer valid.
  run_table({
      {"plugin:fs|read_text_file_lines_next", {{"rid", rid}}, {{"error", "resource id " + rid.dump() + " is invalid"}}},
      {"plugin:fs|read_text_file_lines", {{"path", "/etc/passwd"}, {"options", {{"stream", true}}}},
       {{"error", "forbidden path: /etc/passwd"}}},
      {"plugin:fs|read_text_file_lines", {{"path", path}, {"options", {{"stream", "yes"}}}},
       {{"error", "invalid args `options` for command `read_text_file_lines`: invalid type for stream, expected a boolean"}}},
  });
}

// Path arithmetic on a text of the caller's length runs off the event loop: a call the
// loop answers is answered while a 10 MB path is still being normalised.
TEST_F(SmallServices, ALongPathDoesNotHoldTheEventLoop) {
  // Each 9-byte piece "a/./b/../" normalises to "a/", so the whole text needs work from start to
  // end.
  std::string path;
  while (path.size() < (std::size_t{10} << 20)) path += "a/./b/../";
  const int normalize = 1'000'000, title = 1'000'001;  // far from the ids the harness gives
  // send does not wait for a reply as invoke does, so both calls are pending together, the slow
  // one first.
  p->send(Json{{"type", "invoke"}, {"id", normalize}, {"cmd", "plugin:path|normalize"}, {"body", {{"path", path}}}});
  p->send(Json{{"type", "invoke"}, {"id", title}, {"cmd", "plugin:window|title"}, {"body", Json::object()}});
  // The defaults let lines without a type or id pass by unmatched.
  auto replied = [&](int id) {
    return p->wait_for([id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; },
                       std::chrono::seconds(600));
  };
  ASSERT_TRUE(replied(title));
  auto normalized = replied(normalize);
  ASSERT_TRUE(normalized);
  EXPECT_EQ((*normalized)["value"].get<std::string>().substr(0, 4), "a/a/") << "normalised";
  // The waits above run in a fixed order and prove nothing about timing, so the order is taken
  // from the recorded output lines.
  std::vector<int> order;
  for (const auto& line : p->lines())
    if (line.value("type", "") == "reply" && (line["id"] == normalize || line["id"] == title)) order.push_back(line["id"]);
  EXPECT_EQ(order, (std::vector<int>{title, normalize})) << "the loop answered while the path was normalised";
}

}  // namespace small_services_bridge_test
