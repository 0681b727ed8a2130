#pragma once
// The main thread's event loop: a queue of posted work, run in order on one thread.
// By default the loop waits on its own queue; a backend with its own main loop (GTK)
// installs a driver, and the queue is then drained from inside that main loop.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvane::shell {

// A foreign main loop the event loop runs on.
class LoopDriver {
 public:
  virtual ~LoopDriver() = default;
  // Any thread: run `work` once, soon, on the loop thread, never inside this call.
  virtual void schedule(std::function<void()> work) = 0;
  // Loop thread: runs the main loop until stop().
  virtual void run() = 0;
  // Any thread: ends run().
  virtual void stop() = 0;
};

class EventLoop {
 public:
  // Post work from any thread; it runs on the loop thread. Work posted after the loop
  // ended is dropped.
  void post(std::function<void()> work);
  // Runs until quit(); returns the exit code given to quit.
  int run();
  void quit(int code);
  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }
  // Before run(): run on the driver's main loop instead of the plain queue.
  void set_driver(std::unique_ptr<LoopDriver> driver);

 private:
  void drain();
  std::mutex mu_;
  std::condition_variable cv_;               // with mu_: work queued, or quit
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool quit_ = false;                        // guarded by mu_
  int code_ = 0;                             // guarded by mu_
  std::thread::id loop_thread_{};            // set by run() before it runs any work, then read-only
  std::unique_ptr<LoopDriver> driver_;       // set before run(), then read-only
  bool drain_scheduled_ = false;             // guarded by mu_
  bool running_ = false;                     // guarded by mu_
};

}  // namespace quorvane::shell
