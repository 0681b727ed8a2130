#pragma once
// The error of the desktop-sync client and provider, kept apart so the file-service client
// needs nothing of the commands' state.
#include "common/os_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quorvane::desktop_sync {

// The error of every desktop-sync operation. The HTTP status and the local I/O error stay
// values until a command turns the error into its text.
class DesktopSyncError {
 public:
  enum class Kind { SessionExpired, ServiceStatus, Unreachable, InvalidData, LocalProvider };
  static DesktopSyncError session_expired() { return DesktopSyncError(Kind::SessionExpired); }
  static DesktopSyncError service_status(std::uint16_t status) {
    DesktopSyncError e(Kind::ServiceStatus);
    e.status_ = status;
    return e;
  }
  static DesktopSyncError unreachable() { return DesktopSyncError(Kind::Unreachable); }
  // Unreachable for a reason worth telling: the proxy in between failed the request (its
  // text follows the case's own after ": ").
  static DesktopSyncError unreachable(std::string cause) {
    DesktopSyncError e(Kind::Unreachable);
    e.detail_ = std::move(cause);
    return e;
  }
  static DesktopSyncError invalid_data() { return DesktopSyncError(Kind::InvalidData); }
  static DesktopSyncError local_provider(common::IoError cause) {
    DesktopSyncError e(Kind::LocalProvider);
    e.cause_ = std::move(cause);
    return e;
  }
  // Shorthands: an errno value, or a fixed message of kind "other".
  static DesktopSyncError local_os(int code) { return local_provider(common::IoError::os(code)); }
  static DesktopSyncError local_message(std::string message) {
    return local_provider(common::IoError::other(std::move(message)));
  }

  Kind kind() const { return kind_; }
  // The HTTP status of ServiceStatus; 0 for the other cases.
  std::uint16_t status() const { return status_; }
  // The local cause of LocalProvider; null for the other cases.
  const common::IoError* io_error() const { return cause_ ? &*cause_ : nullptr; }
  std::string text() const;
  bool operator==(const DesktopSyncError&) const = default;

 private:
  explicit DesktopSyncError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint16_t status_ = 0;
  std::optional<common::IoError> cause_;
  std::string detail_;  // Unreachable: why, when it is known
};

std::string desktop_sync_error_to_string(DesktopSyncError error);

}  // namespace quorvane::desktop_sync
