// The connection test and the credential commands against the fake portal, in-process.
#include "citius/commands.hpp"

#include "common/json.hpp"
#include "platform/test_credentials.hpp"
#include "support/eventually.hpp"
#include "support/fake_portal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace commands_test {

using namespace quorvane;

namespace {
using namespace quorvane::citius;
using commands::CitiusState;
using testsupport::FakePortal;

// GoogleTest builds a new fixture object for each test, so the portal, the store and the client's
// session start fresh every time.
class PortalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    portal_.export_env();
    auto c = new_citius_client();
    // A fatal failure in SetUp keeps the test body from running, so the bodies can dereference
    // state_ without checking it.
    ASSERT_TRUE(c) << c.error().message;
    state_ = std::make_unique<CitiusState>(std::move(*c));
  }
  // Copies the login the portal accepts at the moment of the call; a later change to the portal's
  // password leaves the stored one stale. A failed assertion here returns from this helper only,
  // not from the calling test.
  void store_good() {
    auto b = portal_.behaviour();
    ASSERT_TRUE(store_citius_credentials(store_, {b.username, b.password}));
  }
  common::Json test_connection() { return commands::citius_test_connection(*state_, store_); }

  FakePortal portal_;
  platform::MemoryCredentialStore store_;
  std::unique_ptr<CitiusState> state_;
};

TEST_F(PortalCommands, NothingStoredMeansNoRequestAtAll) {
  EXPECT_EQ(test_connection().dump(),
            R"({"ok":false,"code":"not_configured","message":"CITIUS credentials are not configured"})");
  // An entry that exists but does not parse must be told apart from a missing one. The zero
  // request count at the end covers both calls.
  store_.put_raw({"tech.tessary.quorvane.citius", "credentials"}, "{\"username\":1}");
  auto r = test_connection();
  EXPECT_EQ(r["code"], "unexpected_response");
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("failed to parse stored credentials: "));
  EXPECT_EQ(portal_.request_count(), 0u);
}

TEST_F(PortalCommands, ConnectionTestRecords) {
  store_good();
  EXPECT_EQ(test_connection().dump(), R"({"ok":true})");
  EXPECT_TRUE(state_->client.lock()->logged_in);

  // A second test reuses the session and still checks the landing page.
  portal_.clear_requests();
  EXPECT_EQ(test_connection().dump(), R"({"ok":true})");
  // The whole list is compared, so a fresh login would show up as extra requests and fail the
  // test.
  EXPECT_EQ(portal_.requests(), (std::vector<std::string>{"GET /habilus/myhabilus/Entrada.aspx",
                                                          "GET /habilus/myhabilus/Entrada.aspx"}));

  struct Case {
    std::function<void(FakePortal::Behaviour&)> change;
    const char* code;
  };
  const Case cases[] = {
      {[](auto& b) { b.captcha_on_form = true; }, "captcha_required"},
      {[](auto& b) { b.password = "changed"; }, "invalid_credentials"},
      {[](auto& b) { b.login_page_status = 503; }, "unexpected_response"},
  };
  // Expiring the sessions forces a new login, without which the earlier session could hide the
  // fault. Starting from a default Behaviour keeps cases apart: the captcha of the first would
  // otherwise still be on when the second changes the password.
  for (const auto& c : cases) {
    portal_.expire_sessions();
    portal_.configure([&](auto& b) {
      b = FakePortal::Behaviour{};
      c.change(b);
    });
    auto r = test_connection();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_TRUE(r["message"].is_string());
    EXPECT_EQ(r.size(), 3u);
  }
}

TEST(PortalCommandsNetwork, UnreachablePortalIsANetworkRecord) {
  ::setenv("QUORVANE_TEST_CITIUS_BASE_URL", "https://127.0.0.1:1", 1);
  ::unsetenv("QUORVANE_TEST_EXTRA_CA");
  auto c = new_citius_client();
  ASSERT_TRUE(c);
  CitiusState state(std::move(*c));
  platform::MemoryCredentialStore store;
  // Without stored credentials the command would answer "not_configured" before trying the
  // network.
  ASSERT_TRUE(store_citius_credentials(store, {"u", "p"}));
  auto r = commands::citius_test_connection(state, store);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["code"], "network");
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("network error: ")) << r.dump();
}

TEST_F(PortalCommands, SaveCredentialsStoresAtOnceButWaitsForThePortalLock) {
  store_good();
  ASSERT_EQ(test_connection()["ok"], true);
  std::atomic<bool> done{false};
  // Declared outside the block so that the lock is released first. The destructor of a future from
  // std::async waits for its task; inside the block it would run before held's and wait for a save
  // that is itself waiting for the lock.
  std::future<CitiusResult<void>> saved;
  {
    auto held = state_->client.lock();  // a running portal operation
    saved = std::async(std::launch::async, [&] {
      auto r = commands::citius_save_credentials(*state_, store_, "novo", "pw");
      done = true;
      return r;
    });
    // The result of the wait is dropped because the next line repeats the check and prints the
    // name found if it is wrong.
    testsupport::eventually([&] { return (*load_citius_credentials(store_))->username == "novo"; });
    EXPECT_EQ((*load_citius_credentials(store_))->username, "novo");
    // Queued behind the running operation: from here on it can only wait.
    EXPECT_TRUE(testsupport::eventually([&] { return state_->client.queued() >= 2; })) << "never asked for the lock";
    EXPECT_FALSE(done.load()) << "answered while the portal lock was held";
    EXPECT_TRUE(held->logged_in) << "the running operation keeps its session";
  }
  // The wait comes after the block because the save can finish only once held is gone.
  ASSERT_EQ(saved.wait_for(testsupport::kEventBound), std::future_status::ready);
  EXPECT_TRUE(saved.get());
  auto client = state_->client.lock();
  EXPECT_FALSE(client->logged_in);
  EXPECT_FALSE(client->has_session_cookie());
}

TEST_F(PortalCommands, RefusedSaveLeavesTheSessionAndNeverAsksForTheLock) {
  store_good();
  ASSERT_EQ(test_connection()["ok"], true);
  std::future<CitiusResult<void>> saved;
  {
    auto held = state_->client.lock();
    saved = std::async(std::launch::async, [&] { return commands::citius_save_credentials(*state_, store_, "u", ""); });
    // Being ready while held is still alive is the proof that the refusal does not wait for the
    // lock.
    ASSERT_EQ(saved.wait_for(testsupport::kEventBound), std::future_status::ready);
  }
  auto r = saved.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "username and password are required");
  // Takes the lock on this thread, so held must already be out of scope.
  EXPECT_TRUE(state_->client.lock()->logged_in);
  EXPECT_EQ((*load_citius_credentials(store_))->username, portal_.behaviour().username);
}

TEST_F(PortalCommands, ClearCredentialsResetsTheSessionEvenWithNothingStored) {
  store_good();
  ASSERT_EQ(test_connection()["ok"], true);
  // Stored so that the status below can show that clearing removes the credentials but keeps the
  // preferences.
  ASSERT_TRUE(store_citius_preferences(store_, {true}));
  ASSERT_TRUE(commands::citius_clear_credentials(*state_, store_));
  EXPECT_FALSE(state_->client.lock()->logged_in);
  ASSERT_TRUE(commands::citius_clear_credentials(*state_, store_));
  auto status = commands::citius_get_status(store_);
  EXPECT_EQ(status->dump(), R"({"configured":false,"username":null,"fetchUnread":true})");

  // Nothing is stored by now, yet the failure is still reported: removal is attempted whether or
  // not an entry exists.
  store_.set_faults({.remove = "denied"});
  auto r = commands::citius_clear_credentials(*state_, store_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to clear credentials: credential store failure: denied");
}

}  // namespace

}  // namespace commands_test
