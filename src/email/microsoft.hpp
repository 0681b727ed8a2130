#pragma once
// The Microsoft settings shared by the sign-in, the token endpoint and Graph, and the
// bounded waits of every request to them.
#include <string>
#include <string_view>

#include "build_settings.hpp"

namespace app_lib::email {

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
  long stall_s = 60;           // less than 1 byte/s for this long abandons the request
  long total_ms = 10 * 60'000;  // whole request, raw message downloads included
};

}  // namespace app_lib::email
