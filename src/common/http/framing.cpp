#include "common/http/framing.hpp"

#include <string_view>

namespace quorvane::common {

namespace {

bool has_token(const char* value, std::string_view token) {
  // A list of codings ("gzip, chunked"), compared without regard to ASCII case.
  std::string_view v(value ? value : "");
  for (std::size_t i = 0; i + token.size() <= v.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < token.size() && same; ++k) {
      char c = v[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == token[k];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

BodyFraming body_framing(CURL* handle) {
  long version = 0;
  if (curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version >= CURL_HTTP_VERSION_2_0)
    return BodyFraming::multiplexed;
  curl_header* h = nullptr;
  // Chunked coding wins over a Content-Length sent beside it, as HTTP/1.1 readers do.
  for (std::size_t i = 0;; ++i) {
    h = nullptr;
    if (curl_easy_header(handle, "transfer-encoding", i, CURLH_HEADER, -1, &h) != CURLHE_OK || !h) break;
    if (has_token(h->value, "chunked")) return BodyFraming::chunked;
    if (i + 1 >= h->amount) break;
  }
  if (curl_easy_header(handle, "content-length", 0, CURLH_HEADER, -1, &h) == CURLHE_OK) return BodyFraming::content_length;
  return BodyFraming::connection_close;
}

bool close_ends_body(CURL* handle) {
  char* scheme = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme) return false;
  const std::string_view s(scheme);
  if (s == "HTTP" || s == "http") return true;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version && std::string_view(info->ssl_version).starts_with("GnuTLS");
}

}  // namespace quorvane::common
