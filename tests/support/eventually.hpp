#pragma once
// Waiting for something another thread or process does. The bound only ends a test whose
// event never comes; on a busy machine an ordinary event can take many seconds.
#include <chrono>
#include <thread>

namespace quorvane::testsupport {

inline constexpr std::chrono::milliseconds kEventBound{60'000};

// Polls done() until it holds (true) or the bound has passed (false).
template <class F>
bool eventually(F&& done, std::chrono::milliseconds bound = kEventBound,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace quorvane::testsupport
