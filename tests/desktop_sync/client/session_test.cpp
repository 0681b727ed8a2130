/*
 * Checks which service origins desktop sync accepts: an origin first goes through
 * apply_origin_rule, then is looked up in a comma-separated list. The first test passes the list
 * by hand, the second lets desktop_sync_enabled take it from the environment and clears the
 * variable again.
 */
#include "desktop_sync/client/session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace client_session_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;

TEST(AllowedApiBases, OriginRuleAndList) {
  const char* base = "https://files.example";
  struct Case {
    std::string bases;
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      {base, "https://files.example", true},
      {base, "https://files.example/", true},
      {base, "https://files.example///", true},
      {base, "HTTPS://FILES.EXAMPLE", false},
      {base, " https://files.example", false},
      {base, "https://files.example ", false},
      {base, "https://files.example:443", false},
      {base, "", false},
      {" https://files.example/ ", "https://files.example", true},
      {"\u00a0https://files.example//\u2003", "https://files.example", true},
      {"https://a.example,https://b.example", "https://b.example", true},
      {"https://a.example,https://b.example", "files.example", false},
      {"https://a.example/api", "https://a.example", false},
      {"https://a.example,", "", true},  // an empty piece counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bases + " / " + c.origin);
    EXPECT_EQ(is_allowed_api_base_in(c.bases, apply_origin_rule(c.origin)), c.allowed);
  }
}

TEST(AllowedApiBases, TestBuildMayNameItsOwn) {
  ::setenv("QUORVANE_TEST_ALLOWED_API_BASES", "https://127.0.0.1:4443, https://localhost:5443/", 1);
  EXPECT_TRUE(desktop_sync_enabled("https://127.0.0.1:4443/"));
  EXPECT_TRUE(desktop_sync_enabled("https://localhost:5443"));
  // The variable replaces the built-in list, so this origin is refused until unsetenv.
  EXPECT_FALSE(desktop_sync_enabled("https://files.quorvane.pt"));
  ::unsetenv("QUORVANE_TEST_ALLOWED_API_BASES");
  EXPECT_TRUE(desktop_sync_enabled("https://files.quorvane.pt/"));
}

}  // namespace client_session_test
