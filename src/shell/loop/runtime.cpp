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
  std::size_t max_threads;                // set at construction, then read-only
  std::chrono::milliseconds idle_retire;  // set at construction, then read-only
  mutable std::mutex mu;
  std::condition_variable work_cv;  // with mu: jobs queued, or stopping
  std::condition_variable gone_cv;  // with mu: a thread ended
  // guarded by mu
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
      walk_threads_(kMaxWalkThreads, std::chrono::seconds(30)),
      transfer_threads_(kMaxTransfers, std::chrono::seconds(30)),
      walks_({.width = kMaxPathWalks, .pool = TaskLane::Pool::Walks, .patience = kWalkPatience}),
      transfers_({.width = kMaxTransfers, .pool = TaskLane::Pool::Transfers, .max_waiting = kMaxWaitingTransfers}),
      stopped_(std::make_shared<std::atomic<bool>>(false)) {}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) {
  asio::post(*tasks_, [t = std::move(task)] { run_guarded(t); });
}

void Runtime::spawn_waiting(std::function<void()> job) { blocking_.post(std::move(job)); }

void Runtime::spawn_walk(std::function<void()> job) { (void)walks_.spawn(*this, std::move(job)); }

bool Runtime::spawn_transfer(std::function<void()> job) { return transfers_.spawn(*this, std::move(job)); }

void Runtime::post(TaskLane::Pool pool, std::function<void()> job) {
  switch (pool) {
    case TaskLane::Pool::Tasks: return spawn(std::move(job));
    case TaskLane::Pool::Blocking: return blocking_.post(std::move(job));
    case TaskLane::Pool::Walks: return walk_threads_.post(std::move(job));
    case TaskLane::Pool::Transfers: return transfer_threads_.post(std::move(job));
  }
}

void Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> f) {
  auto timer = std::make_shared<asio::steady_timer>(*tasks_);
  timer->expires_after(delay);
  timer->async_wait([timer, f = std::move(f), stopped = stopped_](const std::error_code& ec) {
    if (!ec && !*stopped) run_guarded(f);
  });
}

// The program itself never stops its runtime (it ends with _exit, and a walk stuck on a
// stalled mount would hold this wait for good); tests and tools do.
void Runtime::stop() {
  *stopped_ = true;
  tasks_->stop();
  blocking_.stop();
  walk_threads_.stop();
  transfer_threads_.stop();
  tasks_->join();
}

// ---- lanes ----

struct TaskLane::State {
  Options options;  // set at construction, then read-only
  std::mutex mu;
  std::deque<std::function<void()>> waiting;  // guarded by mu
  std::size_t counted = 0;                     // jobs that count against the width; guarded by mu

  // Starts `job`: it counts against the width until it ends or its patience runs out,
  // whichever comes first, and then the next waiting job starts in its place.
  static void start(Runtime& runtime, const std::shared_ptr<State>& state, std::function<void()> job) {
    auto counting = std::make_shared<std::atomic<bool>>(true);
    auto leave = [&runtime, state, counting] {
      if (!counting->exchange(false)) return;  // left already
      std::function<void()> next;
      {
        std::lock_guard l(state->mu);
        if (state->waiting.empty()) {
          --state->counted;
          return;
        }
        next = std::move(state->waiting.front());
        state->waiting.pop_front();
      }
      start(runtime, state, std::move(next));
    };
    if (state->options.patience.count() > 0) runtime.after(state->options.patience, leave);
    runtime.post(state->options.pool, [job = std::move(job), leave]() mutable {
      run_guarded(job);
      job = nullptr;  // its captures go before the next job is started
      leave();
    });
  }
};

TaskLane::TaskLane(Options options) : state_(std::make_shared<State>()) {
  options.width = std::max<std::size_t>(1, options.width);
  state_->options = options;
}

std::size_t TaskLane::width() const { return state_->options.width; }

bool TaskLane::spawn(Runtime& runtime, std::function<void()> job) {
  {
    std::lock_guard l(state_->mu);
    if (state_->counted >= state_->options.width) {
      if (state_->options.max_waiting && state_->waiting.size() >= state_->options.max_waiting) return false;
      state_->waiting.push_back(std::move(job));
      return true;
    }
    ++state_->counted;
  }
  State::start(runtime, state_, std::move(job));
  return true;
}

}  // namespace quorvane::shell
