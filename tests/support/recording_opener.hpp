#pragma once
// The opener of the tests: remembers what it was asked to open; opens nothing.
#include "platform/opener.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace quorvane::testsupport {

class RecordingOpener final : public platform::Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    std::lock_guard l(mu_);
    opened_.push_back(target);
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard l(mu_);
    return opened_;
  }
  void clear() {
    std::lock_guard l(mu_);
    opened_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

}  // namespace quorvane::testsupport
