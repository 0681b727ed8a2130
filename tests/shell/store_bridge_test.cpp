// The key-value store service through the real program: files in the application data
// folder, kept across runs, never outside that folder, and a damaged file never replaced.
#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;
namespace fs = std::filesystem;

// One running program on a given root folder. The files live under that root and not in the
// object, so a second Program on the same root reads what an earlier one saved.
struct Program {
  std::unique_ptr<BridgeProcess> p;
  explicit Program(const fs::path& root) {
    BridgeProcess::Options o;
    o.env = testsupport::isolated_env(root);
    p = std::make_unique<BridgeProcess>(o);
    // EXPECT and not ASSERT: a fatal assertion returns from the function it stands in, which a
    // constructor does not allow.
    EXPECT_TRUE(p->wait_ready());
  }
  // Folds the reply into one JSON value, so a test compares a result or a refusal with a single
  // EXPECT_EQ: the bare value on success, {"error": text} otherwise. A reply with no "ok" counts
  // as a failure.
  Json call(const std::string& cmd, Json body) {
    auto r = p->invoke("plugin:store|" + cmd, body);
    return r.value("ok", false) ? r["value"] : Json{{"error", r["error"]}};
  }
};

fs::path data_dir(const testsupport::TempDir& root) { return root.path() / "home/.local/share/tech.tessary.quorvane"; }
}  // namespace

TEST(StoreBridge, CommandsOnOneStore) {
  testsupport::TempDir root;
  Program prog(root.path());
  const Json rid = prog.call("load", {{"path", "settings.json"}, {"options", {{"defaults", {{"tema", "claro"}}}}}});
  // A refused load would give an object here, and every later step needs the id, so the test stops
  // at once.
  ASSERT_TRUE(rid.is_number_unsigned()) << rid;
  // The arguments are taken by value, so adding the id leaves the table's own entry as it was.
  // Steps written with {} hold a JSON null, which turns into an object when "rid" is assigned.
  auto on = [&](const std::string& cmd, Json extra = Json::object()) {
    extra["rid"] = rid;
    return prog.call(cmd, extra);
  };
  struct Step {
    std::string cmd;
    Json args;
    Json expected;
  };
  // The steps share one store and their order matters. From the default tema=claro, setting pasta
  // makes the length 2; the first delete of pasta gives true and the second false; tema becomes
  // escuro, reset brings back claro, and clear leaves 0 entries. A null is the answer both of a
  // command with no result and of a get on an absent key, which is why has is checked too.
  const Step steps[] = {
      {"get", {{"key", "tema"}}, "claro"},
      {"set", {{"key", "pasta"}, {"value", {{"id", 12}, {"nome", "Proc. 3/24"}}}}, nullptr},
      {"get", {{"key", "pasta"}}, {{"id", 12}, {"nome", "Proc. 3/24"}}},
      {"get", {{"key", "nada"}}, nullptr},
      {"has", {{"key", "pasta"}}, true},
      {"has", {{"key", "nada"}}, false},
      // In the order the keys came in.
      {"keys", {}, Json::array({"tema", "pasta"})},
      {"length", {}, 2},
      {"entries", {}, Json::array({Json::array({"tema", "claro"}), Json::array({"pasta", {{"id", 12}, {"nome", "Proc. 3/24"}}})})},
      {"delete", {{"key", "pasta"}}, true},
      {"delete", {{"key", "pasta"}}, false},
      {"set", {{"key", "tema"}, {"value", "escuro"}}, nullptr},
      {"values", {}, Json::array({"escuro"})},
      {"reset", {}, nullptr},
      {"get", {{"key", "tema"}}, "claro"},
      {"clear", {}, nullptr},
      {"length", {}, 0},
  };
  for (const auto& s : steps) EXPECT_EQ(on(s.cmd, s.args), s.expected) << s.cmd << " " << s.args;
  // Loading the same path again gives the same store; get_store finds it, or nothing.
  EXPECT_EQ(prog.call("load", {{"path", "settings.json"}}), rid);
  EXPECT_EQ(prog.call("get_store", {{"path", "settings.json"}}), rid);
  EXPECT_EQ(prog.call("get_store", {{"path", "other.json"}}), nullptr);
  // Each change went to the file at once (the default) and was announced.
  EXPECT_EQ(testsupport::read_text(data_dir(root) / "settings.json"), "{}\n");
  auto changes = prog.p->events("store://change");
  ASSERT_FALSE(changes.empty());
  // The first event is the set of pasta, so filling in the default tema at load announced no
  // change. The extra parentheses keep the commas inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(changes.front(), (Json{{"path", "settings.json"}, {"resourceId", rid}, {"key", "pasta"},
                                   {"value", {{"id", 12}, {"nome", "Proc. 3/24"}}}, {"exists", true}}));

  struct Refusal {
    std::string cmd;
    Json args;
    std::string error;
  };
  // Apart from 999, the ids are valid, so in those rows it is the other argument that gets
  // refused.
  const Refusal refusals[] = {
      {"get", {{"rid", 999}, {"key", "x"}}, "resource id 999 is invalid"},
      {"get", {{"rid", rid}}, "invalid args `key` for command `get`: command get missing required key key"},
      {"set", {{"rid", rid}, {"key", "x"}}, "invalid args `value` for command `set`: command set missing required key value"},
      {"set", {{"rid", rid}, {"key", 5}, {"value", 1}}, "invalid args `key` for command `set`: invalid type, expected a string"},
      {"load", {{"path", "x.json"}, {"options", {{"defaults", 3}}}},
       "invalid args `options` for command `load`: invalid type for defaults, expected a map"},
  };
  for (const auto& r : refusals) EXPECT_EQ(prog.call(r.cmd, r.args), (Json{{"error", r.error}})) << r.cmd;
}

TEST(StoreBridge, SurvivesARestartAndSavesOnlyWhenAsked) {
  testsupport::TempDir root;
  {
    Program prog(root.path());
    // Nothing in the test creates the prefs folder; the program has to make it when it writes the
    // file.
    const Json a = prog.call("load", {{"path", "prefs/ui.json"}});
    ASSERT_TRUE(a.is_number_unsigned()) << a;
    EXPECT_EQ(prog.call("set", {{"rid", a}, {"key", "idioma"}, {"value", "pt-PT"}}), nullptr);
    // Without autoSave nothing is written until save.
    const Json b = prog.call("load", {{"path", "draft.json"}, {"options", {{"autoSave", false}}}});
    EXPECT_EQ(prog.call("set", {{"rid", b}, {"key", "n"}, {"value", 1}}), nullptr);
    EXPECT_FALSE(fs::exists(data_dir(root) / "draft.json"));
    EXPECT_EQ(prog.call("set", {{"rid", b}, {"key", "m"}, {"value", 2}}), nullptr);
    EXPECT_EQ(prog.call("save", {{"rid", b}}), nullptr);
    // Set after the save and never saved: neither the change itself nor the orderly exit below may
    // write it.
    EXPECT_EQ(prog.call("set", {{"rid", b}, {"key", "lost"}, {"value", 3}}), nullptr);
    // Closing its input ends the program. Waiting for the exit makes sure the first run is over
    // before the second opens the same files.
    prog.p->close_stdin();
    EXPECT_EQ(prog.p->wait_exit(), 0);
  }
  Program again(root.path());
  const Json a = again.call("load", {{"path", "prefs/ui.json"}});
  EXPECT_EQ(again.call("get", {{"rid", a}, {"key", "idioma"}}), "pt-PT");
  const Json b = again.call("load", {{"path", "draft.json"}});
  // n and m were both written by the one save, in the order they were set; "lost" is absent.
  EXPECT_EQ(again.call("entries", {{"rid", b}}), Json::array({Json::array({"n", 1}), Json::array({"m", 2})}));
}

TEST(StoreBridge, PathsOutsideTheDataFolderAreRefused) {
  testsupport::TempDir root;
  fs::create_directories(data_dir(root));
  fs::create_directories(root.path() / "elsewhere");
  // A link inside the data folder that leads out of it: link/x.json looks harmless as text, so
  // only resolving the link shows that it leaves.
  fs::create_symlink(root.path() / "elsewhere", data_dir(root) / "link");
  Program prog(root.path());
  // Three kinds of path: those that climb out or are absolute elsewhere (a/../../escape.json comes
  // down to ../escape.json), the one through the link, and those that name the data folder itself
  // and no file in it ("", "." and its full path).
  for (const std::string& path :
       {std::string("../escape.json"), std::string("a/../../escape.json"), std::string("/etc/quorvane.json"),
        (root.path() / "home/x.json").string(), std::string("link/x.json"), std::string(""), std::string("."),
        data_dir(root).string()}) {
    // The message repeats the path as it was sent, not its resolved form.
    EXPECT_EQ(prog.call("load", {{"path", path}}),
              (Json{{"error", "store path " + path + " leaves the application data folder"}}))
        << path;
  }
  EXPECT_TRUE(fs::is_empty(root.path() / "elsewhere"));
  // An absolute path inside the folder names the same store as its relative form.
  const Json rid = prog.call("load", {{"path", "inside.json"}});
  EXPECT_EQ(prog.call("load", {{"path", (data_dir(root) / "inside.json").string()}}), rid);
}

TEST(StoreBridge, ADamagedFileIsReportedAndKept) {
  testsupport::TempDir root;
  const fs::path dir = data_dir(root);
  testsupport::write_text(dir / "broken.json", "{\"a\": 1,");
  testsupport::write_text(dir / "list.json", "[1, 2]");
  // Valid to many parsers, which keep one of the two values; loading it that way would drop the
  // other at the next save.
  testsupport::write_text(dir / "twice.json", "{\"a\": 1, \"a\": 2}");
  Program prog(root.path());
  struct Case {
    const char* path;
    const char* cause;
  };
  // For broken.json only the fixed start of the message is compared, since the parser's own words
  // follow it.
  for (const Case c : {Case{"broken.json", "damaged store file: "}, Case{"list.json", "damaged store file: not a JSON object"},
                       Case{"twice.json", "damaged store file: duplicate key"}}) {
    auto r = prog.call("load", {{"path", c.path}});
    ASSERT_TRUE(r.contains("error")) << c.path;
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(std::string("failed to load store ") + c.path + ": " + c.cause))
        << r;
  }
  EXPECT_EQ(testsupport::read_text(dir / "broken.json"), "{\"a\": 1,");

  // Damaged on disk after it was loaded: a change is refused and not kept, the file stays.
  const Json rid = prog.call("load", {{"path", "good.json"}});
  // Saved at once by default, so good.json exists on disk with v1 before it is overwritten from
  // outside.
  EXPECT_EQ(prog.call("set", {{"rid", rid}, {"key", "k"}, {"value", "v1"}}), nullptr);
  testsupport::write_text(dir / "good.json", "not json");
  // The refusal shows that a save looks at the file on disk first and does not simply write over
  // it. The value in memory goes back to v1, so the page never sees a change that was not stored.
  auto refused = prog.call("set", {{"rid", rid}, {"key", "k"}, {"value", "v2"}});
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("failed to save store good.json: damaged store file: "));
  EXPECT_TRUE(refused["error"].get<std::string>().ends_with("; the file is left as it is"));
  EXPECT_EQ(prog.call("get", {{"rid", rid}, {"key", "k"}}), "v1");
  EXPECT_EQ(testsupport::read_text(dir / "good.json"), "not json");
  // A reload that fails must not empty the store: the values already in memory stay.
  auto reload = prog.call("reload", {{"rid", rid}});
  EXPECT_TRUE(reload.contains("error")) << reload;
  EXPECT_EQ(prog.call("get", {{"rid", rid}, {"key", "k"}}), "v1");
}
