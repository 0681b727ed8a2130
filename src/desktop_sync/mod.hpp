#pragma once
// What every desktop-sync command and task shares: the state, its error kind and the
// allowed file-service bases.
#include "common/os_error.hpp"
#include "common/sync.hpp"
#include "common/uuid.hpp"
#include "desktop_sync/windows_connection.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace shell {
class App;
}

namespace app_lib::desktop_sync {

struct PendingPairing {
  std::string origin;
  std::string verifier;
  std::chrono::steady_clock::time_point created;
  common::Uuid user_id;
  common::Uuid tenant_id;
};

// A file-service session: the bearer credential (a secret: never logged or shown), whose
// tenant and user it belongs to, and the origin of the base it was made with. Its JSON
// form (keys credential, tenantId, userId, origin) is in desktop_sync/api_records.
struct Session {
  std::string credential;
  common::Uuid tenant_id;
  common::Uuid user_id;
  std::string origin;
  bool operator==(const Session&) const = default;
};


struct DesktopSyncRecord {
  std::optional<PendingPairing> pending;
  // session and connection are set, replaced and cleared together.
  std::optional<std::pair<Session, SyncRootConnection>> active;
};

struct DesktopSync {
  std::shared_ptr<common::PoisonMutex<DesktopSyncRecord>> inner =
      std::make_shared<common::PoisonMutex<DesktopSyncRecord>>();
};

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
};

std::string desktop_sync_error_to_string(DesktopSyncError error);

// Removes every trailing '/'; nothing else changes.
std::string_view apply_origin_rule(std::string_view origin);
// origin must already be under the origin rule.
bool is_allowed_api_base(std::string_view origin);
// The same test against a given comma-separated list (the build setting in production).
bool is_allowed_api_base_in(std::string_view bases, std::string_view origin);
bool desktop_sync_enabled(std::string_view origin);

bool is_desktop_sync_active(const DesktopSync& state);
void start_desktop_sync(const DesktopSync& state, shell::App& app);

}  // namespace app_lib::desktop_sync

namespace app_lib::desktop_sync {
// The argument record naming whose recoveries a command works on.
struct RecoveryIdentity {
  std::string origin;
  common::Uuid tenant_id;
  common::Uuid user_id;
};
}  // namespace app_lib::desktop_sync
