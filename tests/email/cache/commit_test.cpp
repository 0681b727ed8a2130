// The mailbox commit through the real program: it never holds the event loop, so other
// calls are answered while it waits, and a big selection is stored whole.
#include "support/mail_bridge.hpp"

#include <gtest/gtest.h>

namespace commit_test {

using namespace quorvane;

namespace {
using namespace testsupport;

TEST(MailCommit, ABigSelectionWaitingOnTheCacheDoesNotHoldOtherCalls) {
  TempDir root;
  auto app = start_mail_app(root);
  ok_value(app->invoke("email_list_accounts"));  // the cache file exists from here on

  Json folders = Json::array();
  for (int i = 0; i < 5001; ++i) folders.push_back("Pasta " + std::to_string(i));
  const Json body = {{"provider", "imap"}, {"address", "lawyer@example.test"}, {"host", "127.0.0.1:1"},
                     {"username", "lawyer"}, {"password", "pw"}, {"folderIds", folders}};
  auto is_reply = [](int id) {
    return [id](const Json& l) { return l.value("type", "") == "reply" && l.value("id", -1) == id; };
  };
  std::optional<Json> commit;
  {
    CacheWriteLock lock(root);
    ASSERT_TRUE(lock.held());
    // The commit waits on the lock; a call sent after it is answered meanwhile.
    app->send({{"type", "invoke"}, {"id", 9001}, {"cmd", "email_commit_mailbox"}, {"body", body}});
    app->send({{"type", "invoke"}, {"id", 9002}, {"cmd", "email_cancel_pending"}, {"body", {{"pendingId", "x"}}}});
    auto other = app->wait_for(is_reply(9002), std::chrono::seconds(30));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->value("ok", false), true) << other->dump();
    bool commit_answered = false;
    for (const auto& l : app->lines()) commit_answered = commit_answered || is_reply(9001)(l);
    EXPECT_FALSE(commit_answered) << "the commit was answered first: it held the event loop";
  }
  commit = app->wait_for(is_reply(9001), std::chrono::seconds(60));
  ASSERT_TRUE(commit.has_value());
  const std::string id = ok_value(*commit).value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(count_rows(root, "account_folders", id), 5001);
  auto settings = ok_value(app->invoke("email_mailbox_settings", {{"accountId", id}}));
  EXPECT_EQ(settings["folderIds"].size(), 5001u);
}

}  // namespace

}  // namespace commit_test
