/*
 * Classifies how the last answer's body was delimited and, for one ended by its connection
 * closing, decides whether that close proves it whole. The watch must be installed before the
 * handle connects and restarted before each request. Body bytes then fix which connection counts,
 * and the alert callback, reached through a slot in the TLS context, records a close_notify from
 * that connection alone. The verdict is read once the transfer has ended.
 */
#include "common/http/framing.hpp"

#include <openssl/ssl.h>

#include <string_view>

namespace quorvane::common {

namespace {

bool has_token(const char* value, std::string_view token) {
  // A list of codings ("gzip, chunked"), compared without regard to ASCII case.
  std::string_view v(value ? value : "");
  // Adding on the left avoids unsigned wrap-around when the value is shorter than the token;
  // `token` itself must be lower case, since only the value is folded.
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
    // Request -1 means the last response, so a redirect's headers don't count; `i` walks repeated
    // headers of the same name.
    if (curl_easy_header(handle, "transfer-encoding", i, CURLH_HEADER, -1, &h) != CURLHE_OK || !h) break;
    if (has_token(h->value, "chunked")) return BodyFraming::chunked;
    if (i + 1 >= h->amount) break;
  }
  if (curl_easy_header(handle, "content-length", 0, CURLH_HEADER, -1, &h) == CURLHE_OK) return BodyFraming::content_length;
  return BodyFraming::connection_close;
}

namespace {

// Our slot in each OpenSSL context libcurl makes: the watch of its handle.
int watch_slot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// The low byte of `value` is the alert's description and the next its level: a warning
// close_notify arrives as 0x0100, and masking leaves 0.
void on_tls_info(const SSL* ssl, int where, int value) {
  // Alerts the peer sent, not the ones libcurl sends when it closes the connection itself.
  if (!(where & SSL_CB_ALERT) || !(where & SSL_CB_READ) || (value & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
  if (auto* watch = static_cast<TlsCloseWatch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), watch_slot())))
    watch->saw_close_notify(ssl);
}

// Failure to attach still lets the connection proceed; with no alert recorded, its close is later
// judged unproven.
CURLcode on_tls_context(CURL*, void* ctx, void* watch) {
  auto* context = static_cast<SSL_CTX*>(ctx);
  if (watch_slot() < 0 || SSL_CTX_set_ex_data(context, watch_slot(), watch) != 1) return CURLE_OK;
  SSL_CTX_set_info_callback(context, on_tls_info);
  return CURLE_OK;
}

bool library_is(std::string_view name) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version && std::string_view(info->ssl_version).starts_with(name);
}

}  // namespace

// A handle holds one context callback, so setting another afterwards disconnects this watch while
// `proof_` stays `watched`.
void TlsCloseWatch::install(CURL* handle) {
  proof_ = Proof::none;
  if (library_is("OpenSSL") && curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, on_tls_context) == CURLE_OK) {
    proof_ = Proof::watched;
  } else if (library_is("GnuTLS")) {
    proof_ = Proof::library_reports_cuts;
  }
}

void TlsCloseWatch::body_arrives(CURL* handle) {
  if (proof_ != Proof::watched || body_connection_ != nullptr) return;
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info && info->backend == CURLSSLBACKEND_OPENSSL)
    body_connection_ = info->internals;
}

// With `watched`, an answer that delivered no body bytes yields false, because no connection was
// noted to match the alert.
bool TlsCloseWatch::close_ends_body(CURL* handle) const {
  char* scheme = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme) return false;
  const std::string_view s(scheme);
  if (s == "HTTP" || s == "http") return true;
  switch (proof_) {
    case Proof::watched: return close_notify_;
    case Proof::library_reports_cuts: return true;
    case Proof::none: return false;
  }
  return false;
}

}  // namespace quorvane::common
