#include "common/sync.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace sync_test {

using namespace quorvane;

TEST(PoisonMutex, PoisonedAfterAHolderFailsInside) {
  common::PoisonMutex<int> m(1);
  { **m.lock() = 2; }
  EXPECT_FALSE(m.is_poisoned());
  try {
    auto g = m.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock().has_value());
  std::optional<common::PoisonMutex<int>::Guard> g;
  EXPECT_EQ(m.try_lock(g), common::PoisonMutex<int>::TryResult::Poisoned);
}

TEST(FifoLock, AdmitsWaitersInOrder) {
  common::FifoLock<std::vector<int>> lock({});
  auto first = lock.lock();
  EXPECT_FALSE(lock.try_lock().has_value());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&lock, i] {
      auto g = lock.lock();
      g->push_back(i);
    });
    // Each waiter takes its ticket before the next one asks.
    EXPECT_TRUE(testsupport::eventually([&] { return lock.queued() == static_cast<std::uint64_t>(i) + 2; }));
  }
  { auto released = std::move(first); }
  for (auto& t : waiters) t.join();
  auto g = lock.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace sync_test
