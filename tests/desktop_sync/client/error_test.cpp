/*
 * Pins down the user-visible texts of the client's errors and the way local failures are wrapped.
 * An error either describes the service (expired, status, unreachable, invalid data) or carries a
 * local IoError, whose kind and system code callers can still inspect through io_error().
 */
#include "desktop_sync/client/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace error_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;

// Texts are compared whole. A status adds its standard reason phrase; 599 has none and gets a
// placeholder.
TEST(DesktopSyncError, Texts) {
  EXPECT_EQ(DesktopSyncError::session_expired().text(), "Quorvane file session expired");
  EXPECT_EQ(DesktopSyncError::service_status(500).text(), "Quorvane file service returned 500 Internal Server Error");
  EXPECT_EQ(DesktopSyncError::service_status(404).text(), "Quorvane file service returned 404 Not Found");
  EXPECT_EQ(DesktopSyncError::service_status(599).text(), "Quorvane file service returned 599 <unknown status code>");
  EXPECT_EQ(DesktopSyncError::unreachable().text(), "Could not reach the Quorvane file service");
  EXPECT_EQ(DesktopSyncError::invalid_data().text(), "The Quorvane file service returned invalid data");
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
  // EIO stands for the codes without a kind of their own: it maps to Other, yet its number is
  // kept.
  for (auto [code, kind] : {Case{ENOENT, common::IoError::Kind::NotFound}, Case{EAGAIN, common::IoError::Kind::WouldBlock},
                            Case{EEXIST, common::IoError::Kind::AlreadyExists}, Case{EIO, common::IoError::Kind::Other}}) {
    auto e = DesktopSyncError::local_os(code);
    ASSERT_NE(e.io_error(), nullptr);
    EXPECT_EQ(e.io_error()->kind(), kind);
    EXPECT_EQ(e.io_error()->os_code(), code);
  }
  // A custom cause has a kind but no system code, so its text lacks the "(os error ...)" part.
  auto fixed = DesktopSyncError::local_provider(common::IoError::custom(common::IoError::Kind::WouldBlock, "busy"));
  EXPECT_EQ(fixed.io_error()->kind(), common::IoError::Kind::WouldBlock);
  EXPECT_FALSE(fixed.io_error()->os_code());
  EXPECT_EQ(fixed.text(), "Local file provider: busy");
  // Errors about the service hold no local cause, so callers must test the pointer before using
  // it.
  EXPECT_EQ(DesktopSyncError::invalid_data().io_error(), nullptr);
}

}  // namespace error_test
