#pragma once
// The client of the file service's desktop API: one frame for every request (base, bearer
// credential, time-outs, no redirects, no cookies) and one outcome rule.
#include "common/http_client.hpp"
#include "common/url.hpp"
#include "desktop_sync/api_records.hpp"
#include "desktop_sync/mod.hpp"

#include <expected>

namespace app_lib::desktop_sync {

// Scheme "https", no user name, no password, no fragment; host, port, path and query are
// not looked at.
bool is_plain_https_url(const common::Url& url);

// The outcome of sending an upload: the answer on 200 to 299; a transport failure
// (a request that could not be built included) Unreachable; 401 or 403 SessionExpired;
// any other status ServiceStatus. No body is read.
std::expected<common::HttpResponse, DesktopSyncError> check_upload_response(
    std::expected<common::HttpResponse, common::HttpError> sent);

}  // namespace app_lib::desktop_sync
