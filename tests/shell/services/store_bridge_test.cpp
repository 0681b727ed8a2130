// The key-value store service through the real program: files in the application data
// folder, kept across runs, never outside that folder, and a damaged file never replaced.
#include "support/bridge_process.hpp"
#include "support/swapper.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

namespace store_bridge_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;
namespace fs = std::filesystem;

struct Program {
  std::unique_ptr<BridgeProcess> p;
  explicit Program(const fs::path& root) {
    BridgeProcess::Options o;
    o.env = testsupport::isolated_env(root);
    p = std::make_unique<BridgeProcess>(o);
    EXPECT_TRUE(p->wait_ready());
  }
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
  ASSERT_TRUE(rid.is_number_unsigned()) << rid;
  auto on = [&](const std::string& cmd, Json extra = Json::object()) {
    extra["rid"] = rid;
    return prog.call(cmd, extra);
  };
  struct Step {
    std::string cmd;
    Json args;
    Json expected;
  };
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
  EXPECT_EQ(changes.front(), (Json{{"path", "settings.json"}, {"resourceId", rid}, {"key", "pasta"},
                                   {"value", {{"id", 12}, {"nome", "Proc. 3/24"}}}, {"exists", true}}));

  struct Refusal {
    std::string cmd;
    Json args;
    std::string error;
  };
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
    const Json a = prog.call("load", {{"path", "prefs/ui.json"}});
    ASSERT_TRUE(a.is_number_unsigned()) << a;
    EXPECT_EQ(prog.call("set", {{"rid", a}, {"key", "idioma"}, {"value", "pt-PT"}}), nullptr);
    // Without autoSave nothing is written until save.
    const Json b = prog.call("load", {{"path", "draft.json"}, {"options", {{"autoSave", false}}}});
    EXPECT_EQ(prog.call("set", {{"rid", b}, {"key", "n"}, {"value", 1}}), nullptr);
    EXPECT_FALSE(fs::exists(data_dir(root) / "draft.json"));
    EXPECT_EQ(prog.call("set", {{"rid", b}, {"key", "m"}, {"value", 2}}), nullptr);
    EXPECT_EQ(prog.call("save", {{"rid", b}}), nullptr);
    EXPECT_EQ(prog.call("set", {{"rid", b}, {"key", "lost"}, {"value", 3}}), nullptr);
    prog.p->close_stdin();
    EXPECT_EQ(prog.p->wait_exit(), 0);
  }
  Program again(root.path());
  const Json a = again.call("load", {{"path", "prefs/ui.json"}});
  EXPECT_EQ(again.call("get", {{"rid", a}, {"key", "idioma"}}), "pt-PT");
  const Json b = again.call("load", {{"path", "draft.json"}});
  EXPECT_EQ(again.call("entries", {{"rid", b}}), Json::array({Json::array({"n", 1}), Json::array({"m", 2})}));
}

TEST(StoreBridge, PathsOutsideTheDataFolderAreRefused) {
  testsupport::TempDir root;
  fs::create_directories(data_dir(root));
  fs::create_directories(root.path() / "elsewhere");
  fs::create_symlink(root.path() / "elsewhere", data_dir(root) / "link");
  Program prog(root.path());
  for (const std::string& path :
       {std::string("../escape.json"), std::string("a/../../escape.json"), std::string("/etc/quorvane.json"),
        (root.path() / "home/x.json").string(), std::string("link/x.json"), std::string(""), std::string("."),
        data_dir(root).string()}) {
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
  testsupport::write_text(dir / "twice.json", "{\"a\": 1, \"a\": 2}");
  testsupport::write_text(dir / "bom.json", "\xEF\xBB\xBF{\"a\": 1}");
  testsupport::write_text(dir / "nul.json", std::string("{\"a\": 1}\n\0\0", 12));
  Program prog(root.path());
  struct Case {
    const char* path;
    const char* cause;
  };
  for (const Case c : {Case{"broken.json", "damaged store file: "}, Case{"list.json", "damaged store file: not a JSON object"},
                       Case{"twice.json", "damaged store file: duplicate key"},
                       Case{"bom.json", "damaged store file: begins with a byte-order mark"},
                       Case{"nul.json", "damaged store file: holds a NUL byte"}}) {
    auto r = prog.call("load", {{"path", c.path}});
    ASSERT_TRUE(r.contains("error")) << c.path;
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(std::string("failed to load store ") + c.path + ": " + c.cause))
        << r;
  }
  EXPECT_EQ(testsupport::read_text(dir / "broken.json"), "{\"a\": 1,");

  // Damaged on disk after it was loaded: a change is refused and not kept, the file stays.
  const Json rid = prog.call("load", {{"path", "good.json"}});
  EXPECT_EQ(prog.call("set", {{"rid", rid}, {"key", "k"}, {"value", "v1"}}), nullptr);
  testsupport::write_text(dir / "good.json", "not json");
  auto refused = prog.call("set", {{"rid", rid}, {"key", "k"}, {"value", "v2"}});
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("failed to save store good.json: damaged store file: "));
  EXPECT_TRUE(refused["error"].get<std::string>().ends_with("; the file is left as it is"));
  EXPECT_EQ(prog.call("get", {{"rid", rid}, {"key", "k"}}), "v1");
  EXPECT_EQ(testsupport::read_text(dir / "good.json"), "not json");
  auto reload = prog.call("reload", {{"rid", rid}});
  EXPECT_TRUE(reload.contains("error")) << reload;
  EXPECT_EQ(prog.call("get", {{"rid", rid}, {"key", "k"}}), "v1");
}

// The writer takes only what its own reader takes back: a value past the bounds is refused
// when it is set, and what the store held before stays, on disk and after a restart.
TEST(StoreBridge, AValueBeyondTheBoundsIsRefusedAndNothingIsLost) {
  testsupport::TempDir root;
  auto nested = [](int levels) {
    Json v = "leaf";
    for (int i = 0; i < levels; ++i) v = Json::array({v});
    return v;
  };
  const std::string bounds = " (a store holds at most 64 levels, 1048576 values and 8388608 bytes of file)";
  struct Case {
    const char* what;
    Json value;
    std::string cause;
  };
  const Case cases[] = {
      {"a 9 MiB string", std::string(std::size_t{9} << 20, 'x'), "longer than 8388608 bytes"},
      {"nested 100 levels", nested(100), "nesting deeper than 64 levels"},
      {"nested one level past the bound", nested(64), "nesting deeper than 64 levels"},
      {"1.1 M numbers", Json(std::vector<int>(1'100'000, 7)), "more than 1048576 values"},
  };
  {
    Program prog(root.path());
    const Json rid = prog.call("load", {{"path", "s.json"}});
    ASSERT_TRUE(rid.is_number_unsigned()) << rid;
    ASSERT_EQ(prog.call("set", {{"rid", rid}, {"key", "kept"}, {"value", "v"}}), nullptr);
    const std::string file = testsupport::read_text(data_dir(root) / "s.json");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(prog.call("set", {{"rid", rid}, {"key", "big"}, {"value", c.value}}),
                (Json{{"error", "store s.json cannot hold the value of `big`: " + c.cause + bounds}}));
      EXPECT_EQ(prog.call("keys", {{"rid", rid}}), Json::array({"kept"}));
      EXPECT_EQ(testsupport::read_text(data_dir(root) / "s.json"), file);
    }
    // Up to the bound a value is taken, and the store goes on changing and reloading.
    EXPECT_EQ(prog.call("set", {{"rid", rid}, {"key", "deep"}, {"value", nested(63)}}), nullptr);
    EXPECT_EQ(prog.call("set", {{"rid", rid}, {"key", "later"}, {"value", 1}}), nullptr);
    EXPECT_EQ(prog.call("reload", {{"rid", rid}}), nullptr);
    // Defaults past the bounds: no store is made for them.
    EXPECT_EQ(prog.call("load", {{"path", "d.json"}, {"options", {{"defaults", {{"deep", nested(70)}}}}}}),
              (Json{{"error", "failed to load store d.json: with its defaults nesting deeper than 64 levels" + bounds}}));
    EXPECT_EQ(prog.call("get_store", {{"path", "d.json"}}), nullptr);
  }
  Program again(root.path());
  const Json rid = again.call("load", {{"path", "s.json"}});
  ASSERT_TRUE(rid.is_number_unsigned()) << rid;
  EXPECT_EQ(again.call("keys", {{"rid", rid}}), Json::array({"kept", "deep", "later"}));
  EXPECT_EQ(again.call("get", {{"rid", rid}, {"key", "deep"}}), nested(63));
}

// A FIFO where a store file should be is refused at once, and holds up nothing else.
TEST(StoreBridge, AFifoIsRefusedWithoutWaiting) {
  testsupport::TempDir root;
  fs::create_directories(data_dir(root));
  ASSERT_EQ(::mkfifo((data_dir(root) / "fifo.json").c_str(), 0600), 0);
  Program prog(root.path());
  constexpr int kLoads = 8;
  constexpr int kFirstId = 100000;  // far from the ids the harness gives
  for (int i = 0; i < kLoads; ++i)
    prog.p->send(Json{{"type", "invoke"}, {"id", kFirstId + i}, {"cmd", "plugin:store|load"},
                      {"body", {{"path", "fifo.json"}}}});
  EXPECT_EQ(prog.call("get_store", {{"path", "other.json"}}), nullptr);
  EXPECT_TRUE(prog.call("load", {{"path", "other.json"}}).is_number_unsigned());
  for (int i = 0; i < kLoads; ++i) {
    const int id = kFirstId + i;
    auto r = prog.p->wait_for([&](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; });
    ASSERT_TRUE(r) << id;
    EXPECT_EQ((*r)["error"], "failed to load store fifo.json: not a regular file") << *r;
  }
}

// A store acts on the file its path named when it was checked: a folder on the way
// replaced by a link to a folder outside, after the load or while it runs, is not followed.
TEST(StoreBridge, AFolderReplacedByALinkOutsideIsNotFollowed) {
  testsupport::TempDir root;
  const fs::path dir = data_dir(root), outside = root.path() / "outside";
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    testsupport::write_text(dir / "sub" / ("s" + std::to_string(i) + ".json"), "{\"k\": \"inside\"}");
    testsupport::write_text(outside / ("s" + std::to_string(i) + ".json"), "{\"k\": \"outside\"}");
  }
  fs::create_symlink(outside, dir / "link");
  Program prog(root.path());
  const Json rid = prog.call("load", {{"path", "sub/s0.json"}});
  ASSERT_TRUE(rid.is_number_unsigned()) << rid;

  // Replaced after the load: the store's file is no longer reached, so nothing is read
  // from or written to the folder the link leads to.
  fs::rename(dir / "sub", dir / "sub.real");
  fs::rename(dir / "link", dir / "sub");
  auto reload = prog.call("reload", {{"rid", rid}});
  EXPECT_EQ(reload, (Json{{"error", "failed to reload store sub/s0.json: store path sub/s0.json leaves the application data folder"}}));
  EXPECT_EQ(prog.call("get", {{"rid", rid}, {"key", "k"}}), "inside");
  auto set = prog.call("set", {{"rid", rid}, {"key", "k"}, {"value", "written"}});
  EXPECT_EQ(set, (Json{{"error", "failed to save store sub/s0.json: store path sub/s0.json leaves the application data folder"}}));
  EXPECT_EQ(testsupport::read_text(outside / "s0.json"), "{\"k\": \"outside\"}");
  EXPECT_EQ(prog.call("get", {{"rid", rid}, {"key", "k"}}), "inside") << "what was not saved is not kept";
  // Put back, the store reads and writes its own file again.
  fs::rename(dir / "sub", dir / "link");
  fs::rename(dir / "sub.real", dir / "sub");
  EXPECT_EQ(prog.call("set", {{"rid", rid}, {"key", "k"}, {"value", "written"}}), nullptr);
  EXPECT_NE(testsupport::read_text(dir / "sub/s0.json").find("written"), std::string::npos);

  // Swapped while loads run: each load reads the file of the folder it checked.
  std::size_t loaded = 0;
  {
    testsupport::Swapper swap(dir / "sub", dir / "link");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 1; i < kFiles && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string path = "sub/s" + std::to_string(i) + ".json";
      const Json r = prog.call("load", {{"path", path}});
      if (!r.is_number_unsigned()) continue;  // refused: the link was there when it was checked
      ++loaded;
      ASSERT_EQ(prog.call("get", {{"rid", r}, {"key", "k"}}), "inside") << path << " was read through the link";
    }
  }
  EXPECT_GT(loaded, 0u);
}

// A store's writes queue on that store, one at a time in the order sent: many sets on a large
// store (each rewrites and flushes the whole file) hold neither the walks of paths nor the
// store's own reads, which answer from what is set.
TEST(StoreBridge, WritesQueueOnTheirStoreAndHoldNoOtherCall) {
  testsupport::TempDir root;
  Program prog(root.path());
  testsupport::write_text(data_dir(root) / "plain.txt", "plain");
  const Json rid = prog.call("load", {{"path", "big.json"}});
  ASSERT_TRUE(rid.is_number_unsigned()) << rid;
  ASSERT_EQ(prog.call("set", {{"rid", rid}, {"key", "big"}, {"value", std::string(std::size_t{3} << 20, 'x')}}), nullptr);
  ASSERT_EQ(prog.call("set", {{"rid", rid}, {"key", "tema"}, {"value", "claro"}}), nullptr);

  constexpr int kSets = 40, kFirst = 10'000, kExists = 20'000, kGet = 20'001;
  for (int i = 0; i < kSets; ++i)
    prog.p->send(Json{{"type", "invoke"}, {"id", kFirst + i}, {"cmd", "plugin:store|set"},
                      {"body", {{"rid", rid}, {"key", "n"}, {"value", i}}}});
  prog.p->send(Json{{"type", "invoke"}, {"id", kExists}, {"cmd", "plugin:fs|exists"},
                    {"body", {{"path", (data_dir(root) / "plain.txt").string()}}}});
  prog.p->send(Json{{"type", "invoke"}, {"id", kGet}, {"cmd", "plugin:store|get"}, {"body", {{"rid", rid}, {"key", "tema"}}}});
  // The sets answered before each of the others.
  std::map<int, int> sets_before;
  int sets_done = 0;
  while (sets_done < kSets || sets_before.size() < 2) {
    auto r = prog.p->wait_for([](const Json& j) { return j.value("type", "") == "reply" && j.value("id", 0) >= kFirst; });
    ASSERT_TRUE(r) << sets_done << " sets answered";
    const int id = (*r)["id"];
    EXPECT_EQ((*r)["ok"], true) << *r;
    if (id == kGet) {
      EXPECT_EQ((*r)["value"], "claro");
    }
    if (id < kFirst + kSets) {
      EXPECT_EQ(id, kFirst + sets_done++) << "the sets were answered out of order";
    } else {
      sets_before[id] = sets_done;
    }
  }
  EXPECT_LT(sets_before[kExists], 10) << "the walk of a path waited behind the store's writes";
  EXPECT_LT(sets_before[kGet], 10) << "a read of the store waited behind its writes";
  EXPECT_EQ(prog.call("get", {{"rid", rid}, {"key", "n"}}), kSets - 1);
}

}  // namespace store_bridge_test
