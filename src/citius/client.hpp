#pragma once
// The court-portal session: one HTTP client with its cookie store, a fixed browser
// identity and the logged-in marker, and the error record of the whole portal side.
#include "citius/html.hpp"
#include "build_settings.hpp"
#include "common/json.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
class CredentialStore;
}

namespace app_lib::citius {

struct CitiusCredentials;

// ---- the error record ----

enum class CitiusErrorCode : std::uint8_t {
  NotConfigured = 0,
  CaptchaRequired = 1,
  InvalidCredentials = 2,
  Network = 3,
  UnexpectedResponse = 4,
};

// "not_configured", "captcha_required", ... (the serialised form).
std::string_view citius_error_code_text(CitiusErrorCode code);
// "NotConfigured", "CaptchaRequired", ... (the debug form).
std::string_view citius_error_code_variant(CitiusErrorCode code);
common::Json serialize_citius_error_code(CitiusErrorCode code);

struct CitiusError {
  CitiusErrorCode code;
  std::string message;
  // The text form: the message alone.
  const std::string& text() const { return message; }
  // CitiusError { code: CaptchaRequired, message: "..." }
  std::string debug() const;
};

CitiusError new_citius_error(CitiusErrorCode code, std::string_view text);

template <class T>
using CitiusResult = std::expected<T, CitiusError>;

// ---- settings of the build ----

inline constexpr std::string_view PORTAL_BASE_URL = "https://citius.tribunaisnet.mj.pt";
// The portal's forms-authentication cookie; compared byte for byte. A build setting.
inline constexpr std::string_view AUTH_COOKIE_NAME = QUORVANE_CITIUS_AUTH_COOKIE;
inline constexpr std::string_view PORTAL_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:128.0) Gecko/20100101 Firefox/128.0";

// ---- answers ----

struct FetchedPage {
  std::string url;  // final URL after redirects
  std::string body;  // UTF-8, invalid sequences replaced by U+FFFD
  std::uint16_t status = 0;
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
  // Headers of the final answer worth logging (content-type, server, location, cf-ray), in
  // that order, each with its first value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw bytes
};

// Limits that keep one stalled connection from holding the portal lock for ever.
struct CitiusClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer slower than one byte a second for this long is aborted.
  std::chrono::seconds stall_timeout{std::chrono::seconds(60)};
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

  // Requests through the one session. Errors: code network (from network_error).
  CitiusResult<HttpAnswer> send_get(const std::string& url);
  CitiusResult<HttpAnswer> send_post_form(const std::string& url, const FormPairs& pairs);

  // Whether the store holds AUTH_COOKIE_NAME for the base URL's path "/".
  bool has_session_cookie() const;
  // Drops every cookie and marks the client logged out.
  void clear_session();
  // Names of all unexpired cookies, sorted bytewise, duplicates removed.
  std::vector<std::string> cookie_names() const;

  struct Impl;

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

// Fetches; no status is judged here, a 404 or 500 is a successful result.
CitiusResult<FetchedPage> get_page(CitiusClient& client, std::string_view path);
CitiusResult<FetchedPage> post_form(CitiusClient& client, std::string_view path, const FormPairs& pairs);
CitiusResult<FetchedBytes> get_bytes(CitiusClient& client, std::string_view path);

// "network error: " and the error's text followed by each cause, joined by ": ".
CitiusError network_error(const std::vector<std::string>& chain);

// True when the text contains "login.aspx" (case-sensitive; callers lower-case first).
bool is_login_url(std::string_view url);

// "HTTP 302 Found url=... server=... location=..."
std::string response_summary(const HttpAnswer& answer);
// "302 Found": the status and its reason phrase.
std::string status_text(std::uint16_t status);

// ---- log-in and session check (callers hold the portal lock) ----

inline constexpr std::string_view LOGIN_PATH = "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";
inline constexpr std::string_view LANDING_PATH = "/habilus/myhabilus/Entrada.aspx";

// Confirms the session on the landing page. Errors: invalid_credentials when the portal
// sends its log-in page, unexpected_response for any other answer, network.
CitiusResult<void> check_session(CitiusClient& client);
// Reuses a session the portal still accepts, or logs in afresh through the log-in form.
CitiusResult<void> login(CitiusClient& client, const CitiusCredentials& credentials);
// login, then check_session.
CitiusResult<void> login_and_verify(CitiusClient& client, const CitiusCredentials& credentials);
// Loads the stored credentials (not_configured when there are none) and runs
// login_and_verify with them.
CitiusResult<void> verify_stored_credentials(CitiusClient& client, platform::CredentialStore& store);

// Diagnostic records of the log-in and session check; never a cookie value.
void log_page(const CitiusClient& client, std::string_view label, std::string_view summary, std::string_view body);
void log_body(std::string_view label, std::string_view body);

}  // namespace app_lib::citius
