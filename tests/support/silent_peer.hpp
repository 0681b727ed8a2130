#pragma once
// A peer on loopback that accepts connections and says nothing until the test releases
// it; then every connection it holds (and any later one) is closed. For calls that must
// be stuck on the network while something else is checked.
#include "support/eventually.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testsupport {

class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until n connections were taken in all.
  bool wait_connections(std::size_t n, std::chrono::milliseconds timeout = kEventBound);
  std::size_t connections();
  void release();

 private:
  void run();
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;
  std::size_t taken_ = 0;
  bool released_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TLS peer on loopback (certificate of the trusted test CA) that, on each connection,
// completes the handshake, sends `first` and then trickles "x" at bytes_per_sec (0: says
// nothing more), until the connection or the peer goes.
class TricklePeer {
 public:
  // With `burst_every`, the bytes of that many milliseconds go out at once, then nothing
  // until the next burst.
  TricklePeer(std::string first, std::size_t bytes_per_sec, std::chrono::milliseconds burst_every = {});
  ~TricklePeer();
  TricklePeer(const TricklePeer&) = delete;
  TricklePeer& operator=(const TricklePeer&) = delete;
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Bytes trickled so far, over all connections.
  std::size_t trickled() const { return trickled_; }

 private:
  void serve(int fd);
  std::string first_;
  std::size_t rate_;
  std::chrono::milliseconds burst_every_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> trickled_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> served_;
};

}  // namespace quorvane::testsupport
