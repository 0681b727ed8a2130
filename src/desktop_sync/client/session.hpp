#pragma once
// A file-service session, a pairing under way, and the origin rule that decides which
// file-service bases may be paired with.
#include "common/text/uuid.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace quorvane::desktop_sync {

struct PendingPairing {
  std::string origin;
  std::string verifier;
  std::chrono::steady_clock::time_point created;
  common::Uuid user_id;
  common::Uuid tenant_id;
};

// A file-service session: the bearer credential (a secret: never logged or shown), whose
// tenant and user it belongs to, and the origin of the base it was made with. Its JSON
// form (keys credential, tenantId, userId, origin) is in desktop_sync/client/records.
struct Session {
  std::string credential;
  common::Uuid tenant_id;
  common::Uuid user_id;
  std::string origin;
  bool operator==(const Session&) const = default;
};

// The argument record naming whose recoveries a command works on.
struct RecoveryIdentity {
  std::string origin;
  common::Uuid tenant_id;
  common::Uuid user_id;
};

// Removes every trailing '/'; nothing else changes.
std::string_view apply_origin_rule(std::string_view origin);
// origin must already be under the origin rule.
bool is_allowed_api_base(std::string_view origin);
// The same test against a given comma-separated list (the build setting in production).
bool is_allowed_api_base_in(std::string_view bases, std::string_view origin);
bool desktop_sync_enabled(std::string_view origin);

}  // namespace quorvane::desktop_sync
