#pragma once
// A firm's web proxy, played on loopback: it tunnels CONNECT and forwards absolute-form
// requests (http://host:port/path) to 127.0.0.1 at the port asked for, whatever the host's
// name, so a name of the test's own (quorvane.test) reaches a server of the test's own only
// through the proxy. It may ask for credentials (407 with Basic until the right ones come),
// or answer every request with its own error page (502). A proxy that refuses connections
// is a port nobody listens on (refusing_port()).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace quorvane::testsupport {

class WebProxy {
 public:
  enum class Mode { Forward, ErrorPage };
  WebProxy();
  ~WebProxy();
  WebProxy(const WebProxy&) = delete;
  WebProxy& operator=(const WebProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", with "user:password@" when given.
  std::string url(const std::string& userinfo = "") const;
  // From now on, requests without these credentials get a 407.
  void require(const std::string& user, const std::string& password);
  void set_mode(Mode mode);
  // The page it answers with in ErrorPage mode (a 502).
  static constexpr const char* kErrorPage = "<html><body><h1>Proxy error page</h1></body></html>";

  struct Seen {
    std::string request_line;  // "CONNECT host:port HTTP/1.1", "GET http://… HTTP/1.1"
    bool authorised = false;   // it carried the right credentials (or none were needed)
  };
  std::vector<Seen> seen();

 private:
  void accept_loop();
  void serve(int client);
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::optional<std::string> credentials_;  // "Basic …" wanted; guarded by mu_
  Mode mode_ = Mode::Forward;               // guarded by mu_
  std::vector<Seen> seen_;                  // guarded by mu_
  std::vector<std::thread> served_;         // guarded by mu_
  std::vector<int> open_fds_;               // guarded by mu_: shut down when the proxy goes
};

// A loopback port with nothing listening: a proxy that refuses the connection.
std::uint16_t refusing_port();

// An HTTPS server of the test known as quorvane.test (a certificate of the process's trusted
// test CA for that name), which only a WebProxy reaches: it answers every request with
// `status` and the body "peer".
class PeerBehindProxy {
 public:
  explicit PeerBehindProxy(int status = 200);
  ~PeerBehindProxy();
  std::string origin() const;  // "https://quorvane.test:<port>"

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// A firm's proxy that wants the credentials "firm" / "s3cret", in front of a peer answering
// `peer_status`; with the proxy's name as errors give it ("127.0.0.1:<port>") and the name of
// a proxy that is down.
struct FirmProxy {
  explicit FirmProxy(int peer_status = 200) : peer(peer_status) { proxy.require("firm", "s3cret"); }
  PeerBehindProxy peer;
  WebProxy proxy;
  const std::string name = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string refusing = "127.0.0.1:" + std::to_string(refusing_port());
};

// The proxy variables of this process (http_proxy, https_proxy, all_proxy, no_proxy, in
// either case) set to these for one scope, and put back after it.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::map<std::string, std::string>& values);
  ~ProxyVariables();
  ProxyVariables(const ProxyVariables&) = delete;
  ProxyVariables& operator=(const ProxyVariables&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace quorvane::testsupport
