// The program with the store it ships with, the Secret Service, against one of the test's
// own whose collection the test locks: every command that reads a secret then says the
// keyring is locked, nothing acts as if a secret were gone, and a mail run that meets the
// lock after its server answered keeps its account and what it fetched.
#include "support/dovecot.hpp"
#include "support/mail_bridge.hpp"
#include "support/secret_service.hpp"

#include <gtest/gtest.h>

namespace locked_keyring_test {

using namespace quorvane;

namespace {
using namespace testsupport;

constexpr std::time_t kMar2024 = 1710061200;

TEST(LockedKeyring, CommandsSayItIsLockedAndNothingIsLost) {
  FakeSecretService keyring;
  ASSERT_TRUE(keyring.started());
  Dovecot d;
  d.append("INBOX", test_message("first"), kMar2024);
  d.append("INBOX", test_message("second"), kMar2024 + 60);
  TempDir root;
  // No credentials seam: the Secret Service on the test's bus.
  auto app = start_mail_app(root, {{"QUORVANE_TEST_CREDENTIALS", ""}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});

  auto view = ok_value(app->invoke("email_commit_mailbox",
                                   {{"provider", "imap"}, {"address", d.user()}, {"host", d.host()},
                                    {"username", d.user()}, {"password", d.password()}, {"folderIds", {"INBOX"}}}));
  const std::string id = view.value("id", "");
  ASSERT_FALSE(id.empty());
  ok_value(app->invoke("citius_save_credentials", {{"username", "ana"}, {"password", "segredo"}}));
  const int stored = keyring.item_count();
  EXPECT_EQ(stored, 2);

  // The keyring locks while the run waits on its server: the run's first read of the secret
  // works, its check before writing meets the lock. The account's row decides; the results stay.
  keyring.lock_after_reads(1);
  EXPECT_EQ(ok_value(app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(60))), Json(nullptr));
  auto page = ok_value(app->invoke("email_list_messages", {{"accountId", id}}));
  EXPECT_EQ(page.value("total", -1), 2) << page.dump();

  // A stored desktop-sync session, locked with the rest.
  keyring.put_entry("tech.tessary.quorvane.desktop-sync", "active",
                    R"({"credential":"c","tenantId":"7b0f9b4e-4c1d-4c59-9a57-6c2f8f0d1a11",)"
                    R"("userId":"9c3e2d1a-5b6f-4e7a-8d9c-0a1b2c3d4e5f","origin":"https://files.example"})");
  const auto prompts_before = keyring.counts().first;
  struct Case {
    const char* cmd;
    Json body;
    std::string error;
  };
  const Case cases[] = {
      {"email_test_mailbox", {{"accountId", id}}, "failed to read mailbox secret: the keyring is locked"},
      {"email_list_mailbox_folders", {{"accountId", id}}, "failed to read mailbox secret: the keyring is locked"},
      {"email_sync", {{"accountId", id}}, "failed to read mailbox secret: the keyring is locked"},
      {"email_disconnect", {{"accountId", id}}, "failed to delete mailbox secret: the keyring is locked"},
      {"citius_get_status", Json::object(), "failed to read credentials: the keyring is locked"},
      {"citius_clear_credentials", Json::object(), "failed to clear credentials: the keyring is locked"},
      {"desktop_sync_stop", Json::object(), "Local file provider: the keyring is locked"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(app->invoke(c.cmd, c.body)), c.error) << c.cmd;
  auto test = ok_value(app->invoke("citius_test_connection"));
  EXPECT_EQ(test.value("ok", true), false);
  EXPECT_EQ(test.value("message", ""), "failed to read credentials: the keyring is locked") << test.dump();
  EXPECT_GT(keyring.counts().first, prompts_before) << "each read asked the service to unlock";
  EXPECT_EQ(keyring.item_count(), stored + 1) << "nothing was removed";
  auto accounts = ok_value(app->invoke("email_list_accounts"));
  ASSERT_EQ(accounts.size(), 1u) << "the account is still there";
  EXPECT_EQ(count_rows(root, "messages", id), 2);

  // The user unlocks it at the prompt: everything reads as it was stored.
  keyring.set_prompt_answer("unlock");
  EXPECT_EQ(ok_value(app->invoke("email_test_mailbox", {{"accountId", id}})), Json(nullptr));
  auto status = ok_value(app->invoke("citius_get_status"));
  EXPECT_EQ(status.value("configured", false), true) << status.dump();
  EXPECT_EQ(status.value("username", ""), "ana");
}

// Without a Secret Service on the session bus, every command that needs a secret says
// that secure storage cannot be opened, desktop sync included.
TEST(LockedKeyring, WithoutASecretServiceSecureStorageCannotBeOpened) {
  TempDir root;
  auto app = start_mail_app(root, {{"QUORVANE_TEST_CREDENTIALS", ""},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()}});
  for (const auto& [cmd, start] : std::vector<std::pair<std::string, std::string>>{
           {"desktop_sync_stop", "Local file provider: failed to open secure storage: "},
           {"citius_save_credentials", "failed to open secure storage: "}}) {
    const std::string e = error_text(app->invoke(cmd, {{"username", "ana"}, {"password", "segredo"}}));
    EXPECT_TRUE(e.starts_with(start)) << cmd << ": " << e;
  }
}

}  // namespace

}  // namespace locked_keyring_test
