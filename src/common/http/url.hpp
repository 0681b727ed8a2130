#pragma once
// Absolute URLs taken apart (libcurl's parser), and the form encoding of query pairs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::common {

struct Url {
  std::string scheme;                  // lower case
  std::string username;                // empty when none
  std::optional<std::string> password;
  std::string host;                    // lower case; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;   // none when absent or the scheme's default
  std::string path;                    // "/" at least for http(s)
  std::optional<std::string> query;    // present (maybe empty) when the text has a '?'
  std::optional<std::string> fragment; // present (maybe empty) when the text has a '#'

  // "scheme://host[:port]", the port only when it is not the scheme's default.
  std::string origin() const;
};

// Parses an absolute URL with a host; nullopt when the text is not one.
std::optional<Url> parse_url(std::string_view text);

// application/x-www-form-urlencoded: ASCII letters, digits and *-._ stay, a blank becomes
// "+", every other byte "%XX".
std::string form_urlencode(std::string_view text);
// key=value pairs, each side form-encoded, joined by "&" in the order given.
std::string encode_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// Each "%" followed by two hexadecimal digits (either case) becomes that byte; any other
// "%" stays as it is, as does everything else ("+" included: this is not form decoding).
// The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace quorvane::common
