#pragma once
// The Microsoft sign-in of a new mailbox: OAuth 2.0 authorization code with PKCE (S256) in
// the user's browser, the code received on a loopback listener (127.0.0.1, "/callback"),
// exchanged at the token endpoint; then the profile's address.
#include "common/text/utf8.hpp"
#include "email/graph/microsoft.hpp"
#include "email/graph/oauth_token.hpp"
#include "email/secret.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::email {

inline constexpr std::size_t PKCE_VERIFIER_BYTES = 32;
inline constexpr std::size_t CALLBACK_READ_BUFFER_BYTES = 8192;

// The port to the shell's opener: opens the URL with the user's default browser. The mail
// commands wire it to the opener service; tests pass a stand-in.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// Ends a sign-in's wait for the browser from another thread: the sign-in then fails with
// kSignInReplaced. Once the browser's request has been read, cancelling changes nothing.
class SignInCancel {
 public:
  void cancel();
  bool cancelled() const;
  // The sign-in's own: how to wake its wait (none once the wait is over).
  void set_waker(std::function<void()> wake);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;      // guarded by mu_
  std::function<void()> wake_;  // guarded by mu_
};

inline constexpr std::string_view kSignInReplaced = "Microsoft sign-in was replaced by a newer one";

struct SignInOptions {
  // How long the listener waits for the browser's redirect; the user may take a while, but
  // an abandoned sign-in must not hold its listener for ever.
  std::chrono::milliseconds browser_timeout = std::chrono::minutes(10);
  // Waits for reading the browser's request and writing the reply page.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(30);
  MicrosoftTimeouts http;
  std::shared_ptr<SignInCancel> cancel = {};
};

struct GraphSignIn {
  std::string address;  // exactly as the profile gave it
  GraphSecret secret;
};

// n bytes from the system's cryptographic random source.
std::expected<std::string, std::string> random_bytes(std::size_t n);

// 43 characters each: the verifier (URL-safe base64 of 32 random bytes, no padding) and the
// challenge (the same encoding of the SHA-256 of the verifier's ASCII text).
std::string pkce_challenge(std::string_view verifier);

// MICROSOFT_AUTHORIZE_URL with client_id, response_type, redirect_uri, response_mode, scope,
// code_challenge, code_challenge_method and prompt, in this order (no state parameter).
std::string authorize_url(std::string_view redirect_uri, std::string_view challenge);

// The decoded value of a query parameter of the request's first line ("+" as blank, %XX
// decoded, invalid UTF-8 replaced); the first match by exact name; nullopt when none.
std::optional<std::string> callback_query_param(std::string_view request, std::string_view name);

// access_token, refresh_token ("" when none), expires_at = now + expires_in.
GraphSecret graph_secret_from_token(const TokenResponse& token);

// The whole loopback sign-in. Errors: the random source's, the socket's or the opener's
// text; "Microsoft sign-in timed out" when the browser never calls back, and a text that
// says so when the first connection sends no request in time; kSignInReplaced; "Microsoft
// sign-in did not return a code"; the token endpoint's and Graph's texts.
std::expected<GraphSignIn, std::string> graph_sign_in(const UrlOpener& open_url, const SignInOptions& options = {});

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
using common::utf8_lossy;

}  // namespace quorvane::email
