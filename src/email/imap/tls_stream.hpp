#pragma once
// A TLS stream for libetpan on OpenSSL: the program's trust anchors, host-name or IP
// checking, and bounded waits. Debian's libetpan does not verify server certificates, so
// IMAP never uses its own TLS.
#include <expected>
#include <string>

struct _mailstream;

namespace quorvane::email {

struct TlsStreamOptions {
  std::string host;  // DNS name or IP address written out; checked against the certificate
  unsigned short port = 993;
  int connect_timeout_ms = 30'000;
  int io_timeout_ms = 60'000;  // longest silence of the server within one read or write
  // A reply that trickles never meets io_timeout_ms; so, from its first byte on, every
  // slow_window_ms spent waiting for it must bring at least min_bytes_per_sec per second
  // (bytes of the reply, however the server cuts them into records), or the read fails at
  // the window's end as a silent server's does ("io: timed out waiting for the mail
  // server"). Only time spent waiting on the server counts, not the program's own work.
  int slow_window_ms = 60'000;
  int min_bytes_per_sec = 1024;
};

// Resolves, connects (each address in turn), and completes the TLS handshake. The result
// is a libetpan mailstream the caller owns (mailstream_close). Errors: the resolver's or
// the socket's text, "could not resolve to any address", "invalid dns name", or the TLS
// layer's description of a failed handshake.
std::expected<_mailstream*, std::string> open_tls_stream(const TlsStreamOptions& options);

// The last complete line received on a stream made by open_tls_stream (the tagged reply of
// the last command, when a command failed), without its line end; literals are no lines.
std::string tls_stream_last_line(_mailstream* stream);
// The first untagged NO, BAD or BYE line received since the last write ("" when none),
// also a BYE that came in place of the rest of a response after its literal.
std::string tls_stream_untagged_failure(_mailstream* stream);
// Changes the silence limit of later reads and writes (a LOGOUT after a finished run waits
// only briefly for its answer).
void tls_stream_set_io_timeout(_mailstream* stream, int io_timeout_ms);
// While set, a wait on the server calls hook(context) every quarter of a second it stays
// silent (a fetch keeps what it holds while the server makes it wait); null removes it.
void tls_stream_set_wait_hook(_mailstream* stream, void (*hook)(void*), void* context);
// The description of the last read or write failure on the stream ("" when none):
// "connection lost" when the peer closed, otherwise an "io: " text.
std::string tls_stream_error(_mailstream* stream);

}  // namespace quorvane::email
