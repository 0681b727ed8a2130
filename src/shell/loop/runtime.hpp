#pragma once
// The asynchronous runtime: a task pool for command tasks, a blocking pool for jobs that
// wait (on the network, a browser, a clock or another holder's lock), pools of their own
// for the walks of a page's paths and for a page's transfers, and timers. Tasks are plain
// callables; an exception that escapes one is caught here so it cannot end the process.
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

// Walks of a page's paths (and the file work on what they find) at once. Each may wait for
// as long as a stalled mount hangs, so they run on threads of their own, never on the task
// pool's workers or the blocking pool's.
inline constexpr std::size_t kMaxPathWalks = 16;
// A walk that has run this long no longer counts against kMaxPathWalks: one stuck in the
// kernel on a file system that stopped answering then holds only its own thread, and the
// walks behind it start.
inline constexpr std::chrono::milliseconds kWalkPatience{1000};
// The threads the walks may hold in all, those that run and those stuck past their patience:
// beyond it new walks wait for one to come back (and their calls answer at the walk bound).
inline constexpr std::size_t kMaxWalkThreads = 64;
// A call of the lane of path walks that has changed nothing when this has passed answers
// that the file system did not answer, naming its path.
inline constexpr std::chrono::seconds kWalkBound{30};

// A page's uploads and downloads under way at once, and how many more may wait their turn.
inline constexpr std::size_t kMaxTransfers = 4;
inline constexpr std::size_t kMaxWaitingTransfers = 64;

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

// A lane for one kind of work: at most `width` of its jobs run at once, the others wait
// their turn in order, so that the kind never holds every thread of its pool and other work
// keeps its own. The lane keeps no runtime: the one whose pool runs a job is named when the
// job is given, so a lane can be part of a state made before the runtime.
class TaskLane {
 public:
  // Which of the runtime's pools runs the lane's jobs.
  enum class Pool { Tasks, Blocking, Walks, Transfers };
  struct Options {
    std::size_t width = 1;
    Pool pool = Pool::Tasks;
    // A job that has run this long no longer counts against the width (0: until it ends).
    std::chrono::milliseconds patience{0};
    // At most this many jobs wait their turn; a job beyond them is refused (0: no bound).
    std::size_t max_waiting = 0;
  };
  explicit TaskLane(Options options);
  // False: max_waiting jobs wait already, and this one was not taken.
  bool spawn(Runtime& runtime, std::function<void()> job);
  std::size_t width() const;

 private:
  struct State;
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
  // walks: at most kMaxPathWalks at once on threads of their own, the others in turn.
  void spawn_walk(std::function<void()> job);
  // Runs a page's upload or download in the lane of transfers: at most kMaxTransfers at
  // once on threads of their own, kMaxWaitingTransfers more in turn. False: the lane is
  // full, and the job was not taken.
  bool spawn_transfer(std::function<void()> job);
  // Runs a job on one of the pools (what a lane does with its jobs).
  void post(TaskLane::Pool pool, std::function<void()> job);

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
  // Made at construction, then read-only; each pool and lane locks itself.
  std::size_t task_workers_;
  std::unique_ptr<asio::thread_pool> tasks_;
  BlockingPool blocking_;
  BlockingPool walk_threads_;
  BlockingPool transfer_threads_;
  TaskLane walks_;
  TaskLane transfers_;
  std::shared_ptr<std::atomic<bool>> stopped_;  // atomic; shared with the timers that outlive a stop
};

}  // namespace quorvane::shell
