#pragma once
// The main thread's event loop: a queue of posted work, run in order on one thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace shell {

class EventLoop {
 public:
  // Post work from any thread; it runs on the loop thread. Work posted after the loop
  // ended is dropped.
  void post(std::function<void()> work);
  // Runs until quit(); returns the exit code given to quit.
  int run();
  void quit(int code);
  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  int code_ = 0;
  std::thread::id loop_thread_{};
};

}  // namespace shell
