#pragma once
// A small blocking HTTPS client over libcurl: one request, one fresh handle, the program's
// own trust anchors (common/tls_trust), bounded waits. Generic: it knows no service.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST" or another verb ("PUT")
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::string body;                                           // POST body
  // Waits. A connection must be made within connect_timeout_ms; the transfer is abandoned
  // when fewer than 1 byte per second flows for stall_timeout_s; total_timeout_ms bounds the
  // whole request (0: no overall bound, for large downloads).
  long connect_timeout_ms = 30'000;
  long stall_timeout_s = 60;
  long total_timeout_ms = 0;
  // Redirects followed (0: none). Custom Authorization headers are never passed to another
  // host on a redirect, and redirects may only lead to the allowed protocols.
  long max_redirects = 10;
  std::string protocols = "https";
  // Streaming, for transfers too large to hold. When on_data is set the reply's body goes
  // to it piece by piece instead of into the response; returning false stops the transfer.
  std::function<bool(std::string_view)> on_data;
  // When upload is set it supplies the request body (upload_size bytes): it fills the
  // buffer and returns how much it wrote, 0 at the end.
  std::function<std::size_t(char*, std::size_t)> upload;
  std::uint64_t upload_size = 0;
  // Called as bytes move: received so far and expected (0: unknown), sent so far and to send.
  std::function<void(std::uint64_t got, std::uint64_t expected, std::uint64_t sent, std::uint64_t to_send)> on_progress;
  // A reply body held in memory larger than this ends the request (0: no bound).
  std::size_t max_body_bytes = 0;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string body;
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  int curl_code = 0;
  std::string text;  // the display text
};

// Sends the request and reads the whole reply. Any HTTP status is a success here; the
// caller judges it.
std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// "scheme://host[:port]" of an absolute URL, lower-cased scheme and host; nullopt when the
// text is not an absolute URL with a host.
std::optional<std::string> url_origin(std::string_view url);
// The host of an absolute URL (brackets of an IPv6 literal removed); nullopt when none.
std::optional<std::string> url_host(std::string_view url);

}  // namespace common
