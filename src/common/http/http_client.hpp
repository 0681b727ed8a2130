#pragma once
// A small blocking HTTPS client over libcurl: the program's own trust anchors
// (common/tls_trust), bounded waits, no cookies. Generic: it knows no service.
//
// A request is sent whole with http_send (the answer read into memory), or opened with
// http_open, which returns once the answer's head has arrived and hands out its body as a
// stream read in pieces, so a large download is never held whole.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::common {

// A request body produced while it is sent (a file streamed from disk), with its length
// declared up front as Content-Length.
struct HttpBodySource {
  std::uint64_t size = 0;
  // Fills up to n bytes of buf; the count (0 only at the end), or nullopt to abandon the send.
  std::function<std::optional<std::size_t>(char* buf, std::size_t n)> read;
};

// Idle connections kept for reuse by the requests that name this pool; one pool may serve
// several threads at once. A request sent whole gives its connection back when it succeeds;
// a stream, when its transfer ended cleanly and its body was read to the end.
class HttpPool;
std::shared_ptr<HttpPool> make_http_pool();

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, …
  std::string url;
  // Sent as given, in order. A name that is not an HTTP token or a value holding a control
  // character (CR, LF, NUL, …; the tab excepted) refuses the whole request unsent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                           // POST (or PUT) body held in memory
  std::optional<HttpBodySource> body_source;  // PUT body streamed from the caller
  // Waits. A connection must be made within connect_timeout_ms; the transfer is abandoned
  // when fewer than low_speed_bytes per second flow for stall_timeout_s (on average over
  // that time); total_timeout_ms bounds the whole request (0: no overall bound, for large
  // downloads).
  long connect_timeout_ms = 30'000;
  long stall_timeout_s = 60;
  long low_speed_bytes = 1;
  long total_timeout_ms = 0;
  // Redirects followed (0: none; a 3xx answer is then the answer). Custom Authorization
  // headers are never passed to another host on a redirect, and redirects may only lead to
  // the allowed protocols.
  long max_redirects = 10;
  std::string protocols = "https";
  bool accept_encoding = true;  // ask for gzip and deflate and decode them
  // false: the body of an answer outside 200..299 is not read (body_skipped is set).
  bool read_error_bodies = true;
  std::shared_ptr<HttpPool> pool;  // none: a fresh connection for this request
  // http_send only. When on_data is set the reply's body goes to it piece by piece instead
  // of into the response; returning false stops the transfer.
  std::function<bool(std::string_view)> on_data;
  // Called as bytes move: received so far and expected (0: unknown), sent so far and to send.
  std::function<void(std::uint64_t got, std::uint64_t expected, std::uint64_t sent, std::uint64_t to_send)> on_progress;
  // http_send only. Called once the head of each final (non-1xx) answer has arrived, with
  // its status and headers, before any of its body is taken; false ends the request there.
  std::function<bool(long status, const std::vector<std::pair<std::string, std::string>>& headers)> on_head;
  // Asked about once a second while the request runs, even when nothing arrives; false
  // abandons it (the caller knows why).
  std::function<bool()> keep_going;
  // A reply body held in memory larger than this ends the request (0: no bound).
  std::size_t max_body_bytes = 0;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string body;
  bool body_skipped = false;
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  // What failed, for callers that act on it without knowing libcurl's codes.
  enum class Kind {
    Refused,   // the request could not be built and was not sent
    Connect,   // no connection: the name did not resolve or the peer refused it
    Tls,       // the TLS handshake or the peer's certificate failed
    TimedOut,  // a wait ran out: the connection, the answer head or the next body bytes
    TooLarge,  // the reply outgrew max_body_bytes
    // The proxy the request goes through failed it: it could not be reached, or it answered
    // the request for a tunnel with an error of its own (proxy_status) — a 407, its error page.
    Proxy,
    Other,
  };
  int curl_code = 0;  // libcurl's code (0: none)
  std::string text;   // the display text
  // The status of the answer whose head had arrived before the failure (0: no answer).
  long status = 0;
  bool refused = false;  // the request could not be built and was not sent
  Kind kind = Kind::Other;
  // Kind::Proxy: the proxy's answer to the tunnel's request (0: it gave none), and its name
  // ("host:port", never its credentials). Its answer is never the peer's: `status` stays 0.
  long proxy_status = 0;
  std::string proxy;
};

// Sends the request and reads the whole reply. Any HTTP status is a success here; the
// caller judges it.
std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// An answer whose body is read in pieces. Used by one thread at a time.
class HttpStream {
 public:
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  long status() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  std::optional<std::string> header(std::string_view name) const;
  // Waits for body bytes (at most stall_timeout_s of the request without any arriving) and
  // copies up to out.size() of them; 0 means the body has ended.
  std::expected<std::size_t, HttpError> read(std::span<char> out);
  // The most body bytes this stream held in memory at once.
  std::size_t peak_buffered() const;

  struct Impl;
  explicit HttpStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends the request and returns once the answer's head has arrived (within
// stall_timeout_s, or total_timeout_ms when that is shorter). Any status is a success.
std::expected<std::unique_ptr<HttpStream>, HttpError> http_open(const HttpRequest& request);

// "scheme://host[:port]" of an absolute URL, lower-cased scheme and host; nullopt when the
// text is not an absolute URL with a host.
std::optional<std::string> url_origin(std::string_view url);
// The host of an absolute URL (brackets of an IPv6 literal removed); nullopt when none.
std::optional<std::string> url_host(std::string_view url);

// An HTTP token (RFC 9110 tchar), not empty.
bool is_http_token(std::string_view name);
// No control character other than the tab, and no DEL.
bool is_http_field_value(std::string_view value);

}  // namespace quorvane::common
