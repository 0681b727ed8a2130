/*
 * Sends authenticated GETs to Microsoft Graph and turns each outcome into a body, parsed JSON or a
 * classified GraphError. Every request here goes through graph_request, which checks the URL's
 * origin before it attaches the token and waits out throttling. The free functions add JSON
 * parsing or reduce errors to text, while GraphSession keeps a token across requests and renews it
 * after a 401. A session changes its secret without a lock, so it must not be used from two
 * threads at once, and its secret must be read after the last request to catch a renewal.
 */
#include "email/graph/reads.hpp"

#include "common/http/http_client.hpp"
#include "common/http/http_status.hpp"
#include "common/strict_json.hpp"
#include "common/text/text.hpp"
#include "email/graph/oauth_token.hpp"

#include <chrono>
#include <limits>
#include <thread>

namespace quorvane::email {
namespace {

using Clock = std::chrono::steady_clock;

// The error code of a refused request's body, {"error":{"code":"…"}}; "" when none.
std::string error_code_of(std::string_view body) {
  // An error body past these bounds yields no code, and the request then fails with its status
  // alone; sync_state_lost can recognise such an answer only by 410.
  auto j = common::parse_json(body, {.max_bytes = 64 * 1024, .max_depth = 16, .max_values = 4096,
                                     .allow_duplicate_keys = true});
  if (!j || !j->is_object()) return "";
  auto e = j->find("error");
  if (e == j->end() || !e->is_object()) return "";
  auto c = e->find("code");
  if (c == e->end() || !c->is_string()) return "";
  return c->get<std::string>();
}

GraphError from_send(const MicrosoftHttpError& e) {
  GraphError g;
  switch (e.kind) {
    case MicrosoftHttpError::Kind::Transport: g.kind = GraphError::Kind::Transport; break;
    case MicrosoftHttpError::Kind::TooLarge: g.kind = GraphError::Kind::TooLarge; break;
    case MicrosoftHttpError::Kind::TooSlow: g.kind = GraphError::Kind::TooSlow; break;
    case MicrosoftHttpError::Kind::OutOfTime: g.kind = GraphError::Kind::OutOfTime; break;
  }
  // Copied for every kind, but ends_graph_requests consults it only when the kind is Transport.
  g.http = e.http.kind;
  g.text = e.text;
  return g;
}

bool is_segment_byte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The slash, "?", "#" and "%" are not in this list, so an id holding them can neither end its
  // segment nor begin a query. A "%" already in the id is escaped again, to %25.
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

unsigned graph_retry_wait_secs(const std::optional<std::string>& retry_after) {
  if (!retry_after) return DEFAULT_RETRY_AFTER_SECS;
  std::string_view v(*retry_after);
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return DEFAULT_RETRY_AFTER_SECS;
  // One leading plus is allowed: "+5" waits 5 seconds, while "+" alone falls back to the default
  // like an empty value.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return DEFAULT_RETRY_AFTER_SECS;
  std::uint64_t n = 0;
  for (char c : v) {
    // Retry-After may also be an HTTP date; its letters end up here, so a date gives the default
    // wait.
    if (c < '0' || c > '9') return DEFAULT_RETRY_AFTER_SECS;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests whether n * 10 + d would pass the 64-bit maximum before computing it. A number that
    // long counts as unreadable and gives 2 seconds, not the cap of 30.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return DEFAULT_RETRY_AFTER_SECS;
    n = n * 10 + d;
  }
  // 12 stays 12 and 120 becomes 30; 0 stays 0, so the request is sent again at once.
  return n < MAX_RETRY_AFTER_SECS ? static_cast<unsigned>(n) : MAX_RETRY_AFTER_SECS;
}

std::optional<std::string> graph_path_segment(std::string_view id) {
  // "." and ".." are steps within a path and would make the URL name another resource. The length
  // is measured before escaping, so an id of 1024 bytes can grow to 3072 in the URL.
  if (id.empty() || id == "." || id == ".." || id.size() > GRAPH_ID_MAX_BYTES) return std::nullopt;
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (is_segment_byte(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string printable_graph_id(std::string_view id) {
  static const char* hex = "0123456789abcdef";
  constexpr std::size_t kMost = 200;
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Checked before a byte is added, so an escape is never cut in half: at 199 characters a
    // newline still goes in whole as \x0a, making 203, and the dots follow only if more of the id
    // remains.
    if (out.size() >= kMost) {
      out += "...";
      break;
    }
    auto c = static_cast<unsigned char>(id[i]);
    // The backslash is escaped too, so an id that literally contains \x0a cannot be confused with
    // one that holds a newline.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool GraphError::sync_state_lost() const {
  if (kind != Kind::Status) return false;
  if (status == 410) return true;
  const std::string c = common::ascii_lower(code);
  // The codes count only with a 4xx status, compared without regard to case. The same code on a
  // 5xx is not taken as lost state, which matters because the sync answers lost state by listing
  // the folder anew.
  return status >= 400 && status <= 499 &&
         (c == "syncstatenotfound" || c == "syncstateinvalid" || c == "resyncrequired");
}

bool ends_graph_requests(const GraphError& e) {
  switch (e.kind) {
    case GraphError::Kind::Token:
    case GraphError::Kind::OutOfTime:
      return true;
    case GraphError::Kind::Transport:
      // Other transport failures concern one request only, and the next may still succeed.
      return e.http == common::HttpError::Kind::Connect || e.http == common::HttpError::Kind::Tls ||
             e.http == common::HttpError::Kind::Refused;
    case GraphError::Kind::Status:
      // graph_request returns a 429 only once its own retries are used up, so throttling is known
      // to persist here.
      return e.status == 401 || e.status == 429;
    default:
      return false;
  }
}

std::expected<std::string, GraphError> graph_request(std::string_view access_token, std::string_view url,
                                                     const GraphRequestOptions& options) {
  // A stored cursor or a link in an answer could name any host; the token goes to Graph only.
  auto origin = common::url_origin(url);
  auto graph_origin = common::url_origin(graph_base());
  // The first test is needed because two origins that both fail to parse would compare equal.
  if (!origin || origin != graph_origin) {
    // The kind stays at its default, Transport; together with Refused below, ends_graph_requests
    // counts this as an end to all requests.
    GraphError e;
    e.http = common::HttpError::Kind::Refused;
    e.text = "refusing to send the Microsoft Graph token to " + (origin ? *origin : std::string(url));
    return std::unexpected(std::move(e));
  }
  // Graph's ordinary message ids change when a message moves to another folder; immutable ones let
  // an id stored by an earlier run still match. A page size of 50 appends ",
  // odata.maxpagesize=50".
  std::string prefer = "IdType=\"ImmutableId\"";
  if (options.max_page_size) prefer += ", odata.maxpagesize=" + std::to_string(*options.max_page_size);
  for (int retries = 0;; ++retries) {
    common::HttpRequest req;  // a fresh handle each attempt
    req.url = std::string(url);
    req.headers = {{"Authorization", "Bearer " + std::string(access_token)}, {"Prefer", prefer}};
    auto resp = microsoft_send(std::move(req), options.timeouts, options.max_body_bytes, options.deadline);
    if (!resp) return std::unexpected(from_send(resp.error()));
    // With 3 retries allowed there are at most four sends; a 429 on the fourth falls through to
    // the Status error below.
    if (resp->status == 429 && retries < MAX_THROTTLE_RETRIES) {
      auto wait = std::chrono::seconds(graph_retry_wait_secs(resp->header("Retry-After")));
      // Gives up before sleeping when the wait would end at or after the deadline: with 10 seconds
      // left, a wait of 10 fails now.
      if (options.deadline && Clock::now() + wait >= *options.deadline) {
        GraphError e;
        e.kind = GraphError::Kind::OutOfTime;
        e.text = "error sending request: the run's time bound was reached";
        return std::unexpected(std::move(e));
      }
      std::this_thread::sleep_for(wait);
      continue;
    }
    if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
    GraphError e;
    e.kind = GraphError::Kind::Status;
    e.status = resp->status;
    e.code = error_code_of(resp->body);
    const int status = static_cast<int>(resp->status);
    e.text = "Microsoft Graph returned " + std::to_string(status) + " " + std::string(common::reason_phrase(status));
    return std::unexpected(std::move(e));
  }
}

std::expected<std::string, std::string> graph_get(std::string_view access_token, std::string_view url,
                                                  const MicrosoftTimeouts& timeouts) {
  auto body = graph_request(access_token, url,
                            {.max_body_bytes = GRAPH_JSON_MAX_BYTES, .max_page_size = std::nullopt, .timeouts = timeouts});
  // Only the text survives here; a caller that must branch on the status or the kind needs
  // graph_request_json instead.
  if (!body) return std::unexpected(body.error().text);
  return std::move(*body);
}

std::expected<common::Json, std::string> parse_graph_json(std::string_view body) {
  // Graph may repeat a member; as before, the later one counts.
  auto j = common::parse_json(body, {.max_bytes = GRAPH_JSON_MAX_BYTES, .allow_duplicate_keys = true});
  if (!j) return std::unexpected(j.error().message);
  return std::move(*j);
}

namespace {
// An answer's body as JSON; one that is not JSON is the answer's fault.
std::expected<common::Json, GraphError> graph_json_of(std::expected<std::string, GraphError> body) {
  if (!body) return std::unexpected(std::move(body.error()));
  auto j = parse_graph_json(*body);
  if (!j) {
    GraphError e;
    e.kind = GraphError::Kind::BadJson;
    e.text = j.error();
    return std::unexpected(std::move(e));
  }
  return std::move(*j);
}
}  // namespace

std::expected<common::Json, GraphError> graph_request_json(std::string_view access_token, std::string_view url,
                                                           const MicrosoftTimeouts& timeouts) {
  auto body = graph_request(access_token, url,
                            {.max_body_bytes = GRAPH_JSON_MAX_BYTES, .max_page_size = std::nullopt, .timeouts = timeouts});
  return graph_json_of(std::move(body));
}

std::expected<common::Json, std::string> graph_get_json(std::string_view access_token, std::string_view url,
                                                        const MicrosoftTimeouts& timeouts) {
  auto body = graph_get(access_token, url, timeouts);
  if (!body) return std::unexpected(body.error());
  return parse_graph_json(*body);
}

std::expected<std::string, std::string> read_graph_profile_address(std::string_view access_token,
                                                                   const MicrosoftTimeouts& timeouts) {
  auto j = graph_get_json(access_token, graph_base() + "/me?$select=mail,userPrincipalName", timeouts);
  if (!j) return std::unexpected(j.error());
  if (j->is_object()) {
    // A null address is passed over like a missing one, but an empty string is returned as it
    // stands.
    if (auto m = j->find("mail"); m != j->end() && m->is_string()) return m->get<std::string>();
    if (auto u = j->find("userPrincipalName"); u != j->end() && u->is_string()) return u->get<std::string>();
  }
  return std::unexpected(std::string("Microsoft profile has no mailbox address"));
}

GraphSession::GraphSession(GraphSecret secret, MicrosoftTimeouts timeouts, std::optional<Clock::time_point> deadline)
    : secret_(std::move(secret)), timeouts_(timeouts), deadline_(deadline) {}

bool GraphSession::out_of_time() const { return deadline_ && Clock::now() >= *deadline_; }

std::expected<std::string, GraphError> GraphSession::get(std::string_view url, GraphRequestOptions options) {
  // The session's timeouts and deadline replace whatever the caller's options carry, so one
  // deadline bounds all requests of the session.
  options.timeouts = timeouts_;
  options.deadline = deadline_;
  auto first = graph_request(secret_.access_token, url, options);
  // Only a 401 goes on from here, and not when the refused token is the one a forced refresh just
  // gave, which would renew without end. The emptiness test keeps an empty stored token from
  // matching the initial empty refreshed_token_ and so missing its refresh.
  if (first || first.error().kind != GraphError::Kind::Status || first.error().status != 401 ||
      (!refreshed_token_.empty() && refreshed_token_ == secret_.access_token))
    return first;
  // The token was refused before its stored expiry (revoked, or the clocks disagree).
  auto refreshed = refresh_graph_token(EmailSecret{secret_}, timeouts_, /*force=*/true);
  if (!refreshed) {
    // The failed refresh takes the place of the 401 in the error, under the kind Token, which
    // ends_graph_requests treats as final.
    GraphError e;
    e.kind = GraphError::Kind::Token;
    e.text = refreshed.error().text;
    return std::unexpected(std::move(e));
  }
  // Replaced before the second send, so later requests start with the new token and secret() hands
  // out the new refresh token as well.
  if (const auto* graph = std::get_if<GraphSecret>(&*refreshed)) secret_ = *graph;
  refreshed_token_ = secret_.access_token;
  // This outcome is final: a second 401 goes back to the caller as a Status error.
  return graph_request(secret_.access_token, url, options);
}

std::expected<common::Json, GraphError> GraphSession::get_json(std::string_view url,
                                                               std::optional<std::size_t> max_page_size) {
  auto body = get(url, {.max_body_bytes = GRAPH_JSON_MAX_BYTES, .max_page_size = max_page_size});
  return graph_json_of(std::move(body));
}

std::expected<std::string, GraphError> GraphSession::get_bytes(std::string_view url, std::size_t max_bytes) {
  return get(url, {.max_body_bytes = max_bytes, .max_page_size = std::nullopt});
}

}  // namespace quorvane::email
