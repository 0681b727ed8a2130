/*
 * Runs two kinds of loopback server for calls that have to wait on the network: one holds
 * connections without sending a byte, the other completes a TLS handshake and then sends filler
 * slowly. Each accepts on its own thread until its stop flag is set. The silent one collects
 * sockets under its mutex until release() closes them; the trickling one gives each connection a
 * thread that closes the socket itself. Both destructors join their threads before closing the
 * listening socket.
 */
#include "support/silent_peer.hpp"

#include "support/loopback.hpp"
#include "support/trusted_ca.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

using namespace quorvane;

namespace quorvane::testsupport {

SilentPeer::SilentPeer() {
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { run(); });
}

SilentPeer::~SilentPeer() {
  // Released before the stop, so that a connection taken in between is closed by run() and not
  // left in held_.
  release();
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void SilentPeer::run() {
  accept_until(listen_fd_, stop_, [this](int c) {
    std::lock_guard l(mu_);
    ++taken_;
    // Decided under the lock that release() takes, so each socket is closed either here or there,
    // not twice.
    if (released_) ::close(c);
    else held_.push_back(c);
    cv_.notify_all();
  });
}

bool SilentPeer::wait_connections(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  // taken_ never falls, so connections already released still count.
  return cv_.wait_for(l, timeout, [&] { return taken_ >= n; });
}

std::size_t SilentPeer::connections() {
  std::lock_guard l(mu_);
  return taken_;
}

void SilentPeer::release() {
  std::lock_guard l(mu_);
  released_ = true;
  for (int fd : held_) ::close(fd);
  held_.clear();
}

TricklePeer::TricklePeer(std::string first, std::size_t bytes_per_sec, std::chrono::milliseconds burst_every)
    : first_(std::move(first)), rate_(bytes_per_sec), burst_every_(burst_every) {
  const ServerCert cert = trusted_server_cert("imap");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Without a usable certificate ctx_ stays null, and serve() then closes each connection at once.
  if (ctx && (SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str()) != 1 ||
              SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
    SSL_CTX_free(ctx);
    ctx = nullptr;
  }
  ctx_ = ctx;
  listen_fd_ = listen_loopback(port_);
  accept_thread_ = std::thread([this] {
    accept_until(listen_fd_, stop_, [this](int c) {
      std::lock_guard l(mu_);
      served_.emplace_back([this, c] { serve(c); });
    });
  });
}

TricklePeer::~TricklePeer() {
  stop_ = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  // Needs no lock: the accept thread, the only one that adds to served_, has been joined.
  for (auto& t : served_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TricklePeer::serve(int fd) {
  SSL* ssl = ctx_ ? SSL_new(static_cast<SSL_CTX*>(ctx_)) : nullptr;
  if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1 &&
      SSL_write(ssl, first_.data(), static_cast<int>(first_.size())) > 0) {
    // Ten pieces a second, each its own TLS record; or one burst every so often.
    const bool bursts = burst_every_.count() > 0;
    // At 1000 bytes a second, bursts every 500 ms carry 500 bytes each; without bursts a piece is
    // 100 bytes. The division rounds down, so a rate below 10 without bursts sends nothing.
    const std::size_t piece = bursts ? rate_ * static_cast<std::size_t>(burst_every_.count()) / 1000 : rate_ / 10;
    auto next = std::chrono::steady_clock::now() + burst_every_;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms timeout paces the pieces and lets the loop notice stop_. Client data is read
      // and dropped, and that round sends nothing.
      if (::poll(&p, 1, 100) > 0) {
        char buf[512];
        if (SSL_read(ssl, buf, sizeof buf) <= 0) break;  // the client went
        continue;
      }
      if (piece == 0) continue;
      if (bursts) {
        if (std::chrono::steady_clock::now() < next) continue;
        // Counted from the planned time, not from now, so that small delays do not add up.
        next += burst_every_;
      }
      std::string bytes(piece, 'x');
      if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0) break;
      trickled_ += piece;
    }
  }
  // SSL_free() leaves a descriptor given through SSL_set_fd() open, hence the separate close.
  if (ssl) SSL_free(ssl);
  ::close(fd);
}

}  // namespace quorvane::testsupport
