// Commands that wait on a silent peer, or on the mail cache, do not hold the task pool: the
// other commands are still answered while they wait.
#include "support/bridge_process.hpp"
#include "support/dovecot.hpp"
#include "support/mail_bridge.hpp"
#include "support/silent_peer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace waiting_commands_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;

TEST(WaitingCommands, ManyCallsStuckOnASilentPeerLeaveTheOtherCommandsFree) {
  testsupport::SilentPeer peer;
  testsupport::TempDir root;
  BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root.path());
  BridgeProcess p(o);
  ASSERT_TRUE(p.wait_ready());

  // More than the task pool's workers (one per core), each waiting on the peer.
  const std::size_t stuck = 2 * std::max(2u, std::thread::hardware_concurrency()) + 4;
  for (std::size_t i = 0; i < stuck; ++i)
    p.send(Json{{"type", "invoke"},
                {"id", "probe-" + std::to_string(i)},
                {"cmd", "email_probe_imap"},
                {"body", {{"address", "a@b.example"}, {"host", peer.host()}, {"username", "u"}, {"password", "p"}}}});
  // All of them are under way at once.
  ASSERT_TRUE(peer.wait_connections(stuck)) << peer.connections() << " of " << stuck;

  auto accounts = p.invoke("email_list_accounts");
  EXPECT_EQ(accounts["ok"], true) << accounts.dump();
  EXPECT_EQ(accounts["value"], Json::array());
  auto is_probe_reply = [](const Json& j) {
    return j.value("type", "") == "reply" && j["id"].is_string() && j["id"].get<std::string>().starts_with("probe-");
  };
  for (const auto& line : p.lines()) EXPECT_FALSE(is_probe_reply(line)) << "answered before release: " << line.dump();

  peer.release();
  for (std::size_t i = 0; i < stuck; ++i) {
    auto r = p.wait_for(is_probe_reply);
    ASSERT_TRUE(r) << i << ": the program ended with " << p.wait_exit(std::chrono::seconds(1)).value_or(-1);
    EXPECT_EQ((*r)["ok"], false);
  }
}

// The mail commands that read or write the cache wait their turn on its own lane: while a sync
// runs and the cache is held (here by another holder of its file, as a long write would hold
// it), many listings of messages wait there and hold no task worker, so that a command of
// another service is answered before any of them.
TEST(WaitingCommands, MailCommandsWaitingForTheCacheDuringASyncLeaveTheTaskPoolFree) {
  testsupport::Dovecot d;
  for (int i = 0; i < 3; ++i) d.append("INBOX", testsupport::test_message("m" + std::to_string(i)), 1710061200);
  testsupport::TempDir root;
  auto app = testsupport::start_mail_app(root);
  const std::string id = testsupport::ok_value(app->invoke("email_commit_mailbox",
                                                           {{"provider", "imap"}, {"address", d.user()}, {"host", d.host()},
                                                            {"username", d.user()}, {"password", d.password()},
                                                            {"folderIds", {"INBOX"}}}))
                             .value("id", "");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(testsupport::ok_value(app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(120))), Json(nullptr));
  for (int i = 3; i < 6; ++i) d.append("INBOX", testsupport::test_message("m" + std::to_string(i)), 1710061200);

  testsupport::CacheWriteLock lock(root);
  ASSERT_TRUE(lock.held());
  constexpr int kSync = 7000, kFirstList = 8000, kJoin = 9000;
  app->send(Json{{"type", "invoke"}, {"id", kSync}, {"cmd", "email_sync"}, {"body", {{"accountId", id}}}});
  ASSERT_TRUE(testsupport::wait_sync_event(*app, id, "started"));
  // More than the task pool's workers (one per core).
  const int lists = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 4;
  for (int i = 0; i < lists; ++i)
    app->send(Json{{"type", "invoke"}, {"id", kFirstList + i}, {"cmd", "email_list_messages"}, {"body", {{"accountId", id}}}});
  app->send(Json{{"type", "invoke"}, {"id", kJoin}, {"cmd", "plugin:path|join"}, {"body", {{"paths", {"/a", "b"}}}}});
  auto is_list_reply = [&](const Json& j) {
    return j.value("type", "") == "reply" && j.value("id", 0) >= kFirstList && j.value("id", 0) < kFirstList + lists;
  };
  auto joined = app->wait_for([](const Json& j) { return j.value("type", "") == "reply" && j.value("id", 0) == kJoin; });
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["value"], "/a/b");
  for (const auto& line : app->lines()) EXPECT_FALSE(is_list_reply(line)) << "answered before the path: " << line.dump();

  lock.release();
  for (int i = 0; i < lists; ++i) ASSERT_TRUE(app->wait_for(is_list_reply)) << i;
  EXPECT_TRUE(app->wait_for([](const Json& j) { return j.value("type", "") == "reply" && j.value("id", 0) == kSync; },
                            std::chrono::seconds(120)));
}

}  // namespace

}  // namespace waiting_commands_test
