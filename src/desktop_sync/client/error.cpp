/*
 * Turns a DesktopSyncError into its message, choosing by kind and adding the status, detail or
 * local cause stored with it.
 */
#include "desktop_sync/client/error.hpp"

#include "common/http/http_status.hpp"

namespace quorvane::desktop_sync {

std::string DesktopSyncError::text() const {
  switch (kind_) {
    case Kind::SessionExpired: return "Quorvane file session expired";
    case Kind::ServiceStatus: {
      // Pads to three digits, so 7 reads "007"; a usual status such as 404 is unchanged.
      std::string s = std::to_string(status_);
      while (s.size() < 3) s.insert(s.begin(), '0');
      return "Quorvane file service returned " + s + " " + std::string(common::reason_phrase(status_));
    }
    case Kind::Unreachable:
      return detail_.empty() ? "Could not reach the Quorvane file service"
                             : "Could not reach the Quorvane file service: " + detail_;
    case Kind::InvalidData: return "The Quorvane file service returned invalid data";
    case Kind::LocalProvider:
      return "Local file provider: " + (cause_ ? cause_->text() : std::string());
  }
  // Reached just for a kind outside the enumerators, since each case above returns.
  return {};
}

std::string desktop_sync_error_to_string(DesktopSyncError error) { return error.text(); }

}  // namespace quorvane::desktop_sync
