#pragma once
// Reads from Microsoft Graph: one authenticated GET that asks for immutable ids and waits
// and retries on throttling (429), its JSON form, and the profile's mailbox address.
// The bearer token is only ever sent to the Graph base's origin.
#include "common/json.hpp"
#include "email/microsoft.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::email {

inline constexpr int MAX_THROTTLE_RETRIES = 3;
inline constexpr unsigned DEFAULT_RETRY_AFTER_SECS = 2;
inline constexpr unsigned MAX_RETRY_AFTER_SECS = 30;

// Seconds to wait after a 429, from its Retry-After header (missing or not a plain decimal
// number: 2; capped at 30).
unsigned graph_retry_wait_secs(const std::optional<std::string>& retry_after);

// GET url (GRAPH_BASE + path, or a link Graph handed out) with the bearer token. A URL
// outside the Graph base's origin is refused before anything is sent:
// "refusing to send the Microsoft Graph token to <origin>". Other errors: the HTTP client's
// text, or "Microsoft Graph returned <status> <reason>".
std::expected<std::string, std::string> graph_get(std::string_view access_token, std::string_view url,
                                                  const MicrosoftTimeouts& timeouts = {});

// graph_get, then exactly one JSON value; the error of a bad body is the JSON reader's text.
std::expected<common::Json, std::string> graph_get_json(std::string_view access_token, std::string_view url,
                                                        const MicrosoftTimeouts& timeouts = {});

// "/me?$select=mail,userPrincipalName": `mail` when a string, else `userPrincipalName` when a
// string, else "Microsoft profile has no mailbox address". Returned as written.
std::expected<std::string, std::string> read_graph_profile_address(std::string_view access_token,
                                                                   const MicrosoftTimeouts& timeouts = {});

}  // namespace app_lib::email
