/*
 * Builds the form bodies for the two token grants, posts them to the token endpoint and turns the
 * JSON answer into a TokenResponse. The code exchange and the refresh share exchange_graph_code
 * and differ only in the form they hand it; it sorts failures into the kinds of TokenError. On top
 * of it, refresh_graph_token decides by expiry whether to ask at all and builds a new GraphSecret
 * from the answer. Nothing is kept between calls, so a caller that drops the returned secret loses
 * a newly issued refresh token.
 */
#include "email/graph/oauth_token.hpp"

#include "common/http/http_client.hpp"
#include "common/json.hpp"
#include "common/strict_json.hpp"

#include <chrono>
#include <limits>

namespace quorvane::email {

std::string percent_encode(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  // Read as unsigned so that a byte from 0x80 up shifts to an index of 8 to 15; a negative char
  // would index outside the hex table.
  for (unsigned char c : bytes) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // A slash is 0x2F: the high four bits give '2' and the low four 'F', so it goes out as %2F.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
  using common::Json;
  // A repeated top-level member is a fault; the JSON library would keep the last.
  auto parsed = common::parse_json_noting_repeats(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (parsed->repeated_top_key) return std::unexpected("duplicate field `" + *parsed->repeated_top_key + "`");
  Json& j = parsed->value;
  if (!j.is_object()) return std::unexpected(std::string("invalid type: expected a token response object"));
  TokenResponse t;
  auto at = j.find("access_token");
  if (at == j.end()) return std::unexpected(std::string("missing field `access_token`"));
  if (!at->is_string()) return std::unexpected(std::string("invalid type for `access_token`: expected a string"));
  t.access_token = at->get<std::string>();
  if (auto rt = j.find("refresh_token"); rt != j.end() && !rt->is_null()) {
    if (!rt->is_string()) return std::unexpected(std::string("invalid type for `refresh_token`: expected a string"));
    t.refresh_token = rt->get<std::string>();
  }
  auto ei = j.find("expires_in");
  if (ei == j.end()) return std::unexpected(std::string("missing field `expires_in`"));
  // Checked against the signed range before the cast, so 9223372036854775808 is refused rather
  // than turned negative.
  if (ei->is_number_unsigned()) {
    auto v = ei->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(std::string("invalid value for `expires_in`: out of range"));
    t.expires_in = static_cast<std::int64_t>(v);
  } else if (ei->is_number_integer()) {
    // A negative lifetime is accepted and gives an expiry in the past, so the next call of
    // refresh_graph_token renews the token again.
    t.expires_in = ei->get<std::int64_t>();
  } else {
    return std::unexpected(std::string("invalid type for `expires_in`: expected an integer"));
  }
  return t;
}

std::string code_exchange_form(std::string_view code, std::string_view redirect_uri, std::string_view verifier) {
  // The verifier goes in unescaped, so it must hold unreserved characters only, as URL-safe base64
  // does. The code and the redirect URI are escaped because a "&" or "=" inside them would split
  // the form.
  return "client_id=" + std::string(MICROSOFT_CLIENT_ID) + "&grant_type=authorization_code&code=" +
         percent_encode(code) + "&redirect_uri=" + percent_encode(redirect_uri) +
         "&code_verifier=" + std::string(verifier);
}

std::string refresh_form(std::string_view refresh_token) {
  return "client_id=" + std::string(MICROSOFT_CLIENT_ID) + "&grant_type=refresh_token&refresh_token=" +
         percent_encode(refresh_token) + "&scope=" + percent_encode(GRAPH_SCOPE);
}

std::expected<TokenResponse, TokenError> exchange_graph_code(const std::string& form,
                                                             const MicrosoftTimeouts& timeouts) {
  common::HttpRequest req;
  req.method = "POST";
  req.url = microsoft_token_url();
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form;
  auto resp = microsoft_send(std::move(req), timeouts, TOKEN_ANSWER_MAX_BYTES);
  if (!resp) return std::unexpected(TokenError{TokenError::Kind::Unreachable, resp.error().text});
  // Decided before the body is parsed, so a refusal stays Refused whatever its body holds.
  if (resp->status < 200 || resp->status > 299)
    return std::unexpected(TokenError{TokenError::Kind::Refused, "Microsoft token request failed"});
  auto token = parse_token_response(resp->body);
  if (!token) return std::unexpected(TokenError{TokenError::Kind::Unreadable, "error decoding response body"});
  return *std::move(token);
}

std::int64_t unix_now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : secs.count();
}

std::expected<EmailSecret, TokenError> refresh_graph_token(EmailSecret secret, const MicrosoftTimeouts& timeouts,
                                                           bool force) {
  auto* graph = std::get_if<GraphSecret>(&secret);
  if (!graph) return secret;
  // With the clock at 1000 and the margin of 60, a token expiring at 1061 is still used and one
  // expiring at 1060 is refreshed.
  if (!force && graph->expires_at > unix_now_secs() + TOKEN_REFRESH_MARGIN_SECS) return secret;
  auto token = exchange_graph_code(refresh_form(graph->refresh_token), timeouts);
  if (!token) return std::unexpected(token.error());
  GraphSecret fresh;
  fresh.access_token = token->access_token;
  // An answer without a refresh token leaves the old one in use; without this the next refresh
  // would have nothing to send.
  fresh.refresh_token = token->refresh_token ? *token->refresh_token : graph->refresh_token;
  // Plain 64-bit addition, wrapping rather than overflowing on absurd answers.
  fresh.expires_at = static_cast<std::int64_t>(static_cast<std::uint64_t>(unix_now_secs()) +
                                               static_cast<std::uint64_t>(token->expires_in));
  return EmailSecret(std::move(fresh));
}

}  // namespace quorvane::email
