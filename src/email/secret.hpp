#pragma once
// A mailbox's secret as the transports use it. Its stored JSON form and the credential
// store belong to the mail commands.
#include <cstdint>
#include <string>
#include <variant>

namespace quorvane::email {
struct ImapSecret {
  std::string username;
  std::string password;
  std::string host;  // host name, optionally ":" and a port
  bool operator==(const ImapSecret&) const = default;
};
struct GraphSecret {
  std::string refresh_token;  // empty when the token endpoint gave none
  std::string access_token;
  std::int64_t expires_at = 0;  // Unix seconds at which the access token expires
  bool operator==(const GraphSecret&) const = default;
};
// Tagged by kind: "imap" or "graph", in that order.
using EmailSecret = std::variant<ImapSecret, GraphSecret>;
}  // namespace quorvane::email
