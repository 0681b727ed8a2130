#pragma once
// The asynchronous runtime: a task pool for command tasks, a blocking pool for jobs that
// wait (on the network, a browser, a clock or another holder's lock), and repeating
// timers. Tasks are plain callables; an exception that escapes one is caught here so it
// cannot end the process.
//
// The task pool has a fixed number of workers and must never be held by a wait: a call
// that would wait runs on the blocking pool instead, which starts a thread whenever no
// idle one is there (up to kMaxBlockingThreads) and lets threads that stay idle retire.
//
// The task pool is held by pointer, so that the files that use the runtime need not read asio.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace asio {
class thread_pool;
}

namespace quorvane::shell {

inline constexpr std::size_t kMaxBlockingThreads = 512;
// Walks of outside paths (and the file work on what they find) at once: each may wait
// for as long as a stalled mount hangs, so they wait on threads of the blocking pool, a
// bounded number of them, and never on the task pool's workers.
inline constexpr std::size_t kMaxPathWalks = 16;

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_retire);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs job on a pool thread; jobs beyond the thread limit wait for a free one.
  void post(std::function<void()> job);
  // Drops the queued jobs and waits for the running ones to end.
  void stop();
  // Threads now alive (busy or idle).
  std::size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Runtime;

// A lane for one kind of work whose cost is the caller's to choose (image decoding, walks
// of a page's paths): at most `width` of its tasks run at once, the others wait their turn
// in order, so the kind never holds every worker and other commands keep theirs. A lane of
// work that may wait (a path on a stalled file system) runs on the blocking pool.
class TaskLane {
 public:
  enum class Pool { Tasks, Blocking };
  TaskLane(Runtime& runtime, std::size_t width, Pool pool = Pool::Tasks);
  void spawn(std::function<void()> task);
  std::size_t width() const;

 private:
  struct State;
  Runtime& runtime_;
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  // Workers of the task pool.
  std::size_t task_workers() const { return task_workers_; }

  // Runs a job that may wait on the blocking pool, without waiting for it.
  void spawn_waiting(std::function<void()> job);
  // Runs work that walks a page's path (and acts on what it finds) in the lane of such
  // walks: at most kMaxPathWalks at once, off the task pool, the others in turn.
  void spawn_walk(std::function<void()> job);

  // Runs f on the blocking pool; the future carries its result or its exception.
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = job->get_future();
    blocking_.post([job] { (*job)(); });
    return fut;
  }

  // Runs f once on the task pool after delay (at once for zero or less), unless the
  // runtime stops first.
  void after(std::chrono::steady_clock::duration delay, std::function<void()> f);

  // Stops accepting work and joins the pools.
  void stop();

 private:
  std::size_t task_workers_;
  std::unique_ptr<asio::thread_pool> tasks_;
  BlockingPool blocking_;
  std::unique_ptr<TaskLane> walks_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};

}  // namespace quorvane::shell
