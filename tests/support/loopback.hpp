#pragma once
// Sockets of the test's own peers on 127.0.0.1: a listening one at a port of the system's
// choice, a connection to a port, a send of every byte, and an accept loop that looks at its
// stop flag between waits.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorvane::testsupport {

// A socket listening on 127.0.0.1 (`port` set to its port); -1 when it cannot listen.
int listen_loopback(std::uint16_t& port, int backlog = 128);

// A connection to 127.0.0.1:port; -1 when refused. A receive buffer of `receive_buffer`
// bytes (0: the system's, autotuned) is set before it connects.
int connect_loopback(std::uint16_t port, int receive_buffer = 0);

// Every byte sent (no SIGPIPE); false once the peer is gone.
bool send_all(int fd, std::string_view data);

// Hands each accepted connection to `take` until `stop` is set (looked at every `every`).
template <class Take>
void accept_until(int listen_fd, const std::atomic<bool>& stop, Take take,
                  std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  while (!stop) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(every.count())) <= 0) continue;
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) take(c);
  }
}

}  // namespace quorvane::testsupport
