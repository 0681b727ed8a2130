#pragma once
// Whether a failed libcurl transfer was failed by its proxy, for the clients that drive a
// libcurl handle of their own as well as for the shared one.
#include "common/http/http_client.hpp"

#include <curl/curl.h>

#include <optional>
#include <string_view>

namespace quorvane::common {

// The proxy's failure (Kind::Proxy, with a text that names the proxy and says what it did:
// "the proxy host:port answered 407 Proxy Authentication Required", "could not reach the
// proxy host:port: …"), or nullopt when the failure was not the proxy's. `detail` is
// libcurl's own text of the failure.
std::optional<HttpError> proxy_fault(CURL* handle, CURLcode rc, std::string_view detail);

}  // namespace quorvane::common
