/*
 * Runs a small HTTP proxy for tests, along with an HTTPS peer to reach through it, a port that
 * refuses connections and a guard for the proxy environment variables. One thread accepts clients
 * and gives each its own thread, which reads a request head, records it, then sends an error page,
 * asks for credentials, or connects upstream and copies bytes both ways. These threads share the
 * mode, credentials, record and open descriptors under mu_, while stop_ ends their loops.
 */
#include "support/web_proxy.hpp"

#include "common/text/base64.hpp"
#include "common/text/text.hpp"
#include "support/loopback.hpp"
#include "support/trusted_ca.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quorvane::testsupport {
namespace {

// Reads up to the end of a request's head (bounded); what came after it stays in `rest`.
std::optional<std::string> read_head(int fd, std::string& rest, const std::atomic<bool>& stop) {
  std::string got;
  char buf[4096];
  while (!stop) {
    if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
      rest = got.substr(end + 4);
      // Keeps the last header's line ending but drops the blank line, so each line of the returned
      // head ends in CRLF. The parsing loops here and in serve() rely on that.
      return got.substr(0, end + 2);
    }
    if (got.size() > 65536) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // The short timeout lets the loop notice stop even when the client sends nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> header(const std::string& head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  // Here at is the CRLF before the next line; the head's final CRLF has nothing after it and ends
  // the search.
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    if (auto colon = line.find(':'); colon != std::string::npos &&
                                     common::ascii_lower(line.substr(0, colon)) == common::ascii_lower(name)) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

// The port of "host:port" (CONNECT) or of "http://host[:port]/…" (absolute form).
std::optional<std::uint16_t> target_port(const std::string& target, bool connect) {
  std::string authority = target;
  if (!connect) {
    auto scheme = authority.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    authority = authority.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
  }
  auto colon = authority.rfind(':');
  // A closing bracket at the end means the last colon belongs to an IPv6 address and not to a
  // port.
  if (colon == std::string::npos || authority.back() == ']') return connect ? std::nullopt : std::optional<std::uint16_t>(80);
  try {
    return static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
  } catch (...) {
    return std::nullopt;
  }
}

void relay(int a, int b, const std::atomic<bool>& stop) {
  char buf[16384];
  while (!stop) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are read as well: recv then reports the end or the failure, and the
      // relay finishes instead of polling a dead socket again and again.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

std::string answer(int status, std::string_view reason, std::string_view extra, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + std::string(extra) +
         "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

}  // namespace

WebProxy::WebProxy() {
  listen_fd_ = listen_loopback(port_, 64);
  if (listen_fd_ < 0) throw std::runtime_error("the web proxy cannot listen");
  accept_thread_ = std::thread([this] { accept_loop(); });
}

WebProxy::~WebProxy() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the accept thread is gone, no new descriptor or serving thread can be added, so the lists
  // below are complete.
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> served;
  {
    std::lock_guard lock(mu_);
    // Shutting the sockets down wakes serving threads blocked on them; closing is left to serve(),
    // which owns them.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    served.swap(served_);
  }
  // Joined without the lock, because serve() takes mu_ on its way out and would otherwise wait
  // forever.
  for (auto& t : served) t.join();
}

std::string WebProxy::url(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? std::string() : userinfo + "@") + "127.0.0.1:" + std::to_string(port_);
}

void WebProxy::require(const std::string& user, const std::string& password) {
  std::lock_guard lock(mu_);
  // Stored as the complete header value, so serve() can compare it directly: user "u" with
  // password "p" becomes "Basic dTpw".
  credentials_ = "Basic " + common::base64_encode(user + ":" + password);
}

void WebProxy::set_mode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

std::vector<WebProxy::Seen> WebProxy::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void WebProxy::accept_loop() {
  accept_until(
      listen_fd_, stop_,
      [this](int client) {
        std::lock_guard lock(mu_);
        // Registered before its thread starts, so the destructor can reach the socket from the
        // beginning.
        open_fds_.push_back(client);
        served_.emplace_back([this, client] { serve(client); });
      },
      std::chrono::milliseconds(100));
}

void WebProxy::serve(int client) {
  int upstream = -1;
  // A client may send one request after another on the connection (absolute form).
  for (std::string rest; !stop_;) {
    auto head = read_head(client, rest, stop_);
    if (!head) break;
    const std::string line = head->substr(0, head->find("\r\n"));
    const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) break;
    const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    Mode mode;
    bool authorised;
    {
      std::lock_guard lock(mu_);
      mode = mode_;
      // Without a required login everyone is authorised; with one, a missing header counts as a
      // mismatch.
      authorised = !credentials_ || header(*head, "Proxy-Authorization") == credentials_;
      seen_.push_back({line, authorised});
    }
    // Checked before the credentials, so this mode answers 502 even to a client that sent none.
    if (mode == Mode::ErrorPage) {
      send_all(client, answer(502, "Bad Gateway", "", kErrorPage));
      break;
    }
    if (!authorised) {
      // Connection: close, as squid does after a 407 to CONNECT: the client asks again
      // on a new connection.
      send_all(client, answer(407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"firm\"\r\n",
                              "<html><body>credentials wanted</body></html>"));
      break;
    }
    const bool connect = method == "CONNECT";
    auto port = target_port(target, connect);
    // Only the port is taken from the target. The host name is never looked up, which lets a
    // made-up name such as quorvane.test work.
    if (port) upstream = connect_loopback(*port);
    if (upstream < 0) {
      send_all(client, answer(502, "Bad Gateway", "", kErrorPage));
      break;
    }
    {
      std::lock_guard lock(mu_);
      open_fds_.push_back(upstream);
    }
    if (connect) {
      // The client must see the 200 first; bytes it sent right behind its request head then go
      // upstream before the relay starts.
      if (!send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") || !send_all(upstream, rest)) break;
      relay(client, upstream, stop_);
      break;
    }
    // The absolute form goes on in origin form, with the proxy's own header taken out;
    // the answer is relayed until either side closes (Connection: close asked of the server).
    std::string path = target.substr(target.find("://") + 3);
    path = path.find('/') == std::string::npos ? "/" : path.substr(path.find('/'));
    std::string forwarded = method + " " + path + " HTTP/1.1\r\n";
    std::size_t at = head->find("\r\n") + 2;
    while (at < head->size()) {
      const std::size_t end = head->find("\r\n", at);
      const std::string h = head->substr(at, end - at);
      const std::string name = common::ascii_lower(h.substr(0, h.find(':')));
      if (name != "proxy-authorization" && name != "proxy-connection" && name != "connection") forwarded += h + "\r\n";
      at = end + 2;
    }
    forwarded += "Connection: close\r\n\r\n";
    if (!send_all(upstream, forwarded) || !send_all(upstream, rest)) break;
    relay(client, upstream, stop_);
    break;
  }
  // Removing and closing happen under one lock, so the destructor cannot shut down a descriptor
  // number that has since been reused.
  std::lock_guard lock(mu_);
  for (int fd : {client, upstream}) {
    if (fd < 0) continue;
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }
}

std::uint16_t refusing_port() {
  // Binding to port 0 makes the kernel pick a free port. The socket never listens and is closed
  // again; 0 comes back if binding fails.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

PeerBehindProxy::PeerBehindProxy(int status) {
  // Valid for quorvane.test alone, with no address, so a client has to use the name and reach the
  // peer through the proxy.
  auto cert = trusted_test_ca().issue("peer-behind-proxy", {"quorvane.test"}, {});
  server_ = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
  auto answer = [status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("peer", "text/plain");
  };
  server_->Get(".*", answer);
  server_->Post(".*", answer);
  server_->Delete(".*", answer);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

PeerBehindProxy::~PeerBehindProxy() {
  server_->stop();
  thread_.join();
}

std::string PeerBehindProxy::origin() const { return "https://quorvane.test:" + std::to_string(port_); }

namespace {
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
}

ProxyVariables::ProxyVariables(const std::map<std::string, std::string>& values) {
  // Variable names are case-sensitive, so both spellings are saved and cleared before the test's
  // own values go in.
  for (const char* name : kProxyVariables) {
    if (const char* v = std::getenv(name)) saved_[name] = v;
    ::unsetenv(name);
  }
  for (const auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
}

ProxyVariables::~ProxyVariables() {
  // Clearing all of them first leaves a variable that was unset before the test unset again.
  for (const char* name : kProxyVariables) ::unsetenv(name);
  for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace quorvane::testsupport
