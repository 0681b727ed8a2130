// The portal settings commands and the connection test end to end, through the real
// program's bridge, with the in-memory credential store and the fake portal.
#include "support/bridge_process.hpp"
#include "support/fake_portal.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace commands_bridge_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::FakePortal;
using testsupport::Json;

// Starts the real program as a child process and sends it the portal commands, then checks its
// replies, the requests that reached the fake portal and the log on stderr. program() prepares the
// environment: an isolated base, the portal's variables over it, and credentials kept in memory. A
// test may still change that environment, but only before it constructs the BridgeProcess, and it
// waits for wait_ready before the first invoke. A reply has "ok" with either "value" or "error".
// The connection test reports its own failures inside "value", so its result has a second "ok" or
// a "code" there.
BridgeProcess::Options program(const testsupport::TempDir& root, const FakePortal& portal) {
  BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root.path());
  for (auto& [k, v] : portal.env()) o.env[k] = v;
  o.env["QUORVANE_TEST_CREDENTIALS"] = "memory";
  return o;
}

TEST(CitiusCommandsBridge, SettingsAndConnectionTest) {
  FakePortal portal;
  testsupport::TempDir root;
  BridgeProcess app(program(root, portal));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  auto status = app.invoke("citius_get_status");
  ASSERT_TRUE(status["ok"].get<bool>()) << status.dump();
  // The whole text is compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(status["value"].dump(), R"({"configured":false,"username":null,"fetchUnread":false})");

  auto test = app.invoke("citius_test_connection");
  EXPECT_EQ(test["value"].dump(),
            R"({"ok":false,"code":"not_configured","message":"CITIUS credentials are not configured"})");
  // Without stored credentials the connection test answers by itself and the portal is not
  // contacted.
  EXPECT_EQ(portal.request_count(), 0u);

  // A user name of blanks reaches the command and is refused there; in the next call an argument
  // is absent, and the error names it.
  auto refused = app.invoke("citius_save_credentials", {{"username", "  "}, {"password", "x"}});
  EXPECT_FALSE(refused["ok"].get<bool>());
  EXPECT_EQ(refused["error"], "username and password are required");
  auto bad_arg = app.invoke("citius_save_credentials", {{"username", "u"}});
  EXPECT_FALSE(bad_arg["ok"].get<bool>());
  EXPECT_TRUE(bad_arg["error"].get<std::string>().find("`password`") != std::string::npos) << bad_arg.dump();

  const auto b = portal.behaviour();
  auto saved = app.invoke("citius_save_credentials", {{"username", b.username}, {"password", b.password}});
  ASSERT_TRUE(saved["ok"].get<bool>()) << saved.dump();
  EXPECT_TRUE(saved["value"].is_null());
  // The preference is saved apart from the credentials, which is why it is still true after they
  // are cleared at the end.
  ASSERT_TRUE(app.invoke("citius_save_preferences", {{"fetchUnread", true}})["ok"].get<bool>());

  status = app.invoke("citius_get_status");
  EXPECT_EQ(status["value"].dump(),
            Json({{"configured", true}, {"username", b.username}, {"fetchUnread", true}}).dump());

  test = app.invoke("citius_test_connection");
  EXPECT_EQ(test["value"].dump(), R"({"ok":true})");

  // Saving does not try the credentials: a wrong password is stored successfully, replaces the
  // right one, and is found out only by the connection test.
  ASSERT_TRUE(app.invoke("citius_save_credentials", {{"username", b.username}, {"password", "wrong"}})["ok"].get<bool>());
  test = app.invoke("citius_test_connection");
  EXPECT_EQ(test["value"]["code"], "invalid_credentials") << test.dump();
  EXPECT_EQ(test["value"]["message"], "Utilizador ou palavra-passe inválidos.");

  ASSERT_TRUE(app.invoke("citius_clear_credentials")["ok"].get<bool>());
  status = app.invoke("citius_get_status");
  EXPECT_EQ(status["value"].dump(), R"({"configured":false,"username":null,"fetchUnread":true})");
}

TEST(CitiusCommandsBridge, WithoutASecretServiceTheStoreFailsWithItsPhrase) {
  FakePortal portal;
  testsupport::TempDir root;
  auto o = program(root, portal);
  // Without this variable the program turns to the desktop's secret service, and the bus address
  // set next leads nowhere, so opening the store has to fail.
  o.env.erase("QUORVANE_TEST_CREDENTIALS");
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/quorvane-test-bus";
  BridgeProcess app(o);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  auto status = app.invoke("citius_get_status");
  EXPECT_FALSE(status["ok"].get<bool>());
  // The status command meets the preferences first, so its error has their phrase, whereas the
  // connection test below fails on the credentials and names secure storage.
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("failed to open preferences storage: ")) << status.dump();
  auto test = app.invoke("citius_test_connection");
  EXPECT_EQ(test["value"]["code"], "unexpected_response");
  EXPECT_TRUE(test["value"]["message"].get<std::string>().starts_with("failed to open secure storage: ")) << test.dump();
  EXPECT_EQ(portal.request_count(), 0u);
}

}  // namespace

namespace {
TEST(CitiusCommandsBridge, LogRecordsNeverCarrySecrets) {
  FakePortal portal;
  testsupport::TempDir root;
  auto o = program(root, portal);
  o.env["QUORVANE_LOG"] = "info";
  BridgeProcess app(o);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const auto b = portal.behaviour();
  ASSERT_TRUE(app.invoke("citius_save_credentials", {{"username", b.username}, {"password", b.password}})["ok"].get<bool>());
  ASSERT_EQ(app.invoke("citius_test_connection")["value"].dump(), R"({"ok":true})");
  // A second, refused login puts the failure path in the log too, with a password distinctive
  // enough to search for.
  ASSERT_TRUE(app.invoke("citius_save_credentials", {{"username", b.username}, {"password", "wrong-one"}})["ok"].get<bool>());
  ASSERT_EQ(app.invoke("citius_test_connection")["value"]["code"], "invalid_credentials");

  // The log is read once the program has ended: a reply can overtake the log lines
  // written before it, which come on the other pipe.
  app.close_stdin();
  ASSERT_TRUE(app.wait_exit().has_value());
  const std::string log = app.stderr_text();
  // These three searches must succeed first: they show that the login was really logged, since an
  // empty log would pass the search for secrets below.
  EXPECT_NE(log.find("login form: captcha=false viewstate_len="), std::string::npos) << log;
  EXPECT_NE(log.find("cookies=[" + FakePortal::auth_cookie_name()), std::string::npos) << log;
  EXPECT_NE(log.find("login response body: "), std::string::npos) << log;
  // The log may give the cookie's name and the view state's length, but not the view state itself,
  // either password or the session texts listed here.
  for (const std::string& secret : {b.password, std::string("wrong-one"), std::string("session1"),
                                   std::string("fakesessionid"), std::string(FakePortal::kViewState)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}
}  // namespace

}  // namespace commands_bridge_test
