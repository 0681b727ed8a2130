/*
 * Splits absolute URLs into their parts with libcurl's URL parser, and encodes and decodes the
 * text that goes in and out of them. parse_url normalizes as it goes: scheme and host become lower
 * case and a default port is dropped, so Url::origin gives equal text for equivalent URLs. User
 * name and password stay percent-encoded until a caller passes them to percent_decode.
 */
#include "common/http/url.hpp"

#include "common/http/curl_handles.hpp"
#include "common/text/hex.hpp"
#include "common/text/text.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

namespace quorvane::common {
namespace {

struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// With no flags, libcurl reports an absent port as an error instead of filling in the scheme's
// default, and leaves escapes undecoded.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  CurlText out;
  if (curl_url_get(u, which, &out.p, 0) != CURLUE_OK || !out.p) return std::nullopt;
  return std::string(out.p);
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += common::concat(":", std::to_string(*port));
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  UrlPtr u(curl_url());
  if (!u) return std::nullopt;
  std::string owned(text);
  // c_str() would end at an embedded NUL, and libcurl would then parse a shorter URL than the
  // caller passed.
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  // The flag admits schemes libcurl cannot transfer itself. No default scheme is asked for, so
  // text without one is refused.
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  Url url;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  url.scheme = ascii_lower(*scheme);
  url.host = ascii_lower(*host);
  url.username = part(u.get(), CURLUPART_USER).value_or("");
  url.password = part(u.get(), CURLUPART_PASSWORD);
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || end != port->data() + port->size() || value > 65535) return std::nullopt;
    bool is_default = (url.scheme == "https" && value == 443) || (url.scheme == "http" && value == 80);
    if (!is_default) url.port = static_cast<std::uint16_t>(value);
  }
  url.path = part(u.get(), CURLUPART_PATH).value_or("/");
  // libcurl drops an empty query or fragment; a '?' before the first '#' (or a '#' at
  // all) still makes one, as the URL Standard reads it.
  std::size_t hash = owned.find('#');
  std::size_t question = owned.find('?');
  if (hash != std::string::npos) url.fragment = part(u.get(), CURLUPART_FRAGMENT).value_or("");
  if (question != std::string::npos && (hash == std::string::npos || question < hash))
    url.query = part(u.get(), CURLUPART_QUERY).value_or("");
  return url;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Unsigned, because a byte from 0x80 up could otherwise be negative and index outside
      // digits. 0xC3 becomes "%C3".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
  }
  return out;
}

// Keeps order and duplicates, and writes '=' even for an empty value. The pair "a b", "1&2"
// becomes "a+b=1%262".
std::string encode_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back('&');
    out += form_urlencode(pairs[i].first);
    out.push_back('=');
    out += form_urlencode(pairs[i].second);
  }
  return out;
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. A '+' stays a plus, and an
// incomplete or non-hex escape such as "%4G" is copied unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>((hi << 4) | lo));
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace quorvane::common
