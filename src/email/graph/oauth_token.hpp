#pragma once
// The identity platform's token endpoint: the code exchange at the end of the sign-in and
// the refresh of a stored access token shortly before it expires. Public client: no secret.
#include "email/graph/microsoft.hpp"
#include "email/secret.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::email {

inline constexpr std::int64_t TOKEN_REFRESH_MARGIN_SECS = 60;
// The most a token endpoint answer may hold.
inline constexpr std::size_t TOKEN_ANSWER_MAX_BYTES = std::size_t{1} << 20;

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;  // missing or null: none
  std::int64_t expires_in = 0;
};

// Every byte except A–Z a–z 0–9 - . _ ~ as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view bytes);

// Exactly one JSON object (then only white space) with a string access_token, an optional
// string-or-null refresh_token and an integer expires_in in the signed 64-bit range; other
// members are ignored, a repeated member fails. The error is the JSON reader's text.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);

// "client_id=…&grant_type=authorization_code&code=…&redirect_uri=…&code_verifier=…"
std::string code_exchange_form(std::string_view code, std::string_view redirect_uri, std::string_view verifier);
// "client_id=…&grant_type=refresh_token&refresh_token=…&scope=…"
std::string refresh_form(std::string_view refresh_token);

// A failure of the token endpoint. Callers branch on the kind (a refusal means the sign-in
// is no longer good); the text is what the page is told.
struct TokenError {
  enum class Kind {
    Unreachable,  // the HTTP client's text, or the bounds' text of microsoft_send
    Refused,      // "Microsoft token request failed": a status outside 200–299
    Unreadable,   // "error decoding response body"
  };
  Kind kind = Kind::Unreachable;
  std::string text;
};

// POSTs the form.
std::expected<TokenResponse, TokenError> exchange_graph_code(const std::string& form,
                                                             const MicrosoftTimeouts& timeouts = {});

// Whole Unix seconds now; 0 before the epoch.
std::int64_t unix_now_secs();

// Returns the secret to use from now on: unchanged for an IMAP secret or when the access
// token is valid for more than 60 more seconds; otherwise refreshed (keeping the old refresh
// token when the answer has none). `force` refreshes a Graph secret whatever its expiry
// (Graph refused the token). Stores nothing.
std::expected<EmailSecret, TokenError> refresh_graph_token(EmailSecret secret, const MicrosoftTimeouts& timeouts = {},
                                                           bool force = false);

}  // namespace quorvane::email
