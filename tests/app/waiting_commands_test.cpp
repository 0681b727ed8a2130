// Commands that wait on a silent peer do not hold the task pool: the other commands are
// still answered while they wait.
#include "support/bridge_process.hpp"
#include "support/silent_peer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
