#include "support/mail_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

using namespace quorvane;

namespace quorvane::testsupport {
namespace {

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

MailProxy::MailProxy(std::uint16_t upstream_port) : upstream_(upstream_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("proxy cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

MailProxy::~MailProxy() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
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
  return eventually([&] { return closed_ == connections_; }, timeout);
}

void MailProxy::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    ++connections_;
    served_.emplace_back([this, client, after = after_, rate = rate_, cut = cut_] { serve(client, after, rate, cut); });
  }
}

void MailProxy::serve(int client, std::size_t after, std::size_t rate, bool cut) {
  int server = connect_loopback(upstream_);
  std::string held;  // the server's bytes not passed on yet
  bool holding = false;
  auto last_tick = std::chrono::steady_clock::now();
  char buf[16384];
  while (server >= 0 && !stop_) {
    if (holding && released_) {
      holding = false;
      after = SIZE_MAX;
      if (!send_all(client, held.data(), held.size())) break;
      from_server_ += held.size();
      held.clear();
    }
    // While holding, the server's side is read only as far as the trickle needs.
    const bool read_server = !holding || (rate > 0 && held.size() < 4 * rate + 1);
    pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(read_server ? POLLIN : 0), 0}};
    const int r = ::poll(fds, 2, 20);
    if (r < 0) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      from_client_ += static_cast<std::uint64_t>(n);
      if (holding) while_held_ += static_cast<std::uint64_t>(n);
      if (!send_all(server, buf, static_cast<std::size_t>(n))) break;
    }
    if (read_server && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::size_t pass = static_cast<std::size_t>(n);
      if (!holding) {
        pass = std::min(pass, after);
        if (after != SIZE_MAX) after -= pass;
        if (!send_all(client, buf, pass)) break;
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
        if (!send_all(client, held.data(), n)) break;
        from_server_ += n;
        held.erase(0, n);
      }
    }
  }
  if (server >= 0) ::close(server);
  ::close(client);
  ++closed_;
}

}  // namespace quorvane::testsupport
