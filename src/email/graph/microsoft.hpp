#pragma once
// The Microsoft settings shared by the sign-in, the token endpoint and Graph, and the
// bounds of every request to them.
#include "common/http/http_client.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.hpp"

namespace quorvane::email {

// The public client id of the application's registration (no client secret exists).
inline constexpr std::string_view MICROSOFT_CLIENT_ID = QUORVANE_MICROSOFT_CLIENT_ID;
inline constexpr std::string_view MICROSOFT_AUTHORIZE_URL =
    "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
inline constexpr std::string_view MICROSOFT_TOKEN_URL = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
inline constexpr std::string_view GRAPH_SCOPE = "https://graph.microsoft.com/Mail.Read offline_access";
inline constexpr std::string_view GRAPH_BASE = "https://graph.microsoft.com/v1.0";

// The endpoints in use. The test build may point them at an HTTPS peer on 127.0.0.1
// (seams MICROSOFT_LOGIN_BASE: replaces "https://login.microsoftonline.com"; GRAPH_BASE:
// replaces the Graph base); any other value of a seam is ignored.
std::string microsoft_authorize_url();
std::string microsoft_token_url();
std::string graph_base();

// Waits of one request to the identity platform or Graph.
struct MicrosoftTimeouts {
  long connect_ms = 30'000;
  long stall_s = 30;            // not one byte for this long abandons the request
  long total_ms = 10 * 60'000;  // one whole request, a raw message download included
  // An answer that trickles never meets stall_s; so, from the first byte of its body on,
  // every window of slow_window_ms must bring at least min_bytes_per_sec per second, as
  // any real server does (the test build may shorten the window: seam
  // MICROSOFT_SLOW_WINDOW_MS).
  long slow_window_ms = 30'000;
  long min_bytes_per_sec = 1024;
};

// The bounds in effect: the defaults with the test build's seam applied.
MicrosoftTimeouts effective_timeouts(MicrosoftTimeouts timeouts);

struct MicrosoftHttpError {
  enum class Kind {
    Transport,  // the HTTP client's failure (see `http`)
    TooLarge,   // the decoded answer outgrew its bound
    TooSlow,    // the answer came slower than the floor
    OutOfTime,  // the caller's deadline came first
  };
  Kind kind = Kind::Transport;
  common::HttpError http;  // for Transport
  std::string text;        // the display text
};

// Sends the request with the bounds above; the decoded body may hold at most max_body_bytes
// (bounded while it arrives, so a small compressed answer cannot grow without end); with a
// deadline the request also ends there. Any HTTP status is a success here.
std::expected<common::HttpResponse, MicrosoftHttpError> microsoft_send(
    common::HttpRequest request, const MicrosoftTimeouts& timeouts, std::size_t max_body_bytes,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace quorvane::email
