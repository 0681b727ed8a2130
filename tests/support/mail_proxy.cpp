/*
 * Two relays that stand between the program under test and a mail server on loopback, and stop or
 * change the traffic at a chosen point. MailProxy passes raw bytes and, after a set count, holds
 * or cuts the server's side. ImapProxy ends TLS on both sides and works on whole IMAP units, so it
 * can record commands, replace "*" in UID sets, drop VANISHED responses and hold after a number of
 * bodies. Both serve each connection on a thread of its own with hold settings copied early, so a
 * test sets them before the program connects.
 */
#include "support/mail_proxy.hpp"

#include "support/loopback.hpp"
#include "support/trusted_ca.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace quorvane;

namespace quorvane::testsupport {
namespace {

// The proxy's own receive buffer towards the server is fixed (no autotuning, which may grow
// it to tens of MiB): what a server held back has sent and the proxy has not taken is then
// bounded by the server's send buffer, so a long enough reply is still under way.
constexpr int kUpstreamReceiveBuffer = 256 * 1024;

// Towards the server: the fixed receive buffer, and no delay for small writes.
int connect_upstream(std::uint16_t port) {
  int fd = connect_loopback(port, kUpstreamReceiveBuffer);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

MailProxy::MailProxy(std::uint16_t upstream_port) : upstream_(upstream_port) {
  listen_fd_ = listen_loopback(port_, 16);
  if (listen_fd_ < 0) throw std::runtime_error("proxy cannot listen");
  accept_thread_ = std::thread([this] { accept_loop(); });
}

MailProxy::~MailProxy() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  // The accept thread has ended, so served_ no longer grows. MailProxy::serve() takes no lock on
  // mu_; if it did, these joins under the lock could wait for ever.
  std::lock_guard lock(mu_);
  for (auto& t : served_) t.join();
}

void MailProxy::hold_server(std::size_t after, std::size_t bytes_per_sec) {
  std::lock_guard lock(mu_);
  after_ = after;
  rate_ = bytes_per_sec;
  cut_ = false;
}

void MailProxy::release() { released_ = true; }

// SIZE_MAX stands for no cut and also takes back an earlier hold for new connections. With 0 the
// cut still waits for the server's first bytes, since the count is looked at only after a read.
void MailProxy::cut_server(std::size_t after) {
  std::lock_guard lock(mu_);
  after_ = after;
  rate_ = 0;
  cut_ = after != SIZE_MAX;
}

bool MailProxy::wait_held(std::chrono::milliseconds timeout) const {
  return eventually([&] { return held_ > 0; }, timeout);
}

bool MailProxy::wait_all_closed(std::chrono::milliseconds timeout) const {
  // Also true while no connection has come yet (0 == 0), so it tells something only after the
  // program has connected.
  return eventually([&] { return closed_ == connections_; }, timeout);
}

void MailProxy::accept_loop() {
  accept_until(
      listen_fd_, stop_,
      [this](int client) {
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mu_);
        // Counted before the thread starts, so closed_ cannot run ahead of it. The settings are
        // copied, so later changes leave this connection as it is.
        ++connections_;
        served_.emplace_back([this, client, after = after_, rate = rate_, cut = cut_] { serve(client, after, rate, cut); });
      },
      std::chrono::milliseconds(100));
}

// Relays one connection until a side ends, a send fails or stop_ is set. `after` is what the
// server may still send before the hold, SIZE_MAX meaning no limit. The program's bytes go on to
// the server during a hold too.
void MailProxy::serve(int client, std::size_t after, std::size_t rate, bool cut) {
  int server = connect_upstream(upstream_);
  std::string held;  // the server's bytes not passed on yet
  bool holding = false;
  auto last_tick = std::chrono::steady_clock::now();
  char buf[16384];
  while (server >= 0 && !stop_) {
    if (holding && released_) {
      holding = false;
      after = SIZE_MAX;
      if (!send_all(client, held)) break;
      from_server_ += held.size();
      held.clear();
    }
    // While holding, the server's side is read only as far as the trickle needs.
    const bool read_server = !holding || (rate > 0 && held.size() < 4 * rate + 1);
    // With a rate of 0 a hold leaves the server's bytes in the socket. poll reports POLLHUP and
    // POLLERR even for an empty mask, hence read_server is asked again below.
    pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(read_server ? POLLIN : 0), 0}};
    const int r = ::poll(fds, 2, 20);
    if (r < 0) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      from_client_ += static_cast<std::uint64_t>(n);
      if (holding) while_held_ += static_cast<std::uint64_t>(n);
      if (!send_all(server, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    if (read_server && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::size_t pass = static_cast<std::size_t>(n);
      if (!holding) {
        // With 10 left and 25 read, 10 go on, `after` becomes 0 and the hold begins with the other
        // 15 (a cut drops them). SIZE_MAX is not counted down, so it never reaches 0.
        pass = std::min(pass, after);
        if (after != SIZE_MAX) after -= pass;
        if (!send_all(client, std::string_view(buf, pass))) break;
        from_server_ += pass;
        if (after == 0) {
          holding = true;
          ++held_;
          if (cut) break;  // both sides closed below
          last_tick = std::chrono::steady_clock::now();
        }
      }
      held.append(buf + pass, static_cast<std::size_t>(n) - pass);
    }
    if (holding && rate > 0 && !held.empty()) {
      // A tenth of the rate every 100 ms (at least one byte), in pieces of their own.
      const auto now = std::chrono::steady_clock::now();
      if (now - last_tick >= std::chrono::milliseconds(100)) {
        last_tick = now;
        const std::size_t n = std::min(held.size(), std::max<std::size_t>(1, rate / 10));
        if (!send_all(client, std::string_view(held.data(), n))) break;
        from_server_ += n;
        held.erase(0, n);
      }
    }
  }
  if (server >= 0) ::close(server);
  ::close(client);
  // Raised last, and also when the server could not be reached, so wait_all_closed() means that
  // both sockets are closed.
  ++closed_;
}

// ---- ImapProxy ----

namespace {

// One TLS side of the proxy on a non-blocking socket: what arrived, and writes that wait
// until they are taken.
class TlsSide {
 public:
  // Takes over `fd`, which the destructor closes even after a failed handshake. The socket turns
  // non-blocking only after the handshake, so that read_into() can stop when nothing is left.
  TlsSide(SSL_CTX* ctx, int fd, bool server) : fd_(fd) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd);
    const int r = server ? SSL_accept(ssl_) : SSL_connect(ssl_);  // blocking handshake
    ok_ = r == 1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~TlsSide() {
    // SSL_set_fd leaves the descriptor to the caller, so SSL_free does not close it; the shutdown
    // notice must go out while the socket is still open.
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  bool pending() const { return SSL_pending(ssl_) > 0; }
  // Appends what can be read now; false once the peer is gone.
  bool read_into(std::string& into) {
    char buf[16384];
    while (true) {
      // An old entry in this thread's error queue would make SSL_get_error misjudge this call.
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    }
  }
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ERR_clear_error();
      // After a WANT result OpenSSL expects the same bytes again, so `bytes` moves on only by what
      // was written. Each wait for the socket lasts at most 10 seconds.
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      if (::poll(&p, 1, 10'000) <= 0) return false;
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// The next whole unit of `buf` (a line with the literals it announces and the rest of the
// line after each), taken out of it; nullopt while it is incomplete.
std::optional<std::string> take_unit(std::string& buf) {
  // In "* 1 FETCH (UID 7 BODY[] {5}", then "hello)", the first line announces 5 bytes, `at` jumps
  // over "hello", and the line end after ")" closes the unit. Until that has arrived `buf` stays
  // untouched and the next call scans it anew.
  std::size_t at = 0;
  while (true) {
    const std::size_t nl = buf.find('\n', at);
    if (nl == std::string::npos) return std::nullopt;
    std::string_view line(buf.data() + at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t literal = 0;
    if (!line.empty() && line.back() == '}') {
      const std::size_t open = line.rfind('{');
      // Without a "{", open + 1 wraps to 0, so substr stays in range and the test of `open` below
      // rejects the line.
      std::string_view digits = line.substr(open + 1, line.size() - open - 2);
      if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
      if (open != std::string_view::npos && !digits.empty() &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        literal = std::stoul(std::string(digits));
    }
    if (literal == 0) {
      std::string unit = buf.substr(0, nl + 1);
      buf.erase(0, nl + 1);
      return unit;
    }
    if (buf.size() < nl + 1 + literal) return std::nullopt;
    at = nl + 1 + literal;  // the line goes on after the literal
  }
}

// "* " and "*" in the UID sets of the command, replaced by `highest`.
std::string strict_sets(const std::string& command, std::uint32_t highest) {
  std::string out;
  std::size_t at = 0;
  const std::string top = std::to_string(highest);
  while (at < command.size()) {
    std::size_t end = command.find_first_of(" \r\n", at);
    if (end == std::string::npos) end = command.size();
    const std::string token = command.substr(at, end - at);
    // With highest 42, "10:*" becomes "10:42"; a token with any other character, such as
    // "(FLAGS)", is copied as it stands.
    const bool is_set = !token.empty() && token.find('*') != std::string::npos &&
                        std::all_of(token.begin(), token.end(), [](char c) {
                          return (c >= '0' && c <= '9') || c == ':' || c == ',' || c == '*';
                        });
    if (is_set) {
      std::string rewritten;
      for (char c : token) rewritten += c == '*' ? top : std::string(1, c);
      out += rewritten;
    } else {
      out += token;
    }
    if (end < command.size()) out += command[end];
    at = end + 1;
  }
  return out;
}

// Only `text` is raised to upper case, so `prefix` must be given in capitals.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

ImapProxy::ImapProxy(std::uint16_t upstream_port, Options options) : upstream_(upstream_port), options_(options) {
  listen_fd_ = listen_loopback(port_, 16);
  if (listen_fd_ < 0) throw std::runtime_error("proxy cannot listen");
  accept_thread_ = std::thread([this] { accept_loop(); });
}

ImapProxy::~ImapProxy() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  // ImapProxy::serve() locks mu_, so unlike in MailProxy these joins must run without it.
  for (auto& t : served_) t.join();
}

std::vector<std::string> ImapProxy::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

// Each connection reads these as its serving thread starts and counts its own bodies; `partial` is
// how many bytes of the unit after them may still get through.
void ImapProxy::hold_after_bodies(std::size_t bodies, std::size_t partial) {
  std::lock_guard lock(mu_);
  hold_bodies_ = bodies;
  hold_partial_ = partial;
}

std::map<std::string, int> ImapProxy::bodies_passed() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

namespace {
// The receive queue of the loopback socket whose local port is `port` talking to `peer`,
// from /proc/net/tcp ("0100007F:PORT 0100007F:PORT st tx:rx"); nullopt when none.
std::optional<unsigned long> receive_queue(std::uint16_t port, std::uint16_t peer) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    char local[64], remote[64];
    unsigned st = 0;
    unsigned long tx = 0, rx = 0;
    // The slot number is skipped and not counted, which leaves five fields; ports and queue sizes
    // are hexadecimal, so "1F90" is port 8080.
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %lx:%lx", local, remote, &st, &tx, &rx) != 5) continue;
    const std::string l(local), r(remote);
    auto port_of = [](const std::string& a) { return static_cast<std::uint16_t>(std::stoul(a.substr(a.find(':') + 1), nullptr, 16)); };
    if (port_of(l) == port && port_of(r) == peer) return rx;
  }
  return std::nullopt;
}
}  // namespace

bool ImapProxy::wait_taken(std::chrono::milliseconds timeout) const {
  return eventually(
      [&] {
        std::vector<std::uint16_t> ports;
        {
          std::lock_guard lock(mu_);
          ports = program_ports_;
        }
        // Runs without mu_, so the file reads do not hold up serving threads. A socket no longer
        // in the table counts as taken.
        for (std::uint16_t p : ports) {
          auto rx = receive_queue(p, port_);
          if (rx && *rx > 0) return false;
        }
        return true;
      },
      timeout);
}

void ImapProxy::accept_loop() {
  accept_until(
      listen_fd_, stop_, [this](int client) { served_.emplace_back([this, client] { serve(client); }); },
      std::chrono::milliseconds(100));
}

// The mailbox a SELECT or EXAMINE names (an atom or a quoted string).
static std::string mailbox_of(std::string_view command) {
  std::string_view rest = command.substr(command.find(' ') + 1);
  std::string name;
  if (rest.starts_with('"')) {
    for (std::size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      name += rest[i];
    }
    return name;
  }
  return std::string(rest.substr(0, rest.find_first_of(" \r\n")));
}

// A FETCH response that carries a message's body, and its UID.
static std::optional<std::uint32_t> body_response(const std::string& unit) {
  if (!unit.starts_with("* ") || unit.find(" FETCH (") == std::string::npos) return std::nullopt;
  const std::size_t body = unit.find("BODY[] {");
  const std::size_t uid = unit.find("UID ");
  // The UID must stand before the body, as a "UID " found later could be text of the message
  // itself. "* 3 FETCH (UID 7 BODY[] {120}" gives 7, since stoul stops at the space.
  if (body == std::string::npos || uid == std::string::npos || uid > body) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(unit.substr(uid + 4)));
}

// Relays one connection, each turn passing first the server's units to the program, then the
// program's lines to the server. While `held` is set, the proxy's own search is under way and
// further lines wait in from_program, which keeps commands in order.
void ImapProxy::serve(int client_fd) {
  {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getpeername(client_fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::lock_guard lock(mu_);
    program_ports_.push_back(ntohs(a.sin_port));
  }
  std::size_t hold_bodies = SIZE_MAX, hold_partial = 0;
  {
    std::lock_guard lock(mu_);
    hold_bodies = hold_bodies_;
    hold_partial = hold_partial_;
  }
  std::size_t bodies = 0;
  bool holding = false;
  const ServerCert cert = trusted_server_cert("imap");
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(server_ctx, cert.cert.c_str());
  SSL_CTX_use_PrivateKey_file(server_ctx, cert.key.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
  {
    const int upstream_fd = connect_upstream(upstream_);
    // Owns client_fd from here on; upstream_fd has no owner until `server` is made, so the else
    // branch at the end closes it.
    TlsSide program(server_ctx, client_fd, true);
    if (upstream_fd >= 0 && program.ok()) {
      TlsSide server(client_ctx, upstream_fd, false);
      std::string from_program, from_server;
      // A command held back while the proxy asks the server what "*" is.
      std::optional<std::string> held;
      std::vector<std::uint32_t> searched;
      std::string selected;  // the mailbox the program selected last
      int own = 0;
      std::string own_tag;
      bool open = server.ok();
      while (open && !stop_) {
        pollfd fds[2] = {{program.fd(), POLLIN, 0}, {server.fd(), POLLIN, 0}};
        if (!program.pending() && !server.pending() && ::poll(fds, 2, 50) < 0) break;
        open = program.read_into(from_program) && server.read_into(from_server);
        while (auto unit = take_unit(from_server)) {
          if (!own_tag.empty() && unit->starts_with("* SEARCH")) {
            // 8 is the length of "* SEARCH". "* SEARCH 3 7 12" adds 3, 7 and 12, and the unit is
            // kept from the program, which did not ask for it.
            std::size_t at = 8;
            while (at < unit->size()) {
              while (at < unit->size() && !std::isdigit(static_cast<unsigned char>((*unit)[at]))) ++at;
              std::size_t end = at;
              while (end < unit->size() && std::isdigit(static_cast<unsigned char>((*unit)[end]))) ++end;
              if (end > at) searched.push_back(static_cast<std::uint32_t>(std::stoul(unit->substr(at, end - at))));
              at = end;
            }
            continue;
          }
          if (!own_tag.empty() && unit->starts_with(own_tag + " ")) {
            own_tag.clear();
            // When no UID was found, as in an empty mailbox, this is 0 and the command goes out
            // unchanged. It keeps the program's own tag, so the reply to it passes like any other.
            const std::uint32_t highest = searched.empty() ? 0 : *std::max_element(searched.begin(), searched.end());
            const auto sp = held->find(' ');
            std::string command = highest > 0 ? held->substr(0, sp + 1) + strict_sets(held->substr(sp + 1), highest) : *held;
            held.reset();
            {
              std::lock_guard lock(mu_);
              commands_.push_back(command.substr(sp + 1, command.find_last_not_of("\r\n") - sp));
            }
            if (!server.write_all(command)) open = false;
            continue;
          }
          if (options_.drop_vanished && unit->starts_with("* VANISHED")) continue;
          // A hold here lasts for the rest of the connection: units meant for the program are read
          // and dropped, while its commands still go to the server.
          if (holding) continue;
          // With hold_bodies 2 and hold_partial 100, two bodies pass, then at most 100 bytes of
          // the next unit, whatever it is. size() - 1 keeps back at least its last byte, so the
          // program never gets it whole.
          if (bodies == hold_bodies) {
            holding = true;
            ++held_;
            if (!program.write_all(std::string_view(*unit).substr(0, std::min(hold_partial, unit->size() - 1)))) open = false;
            continue;
          }
          if (!program.write_all(*unit)) open = false;
          if (auto uid = body_response(*unit)) {
            ++bodies;
            std::lock_guard lock(mu_);
            ++bodies_[selected + "/" + std::to_string(*uid)];
          }
        }
        while (!held && open) {
          // The program's side goes on line by line: it sends a literal only once the
          // server has asked for it.
          const std::size_t nl = from_program.find('\n');
          if (nl == std::string::npos) break;
          auto unit = std::optional<std::string>(from_program.substr(0, nl + 1));
          from_program.erase(0, nl + 1);
          const auto sp = unit->find(' ');
          // A line with no space, as may occur inside a literal, gives an empty command: it is
          // passed on whole and recorded as an empty string.
          const std::string_view command = sp == std::string::npos ? std::string_view() : std::string_view(*unit).substr(sp + 1);
          if (options_.strict_star && (starts_with_ci(command, "UID FETCH ") || starts_with_ci(command, "UID SEARCH ")) &&
              command.find('*') != std::string_view::npos) {
            // "*" cannot be replaced before the highest UID is known, so the line waits while a
            // search under a fresh tag (P1, then P2) goes first; setting `held` also ends this
            // loop.
            held = std::move(*unit);
            searched.clear();
            own_tag = "P" + std::to_string(++own);
            if (!server.write_all(own_tag + " UID SEARCH ALL\r\n")) open = false;
            continue;
          }
          if (starts_with_ci(command, "SELECT ") || starts_with_ci(command, "EXAMINE ")) selected = mailbox_of(command);
          {
            std::lock_guard lock(mu_);
            commands_.push_back(std::string(command.substr(0, command.find_last_not_of("\r\n") + 1)));
          }
          if (!server.write_all(*unit)) open = false;
        }
      }
    } else if (upstream_fd >= 0) {
      ::close(upstream_fd);
    }
  }
  SSL_CTX_free(server_ctx);
  SSL_CTX_free(client_ctx);
}

}  // namespace quorvane::testsupport
