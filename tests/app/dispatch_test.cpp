#include "app/dispatch.hpp"

#include <gtest/gtest.h>

namespace dispatch_test {

using namespace quorvane;

using quorvane::match_command;

// That each name stands once and matches itself under its own id, and that 42 are served,
// is proved when the program is compiled (the static_asserts of command_list.hpp and
// dispatch.hpp/.cpp).

TEST(CommandNames, NearMissesAreNotServed) {
  for (const char* name : {"email_sync ", "Email_sync", "email_syn", "email_connect_graph", "email_connect_imap", "",
                           "plugin:window|title", "set_file_readonly\n", "citius_import_active_processes_",
                           "desktop_sync_enable", "EMAIL_SYNC_DUE"}) {
    EXPECT_FALSE(match_command(name).has_value()) << name;
  }
}

TEST(CommandNames, LoopCommands) {
  int loop = 0;
  for (auto name : quorvane::kCommandNames) loop += quorvane::runs_on_loop(name);
  EXPECT_EQ(loop, 1);
  // The mailbox commit writes the credential store and the cache, whose cost grows with
  // the folders given, and the read-only attribute walks a caller's path, which may lie on
  // a slow file system: never on the event loop.
  EXPECT_FALSE(quorvane::runs_on_loop("email_commit_mailbox"));
  EXPECT_FALSE(quorvane::runs_on_loop("set_file_readonly"));
  EXPECT_TRUE(quorvane::runs_on_loop("desktop_sync_enabled"));
}

}  // namespace dispatch_test
