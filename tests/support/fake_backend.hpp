#pragma once
// A web-view backend that records what the shell sends, for in-process tests.
#include "shell/loop/app.hpp"
#include "support/eventually.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvane::testsupport {

class FakeBackend : public shell::Backend {
 public:
  struct Record {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
    std::shared_ptr<std::vector<common::Json>> replies = std::make_shared<std::vector<common::Json>>();
    std::shared_ptr<std::vector<common::Json>> events = std::make_shared<std::vector<common::Json>>();
    // Waits until n replies have arrived.
    bool wait_replies(std::size_t n, std::chrono::milliseconds timeout = kEventBound) const {
      std::unique_lock l(*mu);
      return cv->wait_for(l, timeout, [&] { return replies->size() >= n; });
    }
  };
  explicit FakeBackend(Record r) : r_(std::move(r)) {}
  void start(shell::App&) override {}
  void open_window(shell::App&, shell::Window&, const std::string&) override {}
  void window_changed(const shell::Window&) override {}
  void send_reply(const common::Json& to, bool ok, const common::Json& value) override {
    std::lock_guard l(*r_.mu);
    r_.replies->push_back(common::Json{{"id", to}, {"ok", ok}, {"value", value}});
    r_.cv->notify_all();
  }
  void send_event(std::string_view name, const common::Json& payload) override {
    std::lock_guard l(*r_.mu);
    r_.events->push_back(common::Json{{"event", name}, {"payload", payload}});
    r_.cv->notify_all();
  }
  // A reply channel that records into this backend's replies under the given id. It holds
  // `kept` until the last copy of the channel is let go (after which it can answer no more).
  static shell::Reply reply_to(const Record& r, common::Json id, std::shared_ptr<void> kept = nullptr) {
    return shell::Reply([r, id, kept = std::move(kept)](bool ok, const common::Json& value) {
      std::lock_guard l(*r.mu);
      r.replies->push_back(common::Json{{"id", id}, {"ok", ok}, {"value", value}});
      r.cv->notify_all();
    });
  }

 private:
  Record r_;
};

}  // namespace quorvane::testsupport
