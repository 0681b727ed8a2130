// The access check in the real program, driven through its JSON-lines bridge: command
// key x calling page x window.
#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace acl_bridge_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;

const std::string kLocal = "quorvane-local://localhost/";
const std::string kHosted = "https://app.quorvane.pt/processos/12?aba=documentos";
const std::string kDev = "http://127.0.0.1:3001/caixa";
const std::string kForeign = "https://evil.example/quorvane";

std::string refusal(const std::string& key) { return "Command " + key + " not allowed by ACL"; }
}  // namespace

TEST(AclBridge, CommandKeyByPageByWindow) {
  testsupport::TempDir root;
  BridgeProcess::Options options;
  options.env = testsupport::isolated_env(root.path());
  // An admitted updater check goes nowhere but a closed loopback port.
  options.env["QUORVANE_TEST_UPDATER_ENDPOINT"] = "https://127.0.0.1:1/releases/latest.json";
  // As a development build: the development origin is granted too.
  options.env["QUORVANE_TEST_DEVELOPMENT_ORIGIN"] = "1";
  BridgeProcess p(options);
  ASSERT_TRUE(p.wait_ready());
  int next_id = 5000;
  // An admitted save dialog shows a prompt: the user cancels it.
  auto call = [&](const std::string& key, const Json& extra) {
    if (key != "plugin:dialog|save") return p.invoke(key, Json::object(), std::chrono::seconds(30), extra);
    const int id = next_id++;
    Json line = {{"type", "invoke"}, {"id", id}, {"cmd", key}, {"body", Json::object()}};
    for (auto& [k, v] : extra.items()) line[k] = v;
    p.send(line);
    auto reply = p.wait_for(
        [id](const Json& j) {
          return (j.value("type", "") == "reply" && j.value("id", -1) == id) || j.value("type", "") == "prompt";
        },
        std::chrono::seconds(30));
    if (reply && (*reply)["type"] == "prompt") {
      p.send(Json{{"type", "answer"}, {"prompt", (*reply)["prompt"]}, {"value", nullptr}});
      reply = p.wait_for([id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; },
                         std::chrono::seconds(30));
    }
    return reply ? *reply : Json{{"type", "reply"}, {"ok", false}, {"error", "<no reply: time-out>"}};
  };

  // Admitted calls: the answer is the command's own (a value, or an error that is not the
  // refusal); refused calls: exactly the refusal.
  const std::vector<std::string> admitted_keys = {"plugin:app|version", "plugin:window|title", "plugin:dialog|save",
                                                  "plugin:updater|check", "desktop_sync_enabled",
                                                  "plugin:fs|scope-app-index"};
  const std::vector<std::string> refused_keys = {"email_connect_graph",      "email_connect_imap",
                                                 "plugin:window|set_title",  "plugin:dialog|open",
                                                 "plugin:os|hostname",       "plugin:fs|stat",
                                                 "plugin:deep-link|register"};
  struct Page {
    std::string url;
    bool granted;
  };
  const Page pages[] = {{kLocal, true}, {kHosted, true}, {kDev, true}, {kForeign, false}};
  for (const std::string window : {"main", "other"}) {
    for (const auto& page : pages) {
      const Json extra = {{"url", page.url}, {"window", window}};
      for (const auto& key : admitted_keys) {
        auto r = call(key, extra);
        ASSERT_EQ(r["type"], "reply") << key;
        if (page.granted && window == "main") {
          EXPECT_TRUE(r["ok"] == true || r["error"] != refusal(key)) << key << " from " << page.url;
        } else {
          EXPECT_EQ(r["error"], refusal(key)) << key << " from " << page.url << " in " << window;
        }
      }
      for (const auto& key : refused_keys) {
        auto r = p.invoke(key, Json::object(), std::chrono::seconds(30), extra);
        EXPECT_EQ(r["error"], refusal(key)) << key << " from " << page.url << " in " << window;
      }
    }
  }

  // What the admitted calls answer, from the hosted origin.
  const Json hosted = {{"url", kHosted}};
  EXPECT_EQ(p.invoke("plugin:app|version", Json::object(), std::chrono::seconds(30), hosted)["value"], "0.7.10");
  EXPECT_EQ(p.invoke("plugin:app|name", Json::object(), std::chrono::seconds(30), hosted)["value"], "Quorvane");
  EXPECT_EQ(p.invoke("plugin:app|identifier", Json::object(), std::chrono::seconds(30), hosted)["value"],
            "tech.tessary.quorvane");
  EXPECT_EQ(p.invoke("plugin:window|title", Json::object(), std::chrono::seconds(30), hosted)["value"], "Quorvane");
  EXPECT_EQ(p.invoke("plugin:fs|scope-app-index", Json::object(), std::chrono::seconds(30), hosted)["error"],
            "Command scope-app-index not found");
  auto ftp = p.invoke("plugin:opener|open_url", {{"url", "ftp://example.com/x"}}, std::chrono::seconds(30), hosted);
  EXPECT_EQ(ftp["error"], "Not allowed to open url ftp://example.com/x");
  auto etc = p.invoke("plugin:fs|read_file", {{"path", "/etc/passwd"}}, std::chrono::seconds(30), hosted);
  EXPECT_EQ(etc["error"], "forbidden path: /etc/passwd");
  // The default page of the bridge is the one window `main` loaded: the hosted front end.
  EXPECT_EQ(p.invoke("plugin:app|version")["value"], "0.7.10");
}

// The released program grants the hosted front end alone: a page on the development origin,
// however its address is written, is refused like any other.
TEST(AclBridge, TheReleasedProgramRefusesTheDevelopmentOrigin) {
  testsupport::TempDir root;
  BridgeProcess::Options options;
  options.env = testsupport::isolated_env(root.path());
  BridgeProcess p(options);
  ASSERT_TRUE(p.wait_ready());
  for (const std::string& page : {kDev, std::string("http://127.1:3001/"), std::string("http://0x7f.1:3001/caixa"),
                                 std::string("http://2130706433:3001/")}) {
    for (const std::string key : {"plugin:app|version", "desktop_sync_enabled", "email_list_accounts"}) {
      auto r = p.invoke(key, Json::object(), std::chrono::seconds(30), Json{{"url", page}});
      EXPECT_EQ(r["error"], refusal(key)) << key << " from " << page;
    }
  }
  EXPECT_EQ(p.invoke("plugin:app|version", Json::object(), std::chrono::seconds(30), Json{{"url", kHosted}})["value"],
            "0.7.10");
}

}  // namespace acl_bridge_test
