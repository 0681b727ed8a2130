#pragma once
// How an HTTP answer told where its body ends, as libcurl saw it: what a reader needs to know
// whether a body that arrived without a transfer error is the whole of it.
#include <curl/curl.h>

namespace quorvane::common {

enum class BodyFraming {
  content_length,  // a Content-Length: a shorter body is a transfer error
  chunked,         // chunked coding: a body without its last chunk is a transfer error
  multiplexed,     // HTTP/2 or later: the stream says where it ends
  connection_close,  // neither: the body ended when the connection closed, as a cut one does
};

// The framing of the last answer on the handle (its HTTP version and headers).
BodyFraming body_framing(CURL* handle);

// For bodies that ended with their connection's close: whether that close was an end of the
// stream and not just a dropped connection. Over TLS only the peer's close_notify ends it,
// and libcurl does not tell: with OpenSSL (the library Debian's libcurl.so.4 uses) a close
// without one reads as a clean end. The watch sees the alert itself, through the TLS context
// of each connection the handle makes. With GnuTLS, which libcurl makes report a close
// without close_notify as a receive error, a transfer that ended well has had one; with any
// other library nothing proves it. A plain TCP close carries no such proof either way, and
// counts as an end. One watch per handle, not moved once installed; one thread at a time.
class TlsCloseWatch {
 public:
  TlsCloseWatch() = default;
  TlsCloseWatch(const TlsCloseWatch&) = delete;
  TlsCloseWatch& operator=(const TlsCloseWatch&) = delete;

  // Watches the TLS connections that `handle` makes from now on.
  void install(CURL* handle);
  // Before each request on the handle.
  void start() {
    body_connection_ = nullptr;
    close_notify_ = false;
  }
  // From the handle's write callback, as body bytes arrive: notes the connection that
  // carries them (a pooled connection that closed meanwhile says its goodbye too, when the
  // next request on the handle looks at it).
  void body_arrives(CURL* handle);
  // After a request that ended without a transfer error.
  bool close_ends_body(CURL* handle) const;

  // Called by the TLS library (OpenSSL) when the peer of `connection` sends close_notify.
  void saw_close_notify(const void* connection) {
    if (connection != nullptr && connection == body_connection_) close_notify_ = true;
  }

 private:
  enum class Proof { none, watched, library_reports_cuts };
  Proof proof_ = Proof::none;
  const void* body_connection_ = nullptr;  // the OpenSSL SSL* of the answer read now
  bool close_notify_ = false;
};

}  // namespace quorvane::common
