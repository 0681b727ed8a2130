// The runtime's blocking pool: it grows while jobs wait, so a waiting job never keeps
// another from starting, and its idle threads retire. A lane of the task pool runs no
// more of its tasks at once than its width, and every one in the end; a job past the lane's
// patience no longer holds its place, and a lane with a bounded queue refuses a job beyond it.
#include "shell/loop/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace runtime_test {

using namespace quorvane;

namespace {

TEST(BlockingPool, GrowsForEveryWaitingJobAndShrinksWhenIdle) {
  shell::BlockingPool pool(64, std::chrono::milliseconds(50));
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool open = false;
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i)
    pool.post([&] {
      std::unique_lock l(mu);
      ++started;
      cv.notify_all();
      cv.wait(l, [&] { return open; });  // each job waits until the test lets all go
    });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return started == kJobs; })) << started;
    open = true;
    cv.notify_all();
  }
  // Idle threads retire.
  for (int i = 0; i < 3000 && pool.threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.threads(), 0u);
  // And the pool starts again when work comes.
  std::promise<int> done;
  pool.post([&] { done.set_value(7); });
  EXPECT_EQ(done.get_future().get(), 7);
}

TEST(BlockingPool, JobsBeyondTheLimitWaitForAFreeThread) {
  shell::BlockingPool pool(2, std::chrono::seconds(30));
  std::atomic<int> ran{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  for (int i = 0; i < 2; ++i) pool.post([&, open] { open.wait(); ++ran; });
  std::promise<void> third;
  pool.post([&] { ++ran; third.set_value(); });
  EXPECT_LE(pool.threads(), 2u);
  gate.set_value();
  third.get_future().wait();
  pool.stop();
  EXPECT_EQ(ran, 3);
}

TEST(TaskLane, RunsAtMostItsWidthAtOnceAndEveryTaskInTheEnd) {
  shell::Runtime runtime;
  shell::TaskLane lane({.width = 2});
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, done = 0;
  bool open = false;
  constexpr int kTasks = 7;
  for (int i = 0; i < kTasks; ++i)
    lane.spawn(runtime, [&] {
      std::unique_lock l(mu);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      --running;
      ++done;
      cv.notify_all();
    });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return running == 2; }));
  }
  // Another task of the pool runs meanwhile: the lane holds two workers, not all.
  std::promise<void> other;
  runtime.spawn([&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  {
    std::unique_lock l(mu);
    open = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return done == kTasks; })) << done;
  }
  EXPECT_EQ(most, 2);
}

// A job stuck for good (a walk on a share that went away) holds its place only for the lane's
// patience: the next job starts while it still waits.
TEST(TaskLane, AJobPastThePatienceLetsTheNextOneStart) {
  shell::Runtime runtime;
  shell::TaskLane lane({.width = 1, .pool = shell::TaskLane::Pool::Blocking, .patience = std::chrono::milliseconds(100)});
  std::promise<void> release, second;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(lane.spawn(runtime, [released] { released.wait(); }));
  ASSERT_TRUE(lane.spawn(runtime, [&] { second.set_value(); }));
  EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release.set_value();
}

TEST(TaskLane, AFullQueueRefusesTheJobAndTakesTheNextWhenOneEnds) {
  shell::Runtime runtime;
  shell::TaskLane lane({.width = 1, .pool = shell::TaskLane::Pool::Blocking, .max_waiting = 1});
  std::promise<void> release, started, last;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(lane.spawn(runtime, [&, released] {
    started.set_value();
    released.wait();
  }));
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::promise<void> waited;
  ASSERT_TRUE(lane.spawn(runtime, [&] { waited.set_value(); }));
  EXPECT_FALSE(lane.spawn(runtime, [] {}));
  release.set_value();
  ASSERT_EQ(waited.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The queue has room again.
  EXPECT_TRUE(lane.spawn(runtime, [&] { last.set_value(); }));
  EXPECT_EQ(last.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace

}  // namespace runtime_test
