#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <set>

using app_lib::match_command;

TEST(CommandNames, AllFortyTwoMatchThemselvesOnly) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < app_lib::kCommandCount; ++i) {
    auto name = app_lib::kCommandNames[i];
    ASSERT_FALSE(name.empty()) << i;
    EXPECT_TRUE(seen.insert(name).second) << name;
    auto id = match_command(name);
    ASSERT_TRUE(id.has_value()) << name;
    EXPECT_EQ(*id, i);
  }
  EXPECT_EQ(seen.size(), 42u);
}

TEST(CommandNames, NearMissesAreNotServed) {
  for (const char* name : {"email_sync ", "Email_sync", "email_syn", "email_connect_graph", "email_connect_imap", "",
                           "plugin:window|title", "set_file_readonly\n", "citius_import_active_processes_",
                           "desktop_sync_enable", "EMAIL_SYNC_DUE"}) {
    EXPECT_FALSE(match_command(name).has_value()) << name;
  }
}

TEST(CommandNames, LoopCommands) {
  int loop = 0;
  for (auto name : app_lib::kCommandNames) loop += app_lib::runs_on_loop(name);
  EXPECT_EQ(loop, 1);
  // The mailbox commit writes the credential store and the cache, whose cost grows with
  // the folders given, and the read-only attribute walks a caller's path, which may lie on
  // a slow file system: never on the event loop.
  EXPECT_FALSE(app_lib::runs_on_loop("email_commit_mailbox"));
  EXPECT_FALSE(app_lib::runs_on_loop("set_file_readonly"));
  EXPECT_TRUE(app_lib::runs_on_loop("desktop_sync_enabled"));
}
