#pragma once
// Another process's hand on the tree while the program works in it: two entries swapped
// atomically (renameat2 with RENAME_EXCHANGE), again and again, until the swapper goes.
// Each name always exists; what it names flips between the two.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace quorvane::testsupport {

class Swapper {
 public:
  Swapper(std::filesystem::path a, std::filesystem::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed))
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
    });
  }
  // Stops with the two entries where they began.
  ~Swapper() {
    stop_ = true;
    thread_.join();
    if (swaps_ % 2 != 0) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  std::size_t swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> swaps_{0};
  std::thread thread_;
};

}  // namespace quorvane::testsupport
