#include "email/graph/microsoft.hpp"

#include "common/seams.hpp"
#include "common/text/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

namespace quorvane::email {
namespace {

// A seam value is honoured only for an https URL on the loopback address.
std::optional<std::string> loopback_seam(std::string_view name) {
  auto v = common::test_seam(name);
  if (!v || !v->starts_with("https://")) return std::nullopt;
  if (common::url_host(*v) != "127.0.0.1") return std::nullopt;
  while (!v->empty() && v->back() == '/') v->pop_back();
  return v;
}

constexpr std::string_view kLoginOrigin = "https://login.microsoftonline.com";

std::string login_url(std::string_view fixed) {
  if (auto base = loopback_seam("MICROSOFT_LOGIN_BASE")) return *base + std::string(fixed.substr(kLoginOrigin.size()));
  return std::string(fixed);
}

using Clock = std::chrono::steady_clock;

// A failure of this layer's own bounds, with no HTTP client error behind it. Built field
// by field: GCC 12 at -O3 warns (-Wmaybe-uninitialized) on the braced form's empty member.
MicrosoftHttpError own_failure(MicrosoftHttpError::Kind kind, std::string text) {
  MicrosoftHttpError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

}  // namespace

std::string microsoft_authorize_url() { return login_url(MICROSOFT_AUTHORIZE_URL); }
std::string microsoft_token_url() { return login_url(MICROSOFT_TOKEN_URL); }
std::string graph_base() {
  if (auto base = loopback_seam("GRAPH_BASE")) return *base;
  return std::string(GRAPH_BASE);
}

MicrosoftTimeouts effective_timeouts(MicrosoftTimeouts timeouts) {
  if (auto window = common::test_seam_ms("MICROSOFT_SLOW_WINDOW_MS")) timeouts.slow_window_ms = window->count();
  return timeouts;
}

std::expected<common::HttpResponse, MicrosoftHttpError> microsoft_send(
    common::HttpRequest request, const MicrosoftTimeouts& given, std::size_t max_body_bytes,
    std::optional<Clock::time_point> deadline) {
  const MicrosoftTimeouts timeouts = effective_timeouts(given);
  request.connect_timeout_ms = timeouts.connect_ms;
  request.stall_timeout_s = timeouts.stall_s;
  request.total_timeout_ms = timeouts.total_ms;
  bool deadline_binds = false;
  if (deadline) {
    // Rounded up: libcurl's bound then ends no earlier than the run's, so a transfer it
    // cuts there is told as the bound (asked for again next run), not as a failure.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) {
      return std::unexpected(own_failure(MicrosoftHttpError::Kind::OutOfTime,
                                         "error sending request: the run's time bound was reached"));
    }
    if (request.total_timeout_ms <= 0 || left < request.total_timeout_ms) {
      request.total_timeout_ms = std::max<long long>(1, left);
      deadline_binds = true;
    }
  }

  // The body is taken piece by piece (already decoded when the answer was compressed), so
  // both bounds hold while it arrives.
  std::string body;
  // ... into one string sized from the length the answer declares, when it was not
  // compressed on the way and fits the bound: grown by appends alone, a large download is
  // copied at each doubling and held twice at the last. Untouched room costs no memory.
  auto given_head = std::move(request.on_head);
  request.on_head = [&body, max_body_bytes, given_head](long status,
                                                        const std::vector<std::pair<std::string, std::string>>& headers) {
    if (given_head && !given_head(status, headers)) return false;
    std::optional<std::uint64_t> length;
    bool encoded = false;
    for (const auto& [name, value] : headers) {
      const std::string key = common::ascii_lower(name);
      if (key == "content-encoding" && common::ascii_lower(value) != "identity") encoded = true;
      if (key == "content-length") {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size()) length = n;
      }
    }
    if (length && !encoded && *length <= max_body_bytes && *length > body.capacity()) {
      try {
        body.reserve(static_cast<std::size_t>(*length));
      } catch (...) {
        // Grown as it arrives instead.
      }
    }
    return true;
  };
  bool too_large = false, too_slow = false;
  std::optional<Clock::time_point> window_start;
  std::uint64_t window_bytes = 0;
  const auto window = std::chrono::milliseconds(std::max<long>(1, timeouts.slow_window_ms));
  request.on_data = [&](std::string_view chunk) {
    if (chunk.size() > max_body_bytes - std::min(body.size(), max_body_bytes)) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    const auto now = Clock::now();
    if (!window_start) {
      window_start = now;
      window_bytes = chunk.size();
      return true;
    }
    window_bytes += chunk.size();
    const auto spent = now - *window_start;
    if (spent >= window) {
      const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
      if (window_bytes * 1000 < static_cast<std::uint64_t>(std::max<long>(0, timeouts.min_bytes_per_sec)) * ms) {
        too_slow = true;
        return false;
      }
      window_start = now;
      window_bytes = 0;
    }
    return true;
  };

  auto resp = common::http_send(request);
  if (too_large)
    return std::unexpected(own_failure(MicrosoftHttpError::Kind::TooLarge,
                                       "error reading body: the answer is larger than " +
                                           std::to_string(max_body_bytes) + " bytes"));
  if (too_slow)
    return std::unexpected(own_failure(MicrosoftHttpError::Kind::TooSlow,
                                       "error reading body: the answer came slower than " +
                                           std::to_string(timeouts.min_bytes_per_sec) + " bytes per second"));
  if (!resp) {
    if (deadline_binds && resp.error().kind == common::HttpError::Kind::TimedOut && Clock::now() >= *deadline)
      return std::unexpected(MicrosoftHttpError{MicrosoftHttpError::Kind::OutOfTime, resp.error(),
                                                "error sending request: the run's time bound was reached"});
    return std::unexpected(MicrosoftHttpError{MicrosoftHttpError::Kind::Transport, resp.error(), resp.error().text});
  }
  resp->body = std::move(body);
  return std::move(*resp);
}

}  // namespace quorvane::email
