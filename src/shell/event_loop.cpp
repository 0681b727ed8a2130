/*
 * Runs posted work in order on the thread that calls run(), with one mutex guarding the queue and
 * the quit state.
 */
#include "shell/event_loop.hpp"

namespace shell {

void EventLoop::post(std::function<void()> work) {
  {
    std::lock_guard l(mu_);
    if (quit_) return;
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
}

int EventLoop::run() {
  loop_thread_ = std::this_thread::get_id();
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return quit_ || !queue_.empty(); });
      // Tested before the queue is read, so work still queued at quit is not run.
      if (quit_) return code_;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so the work may itself call post() or quit().
    work();
  }
}

void EventLoop::quit(int code) {
  {
    std::lock_guard l(mu_);
    // The first exit code stands.
    if (quit_) return;
    quit_ = true;
    code_ = code;
  }
  cv_.notify_one();
}

}  // namespace shell
