/*
 * Pins what callers of the desktop sync module see: the exact error texts, the kind and OS code
 * kept inside a local error, and which service origins are accepted. The first three tests work on
 * values passed in directly. The last goes through desktop_sync_enabled, which also depends on a
 * process-wide environment variable, so that test sets the variable and clears it again itself.
 */
#include "desktop_sync/mod.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace app_lib::desktop_sync;

TEST(DesktopSyncError, Texts) {
  EXPECT_EQ(DesktopSyncError::session_expired().text(), "Quorvane file session expired");
  EXPECT_EQ(DesktopSyncError::service_status(500).text(), "Quorvane file service returned 500 Internal Server Error");
  EXPECT_EQ(DesktopSyncError::service_status(404).text(), "Quorvane file service returned 404 Not Found");
  // 599 has no standard reason phrase, so the text falls back to a placeholder and still shows the
  // number.
  EXPECT_EQ(DesktopSyncError::service_status(599).text(), "Quorvane file service returned 599 <unknown status code>");
  EXPECT_EQ(DesktopSyncError::unreachable().text(), "Could not reach the Quorvane file service");
  EXPECT_EQ(DesktopSyncError::invalid_data().text(), "The Quorvane file service returned invalid data");
  // Built from strerror, so the check does not depend on the C library's wording for EACCES.
  EXPECT_EQ(desktop_sync_error_to_string(DesktopSyncError::local_os(EACCES)),
            std::string("Local file provider: ") + std::strerror(EACCES) + " (os error " + std::to_string(EACCES) + ")");
  EXPECT_EQ(DesktopSyncError::local_message("Could not save desktop sync credential").text(),
            "Local file provider: Could not save desktop sync credential");
}

TEST(DesktopSyncError, LocalCausesKeepTheirKind) {
  struct Case {
    int code;
    common::IoError::Kind kind;
  };
  // EIO covers a code without a kind of its own here: it becomes Other, and the code itself is
  // still kept.
  for (auto [code, kind] : {Case{ENOENT, common::IoError::Kind::NotFound}, Case{EAGAIN, common::IoError::Kind::WouldBlock},
                            Case{EEXIST, common::IoError::Kind::AlreadyExists}, Case{EIO, common::IoError::Kind::Other}}) {
    auto e = DesktopSyncError::local_os(code);
    // Fatal, since the next checks dereference the pointer.
    ASSERT_NE(e.io_error(), nullptr);
    EXPECT_EQ(e.io_error()->kind(), kind);
    EXPECT_EQ(e.io_error()->os_code(), code);
  }
  auto fixed = DesktopSyncError::local_provider(common::IoError::custom(common::IoError::Kind::WouldBlock, "busy"));
  EXPECT_EQ(fixed.io_error()->kind(), common::IoError::Kind::WouldBlock);
  // A custom error has no OS code, so its text below ends without the "(os error N)" part.
  EXPECT_FALSE(fixed.io_error()->os_code());
  EXPECT_EQ(fixed.text(), "Local file provider: busy");
  EXPECT_EQ(DesktopSyncError::invalid_data().io_error(), nullptr);
}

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
  // While the variable is set, its list replaces the built-in one instead of adding to it.
  EXPECT_FALSE(desktop_sync_enabled("https://files.quorvane.pt"));
  ::unsetenv("QUORVANE_TEST_ALLOWED_API_BASES");
  // Accepted again once the variable is gone, so the list must be read at each call and not
  // cached.
  EXPECT_TRUE(desktop_sync_enabled("https://files.quorvane.pt/"));
}
