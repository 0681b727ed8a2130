// email_list_accounts through the real program and its JSON-lines bridge.
#include "email/cache/cache.hpp"

#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace list_accounts_test {

using namespace quorvane;

namespace {
using namespace quorvane::email;
using testsupport::BridgeProcess;
using testsupport::TempDir;

// Seeding, the existence check and the blocked path all use this one location, so it has to match
// where the program puts its cache under the isolated environment.
std::filesystem::path cache_path(const TempDir& root) {
  return root.path() / "home/.local/share/tech.tessary.quorvane/email.sqlite";
}

BridgeProcess::Options options(const TempDir& root) {
  BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root.path());
  return o;
}

TEST(EmailListAccounts, FirstUseCreatesTheCacheAndAnswersAnEmptyList) {
  TempDir root;
  BridgeProcess app(options(root));
  ASSERT_TRUE(app.wait_ready());
  auto reply = app.invoke("email_list_accounts");
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  // Comparing the serialised text tells an empty array from null or a missing value.
  EXPECT_EQ(reply["value"].dump(), "[]");
  EXPECT_TRUE(std::filesystem::exists(cache_path(root)));
}

TEST(EmailListAccounts, ListsStoredAccountsByAddressBytes) {
  TempDir root;
  {
    // The inner block ends db's lifetime before the program starts on the same file.
    auto db = open_email_cache(cache_path(root));
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(insert_account(**db, "id-lower", "imap", "beta@example.pt", std::nullopt));
    // 'B' (0x42) sorts before 'b' (0x62), so this row must come first although it is inserted
    // second; an order that ignores case would see a tie. Its date does not surface in the reply,
    // where lastSyncAt is null.
    ASSERT_TRUE(insert_account(**db, "id-upper", "graph", "Beta@example.pt", "2024-03-05"));
    ASSERT_TRUE(set_account_status(**db, "id-lower", "needs_reauth", false));
    // Only id-lower gets an interval; id-upper must report 300 without one being set.
    ASSERT_TRUE(set_account_interval(**db, "id-lower", 900));
  }
  BridgeProcess app(options(root));
  ASSERT_TRUE(app.wait_ready());
  auto reply = app.invoke("email_list_accounts", {{"ignored", 1}});
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(reply["value"].dump(),
            R"([{"id":"id-upper","provider":"graph","address":"Beta@example.pt","intervalSecs":300,"lastSyncAt":null,)"
            R"("status":"ok","running":false},)"
            R"({"id":"id-lower","provider":"imap","address":"beta@example.pt","intervalSecs":900,"lastSyncAt":null,)"
            R"("status":"needs_reauth","running":false}])");
}

TEST(EmailListAccounts, AFailedOpeningIsAnsweredAndRetriedWithoutARestart) {
  TempDir root;
  std::filesystem::create_directories(cache_path(root));  // a folder where the file belongs
  BridgeProcess app(options(root));
  ASSERT_TRUE(app.wait_ready());
  auto failed = app.invoke("email_list_accounts");
  // The default is true here, so a reply without "ok" fails the check.
  EXPECT_EQ(failed.value("ok", true), false) << failed.dump();
  EXPECT_EQ(failed.value("error", ""), "unable to open database file: " + cache_path(root).string());
  // Removes just the empty folder and leaves its parents; it would throw if the failed opening had
  // put anything inside.
  std::filesystem::remove(cache_path(root));
  // Same process as the failed call, so an opening error must not be remembered.
  auto retried = app.invoke("email_list_accounts");
  EXPECT_EQ(retried.value("ok", false), true) << retried.dump();
  EXPECT_EQ(retried["value"].dump(), "[]");
}

}  // namespace

}  // namespace list_accounts_test
