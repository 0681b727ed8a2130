#include "shell/loop/runtime.hpp"

// After the standard headers of runtime.hpp: asio chooses how it allocates handlers
// (aligned_alloc or operator new) by what the standard library has declared when asio's
// configuration is first read, so every file must read it after one; otherwise memory one
// file allocates another frees with the other function (AddressSanitizer:
// alloc-dealloc-mismatch).
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvane::shell {
namespace {
std::size_t task_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

void run_guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    // A task that fails unexpectedly must not bring the process down; command tasks
    // answer their call themselves before this point.
  }
}

}  // namespace

// ---- the blocking pool ----

// Shared with every pool thread, so a thread that is still ending never outlives it.
struct BlockingPool::State {
  std::size_t max_threads;
  std::chrono::milliseconds idle_retire;
  mutable std::mutex mu;
  std::condition_variable work_cv;  // jobs queued, or stopping
  std::condition_variable gone_cv;  // a thread ended
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;

  static void work(std::shared_ptr<State> s) {
    std::unique_lock l(s->mu);
    for (;;) {
      while (s->jobs.empty() && !s->stopping) {
        ++s->idle;
        const bool woken = s->work_cv.wait_for(l, s->idle_retire, [&] { return !s->jobs.empty() || s->stopping; });
        --s->idle;
        if (!woken) break;  // idle too long: retire
      }
      if (s->jobs.empty() || s->stopping) {
        --s->threads;
        s->gone_cv.notify_all();
        return;
      }
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      l.unlock();
      run_guarded(job);
      job = nullptr;  // its captures go before the lock is taken again
      l.lock();
    }
  }
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_retire)
    : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(1, max_threads);
  state_->idle_retire = idle_retire;
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(std::function<void()> job) {
  bool start = false;
  {
    std::lock_guard l(state_->mu);
    if (state_->stopping) return;
    state_->jobs.push_back(std::move(job));
    // Every queued job that no idle thread will take gets a thread of its own.
    if (state_->jobs.size() > state_->idle && state_->threads < state_->max_threads) {
      ++state_->threads;
      start = true;
    }
  }
  state_->work_cv.notify_one();
  if (!start) return;
  try {
    std::thread(State::work, state_).detach();
  } catch (...) {
    // No thread to be had: the job waits for a running one.
    std::lock_guard l(state_->mu);
    --state_->threads;
  }
}

void BlockingPool::stop() {
  std::unique_lock l(state_->mu);
  state_->stopping = true;
  state_->jobs.clear();
  state_->work_cv.notify_all();
  state_->gone_cv.wait(l, [&] { return state_->threads == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard l(state_->mu);
  return state_->threads;
}

// ---- the runtime ----

Runtime::Runtime()
    : task_workers_(task_threads()),
      tasks_(std::make_unique<asio::thread_pool>(task_workers_)),
      blocking_(kMaxBlockingThreads, std::chrono::seconds(30)),
      walks_(std::make_unique<TaskLane>(*this, kMaxPathWalks, TaskLane::Pool::Blocking)),
      stopped_(std::make_shared<std::atomic<bool>>(false)) {}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) {
  asio::post(*tasks_, [t = std::move(task)] { run_guarded(t); });
}

void Runtime::spawn_waiting(std::function<void()> job) { blocking_.post(std::move(job)); }

void Runtime::spawn_walk(std::function<void()> job) { walks_->spawn(std::move(job)); }

void Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> f) {
  auto timer = std::make_shared<asio::steady_timer>(*tasks_);
  timer->expires_after(delay);
  timer->async_wait([timer, f = std::move(f), stopped = stopped_](const std::error_code& ec) {
    if (!ec && !*stopped) run_guarded(f);
  });
}

void Runtime::stop() {
  *stopped_ = true;
  tasks_->stop();
  blocking_.stop();
  tasks_->join();
}

// ---- lanes ----

struct TaskLane::State {
  Pool pool = Pool::Tasks;
  std::mutex mu;
  std::deque<std::function<void()>> waiting;
  std::size_t running = 0;
  std::size_t width = 1;
};

TaskLane::TaskLane(Runtime& runtime, std::size_t width, Pool pool)
    : runtime_(runtime), state_(std::make_shared<State>()) {
  state_->width = std::max<std::size_t>(1, width);
  state_->pool = pool;
}

std::size_t TaskLane::width() const { return state_->width; }

void TaskLane::spawn(std::function<void()> task) {
  {
    std::lock_guard l(state_->mu);
    if (state_->running >= state_->width) {
      state_->waiting.push_back(std::move(task));
      return;
    }
    ++state_->running;
  }
  // Each run takes the next waiting task when it ends, so the lane never runs wider.
  struct Run {
    static void go(Runtime& runtime, std::shared_ptr<State> state, std::function<void()> task) {
      const Pool pool = state->pool;
      auto run = [&runtime, state, task = std::move(task)]() mutable {
        run_guarded(task);
        task = nullptr;
        std::function<void()> next;
        {
          std::lock_guard l(state->mu);
          if (state->waiting.empty()) {
            --state->running;
            return;
          }
          next = std::move(state->waiting.front());
          state->waiting.pop_front();
        }
        go(runtime, std::move(state), std::move(next));
      };
      if (pool == Pool::Blocking) runtime.spawn_waiting(std::move(run));
      else runtime.spawn(std::move(run));
    }
  };
  Run::go(runtime_, state_, std::move(task));
}

}  // namespace quorvane::shell
