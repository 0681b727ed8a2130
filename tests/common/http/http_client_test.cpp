#include "common/http/http_client.hpp"

#include "support/silent_peer.hpp"
#include "support/test_ca.hpp"
#include "support/trusted_ca.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace http_client_test {

using namespace quorvane;

namespace {

using Kind = common::HttpError::Kind;

// A loopback port nobody listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// An HTTPS peer on 127.0.0.1 answering every GET with 4 KiB.
class Peer {
 public:
  explicit Peer(const testsupport::ServerCert& cert)
      : server_(std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str())) {
    server_->Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~Peer() {
    server_->stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

TEST(HttpError, EachFailureNamesWhatFailed) {
  const auto& ca = testsupport::trusted_test_ca();
  ::setenv("QUORVANE_TEST_EXTRA_CA", ca.ca_cert().c_str(), 1);
  Peer trusted(testsupport::trusted_server_cert("http-client"));
  Peer untrusted(ca.self_signed("http-client-untrusted"));
  testsupport::SilentPeer silent;

  struct Case {
    std::string name;
    common::HttpRequest request;
    Kind kind;
  };
  auto get = [](std::string url) {
    common::HttpRequest r;
    r.url = std::move(url);
    return r;
  };
  Case cases[] = {
      {"a header with a line break", get(trusted.url()), Kind::Refused},
      {"nobody listening", get("https://127.0.0.1:" + std::to_string(closed_port()) + "/"), Kind::Connect},
      {"a certificate nobody trusts", get(untrusted.url()), Kind::Tls},
      // The handshake never ends: the connection's own bound (short here, as this tests it).
      {"a peer that says nothing", get("https://" + silent.host() + "/"), Kind::TimedOut},
      {"a reply over the bound", get(trusted.url()), Kind::TooLarge},
  };
  cases[0].request.headers = {{"X-A", "a\r\nX-B: b"}};
  cases[3].request.connect_timeout_ms = 1000;
  cases[4].request.max_body_bytes = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = common::http_send(c.request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    EXPECT_EQ(r.error().refused, c.kind == Kind::Refused);
  }
  // The same request answers when nothing is wrong with it.
  auto ok = common::http_send(get(trusted.url()));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  silent.release();
}

}  // namespace http_client_test
