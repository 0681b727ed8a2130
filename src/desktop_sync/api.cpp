/*
 * Holds two stateless rules of the file service client: which URLs count as plain https, and how
 * the outcome of an upload maps to an answer or a DesktopSyncError.
 */
#include "desktop_sync/api.hpp"

namespace app_lib::desktop_sync {

bool is_plain_https_url(const common::Url& url) {
  return url.scheme == "https" && url.username.empty() && !url.password && !url.fragment;
}

std::expected<common::HttpResponse, DesktopSyncError> check_upload_response(
    std::expected<common::HttpResponse, common::HttpError> sent) {
  // Must come before the status is read; the transport error's details are dropped.
  if (!sent) return std::unexpected(DesktopSyncError::unreachable());
  long status = sent->status;
  if (status >= 200 && status <= 299) return std::move(*sent);
  if (status == 401 || status == 403) return std::unexpected(DesktopSyncError::session_expired());
  return std::unexpected(DesktopSyncError::service_status(static_cast<std::uint16_t>(status)));
}

}  // namespace app_lib::desktop_sync
