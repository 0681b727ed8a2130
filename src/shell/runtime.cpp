/*
 * Runs callables on the task pool at once, after a delay or repeatedly, and swallows what they
 * throw. Timers share the stopped_ flag with the Runtime and check it before each run, so they
 * stay quiet once stop() has set it.
 */
#include "shell/runtime.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace shell {
namespace {
// hardware_concurrency() may return 0 when the count is unknown: 0 or 1 gives two workers, 8 gives
// eight.
std::size_t task_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

void run_guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    // A task that fails unexpectedly must not bring the process down; command tasks
    // answer their call themselves before this point.
  }
}

struct Repeater : std::enable_shared_from_this<Repeater> {
  asio::steady_timer timer;
  std::chrono::milliseconds interval;
  std::function<void()> f;
  std::shared_ptr<std::atomic<bool>> stopped;
  Repeater(asio::thread_pool& pool, std::chrono::milliseconds i, std::function<void()> fn,
           std::shared_ptr<std::atomic<bool>> s)
      : timer(pool), interval(i), f(std::move(fn)), stopped(std::move(s)) {}
  void fire() {
    if (*stopped) return;
    run_guarded(f);
    // stop() may have been called while f ran; the timer must not be armed again then.
    if (*stopped) return;
    // The interval counts from the end of f, so runs never overlap: with 1000 ms and an f that
    // takes 300 ms, they start at about 0, 1300 and 2600 ms.
    timer.expires_after(interval);
    // The waiting handler keeps the Repeater alive between runs.
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->fire();
    });
  }
};
}  // namespace

Runtime::Runtime() : tasks_(task_threads()), blocking_(16), stopped_(std::make_shared<std::atomic<bool>>(false)) {}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) {
  asio::post(tasks_, [t = std::move(task)] { run_guarded(t); });
}

void Runtime::every(std::chrono::milliseconds interval, std::function<void()> f) {
  auto r = std::make_shared<Repeater>(tasks_, interval, std::move(f), stopped_);
  asio::post(tasks_, [r] { r->fire(); });
}

void Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> f) {
  auto timer = std::make_shared<asio::steady_timer>(tasks_);
  timer->expires_after(delay);
  // The handler holds its own timer, because destroying the timer would cancel the wait.
  timer->async_wait([timer, f = std::move(f), stopped = stopped_](const std::error_code& ec) {
    if (!ec && !*stopped) run_guarded(f);
  });
}

// The flag is set first so that a running Repeater does not arm itself again; both pools are told
// to stop before either is joined.
void Runtime::stop() {
  *stopped_ = true;
  tasks_.stop();
  blocking_.stop();
  tasks_.join();
  blocking_.join();
}

}  // namespace shell
