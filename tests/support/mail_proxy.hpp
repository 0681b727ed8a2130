#pragma once
// A TCP proxy on loopback between the program and a server of the test (Dovecot): it
// passes the bytes on both ways as they come and counts them. From a point the test sets,
// it holds the server's side back: it stops passing the server's bytes (a server that
// stalls mid-reply, the connection left open) or passes them at a trickle. TLS runs end to
// end through it; it sees bytes only.
#include "support/eventually.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testsupport {

class MailProxy {
 public:
  explicit MailProxy(std::uint16_t upstream_port);
  ~MailProxy();
  MailProxy(const MailProxy&) = delete;
  MailProxy& operator=(const MailProxy&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // For connections accepted from now on: after `after` bytes from the server, pass the
  // rest at bytes_per_sec (0: pass nothing more).
  void hold_server(std::size_t after, std::size_t bytes_per_sec);
  // For connections accepted from now on: after `after` bytes from the server, close both
  // sides (a server that dies mid-reply). SIZE_MAX: never.
  void cut_server(std::size_t after);
  // Connections held back now pass on what they held and everything after it.
  void release();
  // Bytes passed on so far, over all connections.
  std::uint64_t from_server() const { return from_server_; }
  std::uint64_t from_client() const { return from_client_; }
  // Client bytes that came after the server's side was held back.
  std::uint64_t from_client_while_held() const { return while_held_; }
  std::size_t connections() const { return connections_; }
  // Waits until a connection's server side was held back.
  bool wait_held(std::chrono::milliseconds timeout = kEventBound) const;
  // Waits until every connection taken so far has ended.
  bool wait_all_closed(std::chrono::milliseconds timeout = kEventBound) const;

 private:
  void accept_loop();
  void serve(int client, std::size_t after, std::size_t rate, bool cut);
  std::uint16_t upstream_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::atomic<std::uint64_t> from_server_{0}, from_client_{0}, while_held_{0};
  std::atomic<std::size_t> connections_{0}, closed_{0}, held_{0};
  std::mutex mu_;
  std::size_t after_ = SIZE_MAX;
  std::size_t rate_ = 0;
  bool cut_ = false;
  std::vector<std::thread> served_;
  std::thread accept_thread_;
};

// An IMAP proxy of the test on loopback that reads what passes: TLS on both sides (a
// certificate of the trusted test CA towards the program; the server's is not checked),
// the program's commands and the server's responses taken whole (a line with its
// literals) and passed on as a server the test chooses would answer them:
// - strict_star: "*" in the UID set of a UID FETCH or UID SEARCH is the highest UID in use
//   in the selected mailbox (as Cyrus reads it), which the proxy asks the server first;
//   the expunged UIDs above it are then outside the set, and nothing is said of them;
// - drop_vanished: the server's VANISHED responses never reach the program (a server that
//   does not say what left a folder).
// One connection at a time, one thread for it; the program does not pipeline commands.
class ImapProxy {
 public:
  struct Options {
    bool strict_star = false;
    bool drop_vanished = false;
  };
  ImapProxy(std::uint16_t upstream_port, Options options);
  ~ImapProxy();
  ImapProxy(const ImapProxy&) = delete;
  ImapProxy& operator=(const ImapProxy&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The commands passed on to the server so far (without their tags), as rewritten.
  std::vector<std::string> commands() const;
  // For connections accepted from now on: once `bodies` FETCH responses with a body have
  // passed, pass `partial` bytes more (never the whole of the next response) and then
  // nothing (a server that stops mid-reply).
  void hold_after_bodies(std::size_t bodies, std::size_t partial);
  // Connections held back so far.
  std::size_t held() const { return held_; }
  // Waits until the program has read everything passed to it (its socket's receive queue,
  // as /proc/net/tcp shows it, is empty).
  bool wait_taken(std::chrono::milliseconds timeout = kEventBound) const;
  // How often the body of each message ("<mailbox>/<UID>", the mailbox as the program's
  // SELECT names it) passed whole to the program, over all connections.
  std::map<std::string, int> bodies_passed() const;

 private:
  void accept_loop();
  void serve(int client);
  std::uint16_t upstream_;
  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> held_{0};
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::size_t hold_bodies_ = SIZE_MAX, hold_partial_ = 0;
  std::map<std::string, int> bodies_;
  std::vector<std::uint16_t> program_ports_;  // the program's end of each connection
  std::vector<std::thread> served_;
  std::thread accept_thread_;
};

}  // namespace quorvane::testsupport
