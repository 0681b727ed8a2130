#include "shell/loop/event_loop.hpp"

namespace quorvane::shell {

void EventLoop::set_driver(std::unique_ptr<LoopDriver> driver) {
  std::lock_guard l(mu_);
  driver_ = std::move(driver);
}

void EventLoop::post(std::function<void()> work) {
  bool schedule = false;
  {
    std::lock_guard l(mu_);
    if (quit_) return;
    queue_.push_back(std::move(work));
    // One pending drain at a time keeps the order of posted work.
    if (driver_ && running_ && !drain_scheduled_) schedule = drain_scheduled_ = true;
  }
  if (schedule) {
    driver_->schedule([this] { drain(); });
  } else {
    cv_.notify_one();
  }
}

void EventLoop::drain() {
  // Only what was queued when the drain began: work posted meanwhile waits for the next
  // pass, so the foreign loop gets to handle its own events between batches.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard l(mu_);
    drain_scheduled_ = false;
    batch.swap(queue_);
  }
  while (!batch.empty()) {
    {
      std::lock_guard l(mu_);
      if (quit_) return;
    }
    auto work = std::move(batch.front());
    batch.pop_front();
    work();
  }
}

int EventLoop::run() {
  loop_thread_ = std::this_thread::get_id();
  if (driver_) {
    bool schedule = false;
    {
      std::lock_guard l(mu_);
      if (quit_) return code_;
      running_ = true;
      if (!queue_.empty()) schedule = drain_scheduled_ = true;
    }
    if (schedule) driver_->schedule([this] { drain(); });
    driver_->run();
    std::lock_guard l(mu_);
    return code_;
  }
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return quit_ || !queue_.empty(); });
      if (quit_) return code_;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

void EventLoop::quit(int code) {
  {
    std::lock_guard l(mu_);
    if (quit_) return;
    quit_ = true;
    code_ = code;
  }
  if (driver_) {
    driver_->stop();
  } else {
    cv_.notify_one();
  }
}

}  // namespace quorvane::shell
