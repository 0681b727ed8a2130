/*
 * Fetches data from Microsoft Graph in three layers. graph_get checks the target, sends the
 * request and waits out throttling on the calling thread; graph_get_json parses the body it
 * returns; read_graph_profile_address picks the address out of the parsed profile. Errors travel
 * up as plain text, and no state is kept between calls.
 */
#include "email/graph.hpp"

#include "common/http_client.hpp"
#include "common/http_status.hpp"
#include "common/strict_json.hpp"

#include <chrono>
#include <limits>
#include <thread>

namespace app_lib::email {

// "7" and "+7" give 7, "120" gives 30, and "0" means no wait. An HTTP date, a negative number or
// an empty value gives the default of 2.
unsigned graph_retry_wait_secs(const std::optional<std::string>& retry_after) {
  if (!retry_after) return DEFAULT_RETRY_AFTER_SECS;
  std::string_view v(*retry_after);
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return DEFAULT_RETRY_AFTER_SECS;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return DEFAULT_RETRY_AFTER_SECS;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return DEFAULT_RETRY_AFTER_SECS;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n cannot wrap around. A number too large for 64 bits, such as
    // twenty nines, gets the default of 2 and not the cap.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return DEFAULT_RETRY_AFTER_SECS;
    n = n * 10 + d;
  }
  return n < MAX_RETRY_AFTER_SECS ? static_cast<unsigned>(n) : MAX_RETRY_AFTER_SECS;
}

std::expected<std::string, std::string> graph_get(std::string_view access_token, std::string_view url,
                                                  const MicrosoftTimeouts& timeouts) {
  // A stored cursor or a link in an answer could name any host; the token goes to Graph only.
  auto origin = common::url_origin(url);
  auto graph_origin = common::url_origin(graph_base());
  // A URL without a readable origin is refused as well, and is then quoted whole in the error.
  if (!origin || origin != graph_origin)
    return std::unexpected("refusing to send the Microsoft Graph token to " + (origin ? *origin : std::string(url)));
  common::HttpRequest req;
  req.url = std::string(url);
  req.headers = {{"Authorization", "Bearer " + std::string(access_token)}, {"Prefer", "IdType=\"ImmutableId\""}};
  req.connect_timeout_ms = timeouts.connect_ms;
  req.stall_timeout_s = timeouts.stall_s;
  req.total_timeout_ms = timeouts.total_ms;
  for (int retries = 0;; ++retries) {
    auto resp = common::http_send(req);  // a fresh handle each attempt
    if (!resp) return std::unexpected(resp.error().text);
    // With MAX_THROTTLE_RETRIES at 3 there are at most four requests; a 429 on the fourth falls
    // through and is reported as an error.
    if (resp->status == 429 && retries < MAX_THROTTLE_RETRIES) {
      std::this_thread::sleep_for(std::chrono::seconds(graph_retry_wait_secs(resp->header("Retry-After"))));
      continue;
    }
    if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
    int status = static_cast<int>(resp->status);
    return std::unexpected("Microsoft Graph returned " + std::to_string(status) + " " +
                           std::string(common::reason_phrase(status)));
  }
}

std::expected<common::Json, std::string> graph_get_json(std::string_view access_token, std::string_view url,
                                                        const MicrosoftTimeouts& timeouts) {
  auto body = graph_get(access_token, url, timeouts);
  if (!body) return std::unexpected(body.error());
  // Graph may repeat a member; as before, the later one counts.
  auto j = common::parse_json(*body, {.max_bytes = std::size_t{64} << 20, .allow_duplicate_keys = true});
  if (!j) return std::unexpected(j.error().message);
  return std::move(*j);
}

std::expected<std::string, std::string> read_graph_profile_address(std::string_view access_token,
                                                                   const MicrosoftTimeouts& timeouts) {
  auto j = graph_get_json(access_token, graph_base() + "/me?$select=mail,userPrincipalName", timeouts);
  if (!j) return std::unexpected(j.error());
  if (j->is_object()) {
    // A mail that is null or not a string falls through to userPrincipalName; an empty string is
    // accepted as it is.
    if (auto m = j->find("mail"); m != j->end() && m->is_string()) return m->get<std::string>();
    if (auto u = j->find("userPrincipalName"); u != j->end() && u->is_string()) return u->get<std::string>();
  }
  return std::unexpected(std::string("Microsoft profile has no mailbox address"));
}

}  // namespace app_lib::email
