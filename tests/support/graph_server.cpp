/*
 * Runs an HTTPS server on a loopback port in its own thread and answers GET, POST and PUT with
 * what the current handler returns. Each request is recorded under the mutex before the handler
 * sees it, and the reply goes out whole, in chunks or byte by byte. The port is bound before the
 * thread starts, so it is known once the constructor returns.
 */
#include "support/graph_server.hpp"

#include "support/trusted_ca.hpp"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

using namespace quorvane;

namespace quorvane::testsupport {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

GraphServer::GraphServer() {
  ServerCert cert = trusted_server_cert("graph");
  server_ = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("graph test server: bad certificate");
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.body = req.body;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    Handler h;
    {
      // The handler is copied out and runs without the lock, so it may itself call requests() or
      // set_handler(), which take the same mutex.
      std::lock_guard l(mu_);
      requests_.push_back(r);
      h = handler_;
    }
    PeerReply reply = h ? h(r) : PeerReply{.status = 404, .body = "{}"};
    // A longer delay is cut to 10 seconds.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(std::min(reply.delay, std::chrono::milliseconds(10'000)));
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.byte_every.count() > 0) {
      // The provider runs after this function has returned, so it shares ownership of the body
      // instead of referring to the local reply.
      auto body = std::make_shared<std::string>(reply.body);
      res.set_content_provider(body->size(), reply.content_type,
                               [this, body, pause = reply.byte_every](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (stopping_) return false;
                                 std::this_thread::sleep_for(pause);
                                 return !stopping_ && sink.write(body->data() + offset, 1);
                               });
      return;
    }
    if (reply.chunked) {
      auto body = std::make_shared<std::string>(reply.body);
      res.set_chunked_content_provider(reply.content_type, [body](size_t offset, httplib::DataSink& sink) {
        // A body of 600 bytes goes out as 256, 256 and 88; the call at offset 600 then ends the
        // answer.
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        return sink.write(body->data() + offset, std::min<size_t>(256, body->size() - offset));
      });
      return;
    }
    res.set_content(reply.body, reply.content_type);
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("graph test server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits at most 200 times 10 ms, 2 seconds in all, for the thread to begin serving.
  for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

GraphServer::~GraphServer() { stop(); }

void GraphServer::stop() {
  // Set before the server stops, so that a body trickling out ends at its next byte and does not
  // hold up the join. The joinable check lets the destructor call this again after a test has.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void GraphServer::use_for_microsoft() const {
  ::setenv("QUORVANE_TEST_GRAPH_BASE", graph_base().c_str(), 1);
  ::setenv("QUORVANE_TEST_MICROSOFT_LOGIN_BASE", origin().c_str(), 1);
}

void GraphServer::set_handler(Handler handler) {
  std::lock_guard l(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> GraphServer::requests() {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<RecordedRequest> GraphServer::requests_to(const std::string& path_prefix) {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path.starts_with(path_prefix)) out.push_back(r);
  return out;
}

}  // namespace quorvane::testsupport
