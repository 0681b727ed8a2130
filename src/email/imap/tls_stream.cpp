#include "email/imap/tls_stream.hpp"

#include "common/os_error.hpp"
#include "common/http/tls_trust.hpp"
#include "email/imap/line_scan.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libetpan/libetpan.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>

namespace quorvane::email {
namespace {

struct StreamData {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int io_timeout_ms = 60'000;
  int slow_window_ms = 60'000;
  int min_bytes_per_sec = 1024;
  // The reply being received: whether its first byte came, the time spent waiting for it
  // and the bytes received in the current slow window.
  bool replying = false;
  std::chrono::steady_clock::duration waited{};
  std::uint64_t window_bytes = 0;
  // Time spent waiting since the last bytes of the reply, or since the command was written.
  std::chrono::steady_clock::duration silent{};
  ImapLineScanner lines;  // the last line and the untagged failures, literals left out
  std::string error;
  // Called between the slices of a wait on the server (see tls_stream_set_wait_hook).
  void (*wait_hook)(void*) = nullptr;
  void* wait_hook_context = nullptr;
  ~StreamData() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

constexpr const char* kTimedOut = "io: timed out waiting for the mail server";
// How long a wait on the server runs before its hook is called, when one is set.
constexpr std::int64_t kWaitHookSliceMs = 250;

StreamData* data_of(mailstream_low* s) { return static_cast<StreamData*>(s->data); }

std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A reply's pace, as curl's low-speed limit counts it: from the reply's first byte, every
// slow window spent waiting on the server must have brought min_bytes_per_sec per second
// of the reply, or the reply ends as a silent one does. The clock runs only while the
// program waits on the socket, so its own work between reads never counts against the
// server. The check is made by the wait itself: a trickle of small records is cut off at
// the window's end as a silent server is at its limit.
bool window_spent(StreamData* d) {
  if (!d->replying) return false;
  const auto window = std::chrono::milliseconds(d->slow_window_ms);
  if (d->waited < window) return false;
  const auto least =
      static_cast<std::uint64_t>(d->min_bytes_per_sec) * static_cast<std::uint64_t>(d->slow_window_ms) / 1000;
  if (d->window_bytes < least) return true;
  d->waited = {};  // fast enough: a new window begins
  d->window_bytes = 0;
  return false;
}

// Waits until fd is ready for the direction OpenSSL asked for; false on time-out or error.
// The silence limit counts the waits since the last bytes of the reply (or the command's
// write), so bytes that never complete a TLS record do not keep a connection alive; within
// a reply a wait also ends with what is left of the current slow window.
bool wait_fd(StreamData* d, int ssl_err) {
  pollfd p{d->fd, static_cast<short>(ssl_err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  const auto limit = std::chrono::milliseconds(d->io_timeout_ms);
  while (true) {
    auto wait = limit - d->silent;
    if (d->replying) {
      const auto left = std::chrono::milliseconds(d->slow_window_ms) - d->waited;
      if (left < wait) wait = left;
    }
    auto ms = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (d->wait_hook) ms = std::min<std::int64_t>(ms, kWaitHookSliceMs);
    const auto began = std::chrono::steady_clock::now();
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX)));
    const auto spent = std::chrono::steady_clock::now() - began;
    d->silent += spent;
    if (d->replying) d->waited += spent;
    // Bytes that keep coming without completing a record bring nothing of the reply: the
    // window is judged however the wait ended.
    if (window_spent(d) || d->silent >= limit) {
      d->error = kTimedOut;
      return false;
    }
    if (r > 0) return true;
    // The hook's own work is not waiting on the server: it counts against neither limit.
    if (r == 0 && d->wait_hook) d->wait_hook(d->wait_hook_context);
    if (r < 0 && errno != EINTR) {
      d->error = "io: " + common::os_error_text(errno);
      return false;
    }
  }
}

// Counts a read's bytes towards the reply's current window.
bool fast_enough(StreamData* d, size_t n) {
  if (!d->replying) {  // the silence before a reply's first byte is io_timeout_ms's
    d->replying = true;
    d->waited = {};
    d->window_bytes = n;
    return true;
  }
  d->window_bytes += n;
  return !window_spent(d);
}

void note_received(StreamData* d, const char* buf, size_t n) { d->lines.feed(std::string_view(buf, n)); }

ssize_t tls_read(mailstream_low* s, void* buf, size_t count) {
  StreamData* d = data_of(s);
  while (true) {
    ERR_clear_error();
    int n = SSL_read(d->ssl, buf, static_cast<int>(count > 1 << 30 ? 1 << 30 : count));
    if (n > 0) {
      d->silent = {};
      note_received(d, static_cast<const char*>(buf), static_cast<size_t>(n));
      if (!fast_enough(d, static_cast<size_t>(n))) {
        d->error = kTimedOut;
        return -1;
      }
      return n;
    }
    int err = SSL_get_error(d->ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!wait_fd(d, err)) return -1;
      continue;
    }
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
      // An end of stream is a failure of the read: libetpan's literal parser takes a 0 as
      // "no bytes yet" and would ask again for ever.
      d->error = "connection lost";
      return -1;
    }
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    // The peer closed the connection without TLS's closing alert: the same end.
    if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      d->error = "connection lost";
      return -1;
    }
#endif
    if (err == SSL_ERROR_SYSCALL)
      d->error = "io: " + common::os_error_text(errno);
    else
      d->error = "io: " + ssl_error_text();
    return -1;
  }
}

ssize_t tls_write(mailstream_low* s, const void* buf, size_t count) {
  StreamData* d = data_of(s);
  d->lines.command_sent();  // a new command: only its own replies count
  d->replying = false;
  d->silent = {};
  while (true) {
    ERR_clear_error();
    int n = SSL_write(d->ssl, buf, static_cast<int>(count > 1 << 30 ? 1 << 30 : count));
    if (n > 0) return n;
    int err = SSL_get_error(d->ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!wait_fd(d, err)) return -1;
      continue;
    }
    if (err == SSL_ERROR_SYSCALL)
      d->error = errno == 0 || errno == EPIPE ? "connection lost" : "io: " + common::os_error_text(errno);
    else
      d->error = "io: " + ssl_error_text();
    return -1;
  }
}

int tls_close(mailstream_low* s) {
  StreamData* d = data_of(s);
  if (d && d->ssl) {
    SSL_shutdown(d->ssl);  // best effort, non-blocking socket
  }
  if (d && d->fd >= 0) {
    ::close(d->fd);
    d->fd = -1;
  }
  return 0;
}

int tls_get_fd(mailstream_low* s) { return data_of(s)->fd; }
void tls_free(mailstream_low* s) {
  delete data_of(s);
  s->data = nullptr;
  free(s);
}
void tls_cancel(mailstream_low*) {}
struct mailstream_cancel* tls_get_cancel(mailstream_low*) { return nullptr; }
carray* tls_get_chain(mailstream_low*) { return nullptr; }
int tls_idle_unsupported(mailstream_low*) { return -1; }

mailstream_low_driver kDriver = {
    tls_read, tls_write, tls_close, tls_get_fd, tls_free, tls_cancel, tls_get_cancel, tls_get_chain,
    tls_idle_unsupported, tls_idle_unsupported, tls_idle_unsupported,
};

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool is_dns_name(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    if (++label > 63) return false;
  }
  return true;
}

// Non-blocking connect bounded by timeout_ms; returns the fd or an errno.
std::expected<int, int> connect_one(const addrinfo* ai, int timeout_ms) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return std::unexpected(errno);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  pollfd p{fd, POLLOUT, 0};
  int r;
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  if (r == 0) {
    ::close(fd);
    return std::unexpected(ETIMEDOUT);
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
    int e = r < 0 ? errno : (soerr ? soerr : errno);
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}


// The connected socket to the first address of the host that answers.
std::expected<int, std::string> connect_to_host(const TlsStreamOptions& options, bool ip) {
  // Resolution: an address written out is the only candidate; a name goes to the resolver.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (ip) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  std::string port = std::to_string(options.port);
  int gai = ::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &list);
  if (gai == EAI_NONAME || gai == EAI_NODATA) return std::unexpected("could not resolve to any address");
  if (gai != 0) return std::unexpected(std::string("failed to lookup address information: ") + gai_strerror(gai));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, freeaddrinfo);
  if (!list) return std::unexpected("could not resolve to any address");

  int last_err = 0;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    auto c = connect_one(ai, options.connect_timeout_ms);
    if (c) return *c;
    last_err = c.error();
  }
  return std::unexpected(common::os_error_text(last_err));
}

// The TLS context and connection on the socket, checking the peer against `host`.
std::expected<void, std::string> set_up_tls(StreamData* d, const std::string& host, bool ip) {
  d->ctx = SSL_CTX_new(TLS_client_method());
  if (!d->ctx) return std::unexpected(ssl_error_text());
  SSL_CTX_set_min_proto_version(d->ctx, TLS1_2_VERSION);
  if (auto t = common::apply_trust(d->ctx); !t) return std::unexpected(t.error());
  d->ssl = SSL_new(d->ctx);
  if (!d->ssl) return std::unexpected(ssl_error_text());
  SSL_set_fd(d->ssl, d->fd);
  if (ip) {
    X509_VERIFY_PARAM* param = SSL_get0_param(d->ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return std::unexpected("invalid dns name");
  } else {
    SSL_set_tlsext_host_name(d->ssl, host.c_str());
    SSL_set_hostflags(d->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(d->ssl, host.c_str()) != 1) return std::unexpected("invalid dns name");
  }
  return {};
}

std::expected<void, std::string> tls_handshake(StreamData* d) {
  while (true) {
    ERR_clear_error();
    int r = SSL_connect(d->ssl);
    if (r == 1) {
      d->silent = {};  // the greeting has a silence limit of its own
      return {};
    }
    int err = SSL_get_error(d->ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!wait_fd(d, err)) return std::unexpected(d->error);
      continue;
    }
    long verify = SSL_get_verify_result(d->ssl);
    if (verify != X509_V_OK)
      return std::unexpected(std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verify));
    if (err == SSL_ERROR_SYSCALL)
      return std::unexpected(errno ? common::os_error_text(errno) : std::string("connection closed during TLS handshake"));
    return std::unexpected(ssl_error_text());
  }
}
}  // namespace

std::expected<_mailstream*, std::string> open_tls_stream(const TlsStreamOptions& options) {
  const bool ip = is_ip_literal(options.host);
  auto fd = connect_to_host(options, ip);
  if (!fd) return std::unexpected(fd.error());
  auto d = std::make_unique<StreamData>();
  d->fd = *fd;
  d->io_timeout_ms = options.io_timeout_ms;
  d->slow_window_ms = options.slow_window_ms;
  d->min_bytes_per_sec = options.min_bytes_per_sec;
  int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (!ip && !is_dns_name(options.host)) return std::unexpected("invalid dns name");
  if (auto set = set_up_tls(d.get(), options.host, ip); !set) return std::unexpected(set.error());
  if (auto shake = tls_handshake(d.get()); !shake) return std::unexpected(shake.error());

  mailstream_low* low = mailstream_low_new(d.get(), &kDriver);
  if (!low) return std::unexpected("out of memory");
  d.release();
  mailstream* s = mailstream_new(low, 8192);
  if (!s) {
    mailstream_low_free(low);
    return std::unexpected("out of memory");
  }
  return s;
}

std::string tls_stream_last_line(_mailstream* stream) {
  if (!stream || !stream->low || stream->low->driver != &kDriver || !stream->low->data) return {};
  return data_of(stream->low)->lines.last_line();
}

std::string tls_stream_untagged_failure(_mailstream* stream) {
  if (!stream || !stream->low || stream->low->driver != &kDriver || !stream->low->data) return {};
  return data_of(stream->low)->lines.untagged_failure();
}

void tls_stream_set_io_timeout(_mailstream* stream, int io_timeout_ms) {
  if (!stream || !stream->low || stream->low->driver != &kDriver || !stream->low->data) return;
  data_of(stream->low)->io_timeout_ms = io_timeout_ms;
}

void tls_stream_set_wait_hook(_mailstream* stream, void (*hook)(void*), void* context) {
  if (!stream || !stream->low || stream->low->driver != &kDriver || !stream->low->data) return;
  data_of(stream->low)->wait_hook = hook;
  data_of(stream->low)->wait_hook_context = context;
}

std::string tls_stream_error(_mailstream* stream) {
  if (!stream || !stream->low || stream->low->driver != &kDriver || !stream->low->data) return {};
  return data_of(stream->low)->error;
}

}  // namespace quorvane::email
