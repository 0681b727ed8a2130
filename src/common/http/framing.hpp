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

// For a body that ended with its connection's close: whether that close was an end of the
// stream and not just a dropped connection. Over TLS only a close_notify ends it; that holds
// when libcurl's TLS library reports a close without one as a receive error (GnuTLS does),
// so with another library nothing proves it. A plain TCP close carries no such proof either
// way, and counts as an end.
bool close_ends_body(CURL* handle);

}  // namespace quorvane::common
