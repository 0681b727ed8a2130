/*
 * Signs a user in to Microsoft through the browser with an authorization code and PKCE, and yields
 * the mailbox address with its tokens. graph_sign_in drives it on the calling thread: it listens
 * on a loopback port, opens the authorize URL, takes the code from the one connection it accepts,
 * exchanges it and reads the profile. The verifier and redirect URI made at the start are used
 * again in the exchange. Until the callback has been read, a SignInCancel can end the wait; its
 * waker posts to the local io_context.
 */
#include "email/graph/oauth.hpp"

#include "common/text/base64.hpp"
#include "common/text/hex.hpp"
#include "email/graph/reads.hpp"

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace quorvane::email {
namespace {

// No Content-Length is sent, so the browser takes the end of the page from the closing of the
// connection.
constexpr std::string_view kReplyPage =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<html><body>Pode voltar \xC3\xA0 Quorvane.</body></html>";


// Runs the io_context until done() or the deadline; false on time-out.
template <class Done>
bool run_until(asio::io_context& io, std::chrono::milliseconds limit, Done done) {
  // A context that ran out of work in an earlier wait stays stopped, and run_one_for would then
  // return at once; restart readies it for the next operation.
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  // done() is tested before the clock, so a result brought by the last handler counts even when
  // the limit has just passed.
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    io.run_one_for(deadline - now);
  }
  return true;
}

// "30 s", or "300 ms" below a second.
std::string duration_text(std::chrono::milliseconds d) {
  // Only whole seconds are shortened: 1500 ms stays "1500 ms", since 1500 % 1000 is 500.
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Clears the sign-in's waker on every way out of the wait, before the loop it wakes goes.
class WakerHold {
 public:
  WakerHold(SignInCancel* cancel, asio::io_context& io) : cancel_(cancel) {
    // The posted handler is empty: running it is enough to make run_one_for return, after which
    // run_until tests done() again and sees the cancelled flag.
    if (cancel_) cancel_->set_waker([&io] { asio::post(io, [] {}); });
  }
  ~WakerHold() { release(); }
  WakerHold(const WakerHold&) = delete;
  WakerHold& operator=(const WakerHold&) = delete;
  void release() {
    if (cancel_) cancel_->set_waker(nullptr);
    cancel_ = nullptr;
  }

 private:
  SignInCancel* cancel_;
};

}  // namespace

// The flag is set before the waker runs, so the woken wait finds it. The waker runs under the
// lock, so set_waker(nullptr) cannot return during such a call, and the io_context may go once it
// has.
void SignInCancel::cancel() {
  std::lock_guard l(mu_);
  cancelled_ = true;
  if (wake_) wake_();
}

bool SignInCancel::cancelled() const {
  std::lock_guard l(mu_);
  return cancelled_;
}

void SignInCancel::set_waker(std::function<void()> wake) {
  std::lock_guard l(mu_);
  wake_ = std::move(wake);
}

std::expected<std::string, std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::unexpected(std::string(buf));
  }
  return out;
}

// Hashes the verifier's base64url text, as the exchange sends it, not the random bytes behind it;
// the server repeats this hash to match the two.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return common::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string authorize_url(std::string_view redirect_uri, std::string_view challenge) {
  return microsoft_authorize_url() + "?client_id=" + std::string(MICROSOFT_CLIENT_ID) +
         "&response_type=code&redirect_uri=" + percent_encode(redirect_uri) +
         "&response_mode=query&scope=" + percent_encode(GRAPH_SCOPE) + "&code_challenge=" + std::string(challenge) +
         "&code_challenge_method=S256&prompt=select_account";
}

// Reads the request line alone: "GET /callback?code=a%2Bb&x=1 HTTP/1.1" gives the query
// "code=a%2Bb&x=1" and, for "code", the value "a+b". The first match wins, a piece without "=" is
// passed over, and "code=" gives an empty string rather than none. Names are compared undecoded.
std::optional<std::string> callback_query_param(std::string_view request, std::string_view name) {
  if (request.empty()) return std::nullopt;
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view target = line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      std::string_view raw = piece.substr(eq + 1);
      std::string bytes;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          bytes += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() &&
                   common::hex_value(raw[i + 1]) >= 0 && common::hex_value(raw[i + 2]) >= 0) {
          // %2B gives 2 * 16 + 11 = 43, "+". Bytes are gathered first and read as UTF-8 only at
          // the end, since one character may span several escapes. A "%" without two hex digits is
          // kept as it stands.
          bytes += static_cast<char>(common::hex_value(raw[i + 1]) * 16 + common::hex_value(raw[i + 2]));
          i += 2;
        } else {
          bytes += raw[i];
        }
      }
      return utf8_lossy(bytes);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

GraphSecret graph_secret_from_token(const TokenResponse& token) {
  GraphSecret s;
  s.access_token = token.access_token;
  s.refresh_token = token.refresh_token ? *token.refresh_token : std::string();
  // Added as unsigned, where overflow wraps; in signed arithmetic it would be undefined.
  s.expires_at = static_cast<std::int64_t>(static_cast<std::uint64_t>(unix_now_secs()) +
                                           static_cast<std::uint64_t>(token.expires_in));
  return s;
}

std::expected<GraphSignIn, std::string> graph_sign_in(const UrlOpener& open_url, const SignInOptions& options) {
  // 1-2. PKCE.
  auto rnd = random_bytes(PKCE_VERIFIER_BYTES);
  if (!rnd) return std::unexpected(rnd.error());
  const std::string verifier = common::base64url_encode(*rnd);
  const std::string challenge = pkce_challenge(verifier);

  // 3-4. The loopback listener; the listener and the connection close on every way out.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  // Port 0 lets the system pick a free port. The listener must be up before the browser opens,
  // because the redirect URI carries that port.
  asio::ip::tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(local.port()) + "/callback";

  // 5-6. The browser.
  if (auto opened = open_url(authorize_url(redirect_uri, challenge)); !opened) return std::unexpected(opened.error());

  // 7. The first connection only. A newer sign-in may end this wait (one browser sign-in
  // at a time), so abandoned ones do not pile up.
  SignInCancel* cancel = options.cancel.get();
  auto replaced = [&] { return cancel && cancel->cancelled(); };
  asio::ip::tcp::socket conn(io);
  // A cancel that came before the waker was set is not lost: run_until tests replaced() before it
  // first waits.
  WakerHold waker(cancel, io);
  bool accepted = false;
  asio::error_code accept_ec;
  acceptor.async_accept(conn, [&](const asio::error_code& e) {
    accept_ec = e;
    accepted = true;
  });
  if (!run_until(io, options.browser_timeout, [&] { return accepted || replaced(); })) {
    acceptor.close();
    return std::unexpected(std::string("Microsoft sign-in timed out"));
  }
  // The wait ended in time without a connection, so only replaced() can have ended it.
  if (!accepted) return std::unexpected(std::string(kSignInReplaced));
  if (accept_ec) return std::unexpected(accept_ec.message());

  // 8. Exactly one read.
  std::string buffer(CALLBACK_READ_BUFFER_BYTES, '\0');
  std::size_t got = 0;
  bool read_done = false;
  asio::error_code read_ec;
  conn.async_read_some(asio::buffer(buffer), [&](const asio::error_code& e, std::size_t n) {
    read_ec = e;
    got = n;
    read_done = true;
  });
  if (!run_until(io, options.io_timeout, [&] { return read_done || replaced(); })) {
    conn.close();
    return std::unexpected("Microsoft sign-in timed out: a connection reached the sign-in listener but sent no "
                           "request within " + duration_text(options.io_timeout));
  }
  if (!read_done) return std::unexpected(std::string(kSignInReplaced));
  waker.release();  // from here on the sign-in goes to its end
  // A peer that closes without sending gives eof and got = 0; the empty request then fails below
  // for want of a code.
  if (read_ec && read_ec != asio::error::eof) return std::unexpected(read_ec.message());
  const std::string request = utf8_lossy(std::string_view(buffer.data(), got));

  // 9-10. The code and its exchange; no page for the browser unless the exchange worked.
  auto code = callback_query_param(request, "code");
  if (!code) return std::unexpected(std::string("Microsoft sign-in did not return a code"));
  auto token = exchange_graph_code(code_exchange_form(*code, redirect_uri, verifier), options.http);
  if (!token) return std::unexpected(token.error().text);

  // 11. The reply page; a failure to write it is ignored.
  bool written = false;
  asio::async_write(conn, asio::buffer(kReplyPage), [&](const asio::error_code&, std::size_t) { written = true; });
  if (!run_until(io, options.io_timeout, [&] { return written; })) conn.close();

  // 12-14. Profile and secret.
  auto address = read_graph_profile_address(token->access_token, options.http);
  if (!address) return std::unexpected(address.error());
  GraphSignIn out{.address = std::move(*address), .secret = graph_secret_from_token(*token)};
  return out;
}

}  // namespace quorvane::email
