#pragma once
// An HTTPS peer on 127.0.0.1 standing in for the Microsoft identity platform and Graph
// (cpp-httplib SSLServer, certificate from the trusted test CA). Tests program the answers
// with a handler and read back every request received.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace quorvane::testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // First header of that name, compared without regard to case.
  std::optional<std::string> header(const std::string& name) const;
};

struct PeerReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::chrono::milliseconds delay{0};  // wait before answering (bounded by the test)
  // When set, the body goes out one byte at a time with this pause before each (a server
  // that trickles); it stops when the client goes or the server stops.
  std::chrono::milliseconds byte_every{0};
  // When set, the body goes out in chunks of 256 bytes with no Content-Length (a server that
  // does not say how much it sends).
  bool chunked = false;
};

class GraphServer {
 public:
  using Handler = std::function<PeerReply(const RecordedRequest&)>;
  GraphServer();
  ~GraphServer();
  // Stops serving: the bodies under way end, and new connections are refused.
  void stop();
  GraphServer(const GraphServer&) = delete;
  GraphServer& operator=(const GraphServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string graph_base() const { return origin() + "/v1.0"; }
  // Points the program's Microsoft endpoints (test seams) at this server.
  void use_for_microsoft() const;

  void set_handler(Handler handler);
  std::vector<RecordedRequest> requests();
  std::vector<RecordedRequest> requests_to(const std::string& path_prefix);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvane::testsupport
