#pragma once
// Reads from Microsoft Graph: one authenticated GET that asks for immutable ids and waits
// and retries on throttling (429), its JSON form, and the profile's mailbox address; a
// session that keeps a mailbox's token and refreshes it once when Graph refuses it.
// The bearer token is only ever sent to the Graph base's origin. Every answer is bounded
// while it arrives: JSON at GRAPH_JSON_MAX_BYTES, a message's content at the caller's bound.
#include "common/json_fwd.hpp"
#include "email/graph/microsoft.hpp"
#include "email/secret.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::email {

inline constexpr int MAX_THROTTLE_RETRIES = 3;
inline constexpr unsigned DEFAULT_RETRY_AFTER_SECS = 2;
inline constexpr unsigned MAX_RETRY_AFTER_SECS = 30;
// The largest JSON answer read (decoded size).
inline constexpr std::size_t GRAPH_JSON_MAX_BYTES = std::size_t{64} << 20;
// The largest message content downloaded (decoded size).
inline constexpr std::size_t GRAPH_MESSAGE_MAX_BYTES = std::size_t{100} << 20;
// The longest message or folder id put into a URL.
inline constexpr std::size_t GRAPH_ID_MAX_BYTES = 1024;

// Seconds to wait after a 429, from its Retry-After header (missing or not a plain decimal
// number: 2; capped at 30).
unsigned graph_retry_wait_secs(const std::optional<std::string>& retry_after);

// A Graph id as exactly one URL path segment: the bytes RFC 3986 allows in a segment
// (unreserved, sub-delims, ":" and "@") as they are, every other byte as %XX. None for an
// id that cannot be one segment whatever the encoding: empty, "." or "..", holding a control
// character, or longer than GRAPH_ID_MAX_BYTES.
std::optional<std::string> graph_path_segment(std::string_view id);
// An id for a log line or an error text: printable ASCII as it is, every other byte as
// \xNN, cut at 200 bytes (then "...").
std::string printable_graph_id(std::string_view id);

struct GraphError {
  enum class Kind {
    Transport,  // the HTTP client's failure; `http` says which
    Status,     // an answer outside 200–299 (after the throttling retries)
    TooLarge,   // the answer outgrew its bound
    TooSlow,    // the answer came slower than the floor
    OutOfTime,  // the caller's deadline came first
    BadJson,    // not one JSON value, or not the value asked for
    Token,      // the token could not be refreshed after Graph refused it
    Listing,    // a folder listing without end (it repeats a page, or has too many)
  };
  Kind kind = Kind::Transport;
  long status = 0;
  std::string code;  // Graph's error code of a refused request ("syncStateNotFound", ...), when given
  common::HttpError::Kind http = common::HttpError::Kind::Other;
  std::string text;  // the display text
  // Graph no longer knows the delta state the request named: 410 Gone, or one of the
  // error codes Graph gives for an expired or unknown sync state.
  bool sync_state_lost() const;
};

// Nothing more can be asked of Graph now: the sign-in is refused, the server cannot be
// reached, it still throttles after the retries, or the caller's deadline came.
bool ends_graph_requests(const GraphError& e);

struct GraphRequestOptions {
  std::size_t max_body_bytes = GRAPH_JSON_MAX_BYTES;
  std::optional<std::size_t> max_page_size;  // sent as Prefer: odata.maxpagesize=N
  MicrosoftTimeouts timeouts = {};
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
};

// GET url (GRAPH_BASE + path, or a link Graph handed out) with the bearer token. A URL
// outside the Graph base's origin is refused before anything is sent: "refusing to send
// the Microsoft Graph token to <origin>". A 429 is waited out and sent again up to 3 times
// (never past the deadline). Errors carry "Microsoft Graph returned <status> <reason>" for
// a refused request, else the HTTP client's or the bounds' text.
std::expected<std::string, GraphError> graph_request(std::string_view access_token, std::string_view url,
                                                     const GraphRequestOptions& options = {});

// graph_request with the JSON bound, errors as text.
std::expected<std::string, std::string> graph_get(std::string_view access_token, std::string_view url,
                                                  const MicrosoftTimeouts& timeouts = {});

// Exactly one JSON value of at most GRAPH_JSON_MAX_BYTES; the JSON reader's text otherwise.
std::expected<common::Json, std::string> parse_graph_json(std::string_view body);

// graph_request with the JSON bound, then exactly one JSON value (a bad body: BadJson with
// the JSON reader's text).
std::expected<common::Json, GraphError> graph_request_json(std::string_view access_token, std::string_view url,
                                                           const MicrosoftTimeouts& timeouts = {});

// graph_get, then exactly one JSON value; the error of a bad body is the JSON reader's text.
std::expected<common::Json, std::string> graph_get_json(std::string_view access_token, std::string_view url,
                                                        const MicrosoftTimeouts& timeouts = {});

// "/me?$select=mail,userPrincipalName": `mail` when a string, else `userPrincipalName` when a
// string, else "Microsoft profile has no mailbox address". Returned as written.
std::expected<std::string, std::string> read_graph_profile_address(std::string_view access_token,
                                                                   const MicrosoftTimeouts& timeouts = {});

// The requests of one pass with one mailbox's secret. When Graph answers 401, the token
// is refreshed (whatever its stored expiry) and the request sent once more; a token that a
// refresh just gave and Graph still refuses is not refreshed again. Every request ends by
// the deadline when there is one.
class GraphSession {
 public:
  GraphSession(GraphSecret secret, MicrosoftTimeouts timeouts,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  std::expected<common::Json, GraphError> get_json(std::string_view url,
                                                   std::optional<std::size_t> max_page_size = std::nullopt);
  std::expected<std::string, GraphError> get_bytes(std::string_view url, std::size_t max_bytes);

  // The secret now in use (refreshed when Graph refused the given token).
  const GraphSecret& secret() const { return secret_; }
  const MicrosoftTimeouts& timeouts() const { return timeouts_; }
  bool out_of_time() const;

 private:
  std::expected<std::string, GraphError> get(std::string_view url, GraphRequestOptions options);

  GraphSecret secret_;
  MicrosoftTimeouts timeouts_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string refreshed_token_;  // the access token the last forced refresh gave
};

}  // namespace quorvane::email
