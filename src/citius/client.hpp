#pragma once
// The court-portal session: one HTTP client with its cookie store, a fixed browser
// identity and the logged-in marker, and the error record of the whole portal side.
#include "build_settings.hpp"
#include "citius/error.hpp"
#include "citius/pages/html.hpp"
#include "common/http/framing.hpp"
#include "common/json_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::citius {

// ---- settings of the build ----

inline constexpr std::string_view PORTAL_BASE_URL = "https://citius.tribunaisnet.mj.pt";
// The portal's forms-authentication cookie; compared byte for byte. A build setting.
inline constexpr std::string_view AUTH_COOKIE_NAME = QUORVANE_CITIUS_AUTH_COOKIE;
inline constexpr std::string_view PORTAL_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:128.0) Gecko/20100101 Firefox/128.0";

// ---- answers ----

// One page as the client read it, read once: every reader decides from this record. A page
// is a result only when its answer proved it whole: by its framing (a Content-Length,
// chunked coding, HTTP/2), or, when the connection's close ended it, by a close that was an
// end (over TLS, the peer's close_notify) and by the page's own document ending ("</html>").
// A fragment of markup (the case tree's service) has no end of its own: the close alone
// proves it.
struct FetchedPage {
  std::string url;  // final URL after redirects
  std::string body;  // the page as UTF-8 text, decoded from `charset` (html.hpp)
  std::uint16_t status = 0;
  common::BodyFraming framing = common::BodyFraming::content_length;
  std::string charset = "utf-8";
};

struct FetchedBytes {
  std::string url;
  std::uint16_t status = 0;
  std::string body;  // the bytes as received (after gzip decoding), not text
};

// One answer as the HTTP layer gives it: what the log-in and session check judge.
struct HttpAnswer {
  std::uint16_t status = 0;
  std::string url;
  // Headers of the final answer worth logging or judging (content-type, server, location,
  // cf-ray, content-range), in that order, each with its first value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw bytes
  // The body as text, read in its charset (decode_page).
  std::string text() const;
};

// Limits that keep one stalled or trickling connection from holding the portal lock for ever.
struct CitiusClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer moving fewer than min_bytes_per_second on average over this long is aborted:
  // a real portal always sends more.
  std::chrono::seconds stall_timeout{std::chrono::seconds(60)};
  long min_bytes_per_second = 1024;
  // Whole requests, redirects included: a page, and a document download.
  std::chrono::milliseconds page_timeout{std::chrono::minutes(5)};
  std::chrono::milliseconds document_timeout{std::chrono::minutes(30)};
  // A page body larger than this ends its request; a document larger than this is refused.
  std::size_t max_page_bytes = std::size_t{64} << 20;
  std::uint64_t max_document_bytes = std::uint64_t{1} << 30;
};

// Where the body of an answer goes while it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next bytes; false stops the transfer (see stop_error).
  virtual bool write(std::string_view bytes) = 0;
  // A new answer starts: the body of a redirect, or the request repeated after signing in
  // again, is not part of the one that counts.
  virtual void reset() = 0;
  // The body as far as it is held as text (all of a page; the start of an answer that is
  // no document), for telling the log-in page.
  virtual std::string_view held() const = 0;
  // Why write refused: an error ends the request with it; none means the sink holds what
  // it needs and the answer is judged on that.
  virtual std::optional<CitiusError> stop_error() const = 0;
};

// One answer without its body (that went to a sink).
struct AnswerHead {
  std::uint16_t status = 0;
  std::string url;  // final URL after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // as in HttpAnswer
  bool cut_short = false;  // the sink stopped the transfer holding what it needs
  // How the body told its end. A framed body that arrived without a transfer error is
  // whole; one that ended with its connection's close may have been cut there.
  common::BodyFraming framing = common::BodyFraming::content_length;
  // For a body ended by the close: whether that close was an end (common::close_ends_body).
  bool close_ends_body = false;
  bool framed() const { return framing != common::BodyFraming::connection_close; }
};

class CitiusClient {
 public:
  CitiusClient(CitiusClient&&) noexcept;
  CitiusClient& operator=(CitiusClient&&) noexcept;
  ~CitiusClient();

  // Set by a successful fresh log-in, cleared by clear_session.
  bool logged_in = false;

  // The base every portal path is resolved against (PORTAL_BASE_URL).
  const std::string& base_url() const;

  const CitiusClientOptions& options() const;

  // Requests through the one session, without the session check of the page reads (the
  // log-in and the session check judge their answers themselves). Errors: code network
  // (from network_error); unexpected_response for a form that would go to another origin.
  CitiusResult<HttpAnswer> send_get(const std::string& url);
  CitiusResult<HttpAnswer> send_post_form(const std::string& url, const FormPairs& pairs);
  // The same with the body handed to a sink, within `timeout` for the whole request; with
  // `from`, a GET asks for the bytes from that offset on ("Range: bytes={from}-").
  CitiusResult<AnswerHead> exchange(const std::string& url, const FormPairs* form, BodySink& sink,
                                    std::chrono::milliseconds timeout, std::optional<std::uint64_t> from = std::nullopt);

  // Whether the store holds AUTH_COOKIE_NAME for the base URL's path "/".
  bool has_session_cookie() const;
  // Drops every cookie and marks the client logged out.
  void clear_session();
  // Names of all unexpired cookies, sorted bytewise, duplicates removed.
  std::vector<std::string> cookie_names() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend CitiusResult<CitiusClient> new_citius_client(const CitiusClientOptions&);
  explicit CitiusClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds the client without sending any request. Errors: code network,
// "failed to create TLS verifier: {e}" or "failed to create HTTP client: {e}".
CitiusResult<CitiusClient> new_citius_client();
CitiusResult<CitiusClient> new_citius_client(const CitiusClientOptions& options);

// A path (resolved against the base URL) or an absolute http(s) URL.
CitiusResult<std::string> absolute_url(const CitiusClient& client, std::string_view path);

// Fetches; no status is judged here, a 404 or 500 is a successful result. A page that its
// answer does not prove whole (see FetchedPage) is asked for once more; when the second
// answer does not prove it either, the fetch fails with code network, "network error: {file}
// was cut short: its connection closed before the page ended". An answer that is
// the portal's log-in page (or a redirect to it) is never a result: under a SessionRenewal
// the client signs in again once and repeats the request; otherwise, or when that fails
// too, the fetch fails with code invalid_credentials, "session expired while reading
// {file}" (or `session_lost`, when given).
CitiusResult<FetchedPage> get_page(CitiusClient& client, std::string_view path, std::string_view session_lost = {});
CitiusResult<FetchedPage> post_form(CitiusClient& client, std::string_view path, const FormPairs& pairs,
                                    std::string_view session_lost = {});
// A form posted for a fragment of markup, not a page.
CitiusResult<FetchedPage> post_for_fragment(CitiusClient& client, std::string_view path, const FormPairs& pairs);
CitiusResult<FetchedBytes> get_bytes(CitiusClient& client, std::string_view path);
// The same session rules with the body handed to a sink (a document streamed to a file);
// `from` as in CitiusClient::exchange.
CitiusResult<AnswerHead> read_into(CitiusClient& client, std::string_view path, BodySink& sink,
                                   std::chrono::milliseconds timeout, std::optional<std::uint64_t> from = std::nullopt);

// A fresh sign-in of the client (the log-in, with the credentials it was made with).
using SignIn = std::function<CitiusResult<void>(CitiusClient&)>;

// While it lives, page reads that meet the log-in page sign in again through `sign_in`
// (once per read) and repeat the request. A failed sign-in is not tried again while it
// lives: every later read that meets the log-in page fails with "session expired and
// signing in again failed: {e}", the code of that sign-in's error.
class SessionRenewal {
 public:
  SessionRenewal(CitiusClient& client, SignIn sign_in);
  ~SessionRenewal();
  SessionRenewal(const SessionRenewal&) = delete;
  SessionRenewal& operator=(const SessionRenewal&) = delete;

 private:
  CitiusClient& client_;
};

// Whether a SessionRenewal lives and its sign-ins have not failed: a read that still met
// the log-in page under it met it right after a good sign-in.
bool session_renewal_holds(CitiusClient& client);

// An error that means the portal session is gone and could not be had again: the case (or
// the run) cannot go on reading pages.
bool is_session_error(const CitiusError& error);

// "network error: " and the error's text followed by each cause, joined by ": ".
CitiusError network_error(const std::vector<std::string>& chain);

// True when the text contains "login.aspx" (case-sensitive; callers lower-case first).
bool is_login_url(std::string_view url);

// "HTTP 302 Found url=... server=... location=..."
std::string response_summary(const HttpAnswer& answer);
// "302 Found": the status and its reason phrase.
std::string status_text(std::uint16_t status);

}  // namespace quorvane::citius
