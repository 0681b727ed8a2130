#pragma once
// What every desktop-sync command and task shares: the state, its error kind and the
// allowed file-service bases.
#include "common/uuid.hpp"
#include "common/sync.hpp"

#include <chrono>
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

// The active file-service session.
struct Session {
  std::string origin;
  common::Uuid tenant_id;
  common::Uuid user_id;
};

// The connected sync root of the active session; released with it.
class SyncRootConnection {};

struct DesktopSyncRecord {
  std::optional<PendingPairing> pending;
  // session and connection are set, replaced and cleared together.
  std::optional<std::pair<Session, SyncRootConnection>> active;
};

struct DesktopSync {
  std::shared_ptr<common::PoisonMutex<DesktopSyncRecord>> inner =
      std::make_shared<common::PoisonMutex<DesktopSyncRecord>>();
};

class DesktopSyncError {
 public:
  enum class Kind { SessionExpired, ServiceStatus, Unreachable, InvalidData, LocalProvider };
  static DesktopSyncError session_expired() { return {Kind::SessionExpired}; }
  static DesktopSyncError service_status(int status) { return {Kind::ServiceStatus, status}; }
  static DesktopSyncError unreachable() { return {Kind::Unreachable}; }
  static DesktopSyncError invalid_data() { return {Kind::InvalidData}; }
  static DesktopSyncError local_os(int code) { return {Kind::LocalProvider, code}; }
  static DesktopSyncError local_message(std::string m) { return {Kind::LocalProvider, 0, std::move(m)}; }
  Kind kind() const { return kind_; }
  std::string text() const;

 private:
  DesktopSyncError(Kind k, int code = 0, std::string message = {})
      : kind_(k), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int code_ = 0;  // HTTP status, or the OS error code of a local failure
  std::string message_;
};

std::string desktop_sync_error_to_string(DesktopSyncError error);

// Removes every trailing '/'; nothing else changes.
std::string_view apply_origin_rule(std::string_view origin);
// origin must already be under the origin rule.
bool is_allowed_api_base(std::string_view origin);
// The same test against a given comma-separated list (the build setting in production).
bool is_allowed_api_base_in(std::string_view bases, std::string_view origin);
bool desktop_sync_enabled(std::string_view origin);

std::expected<std::filesystem::path, std::string> resolve_app_cache_folder(shell::App& app);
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
