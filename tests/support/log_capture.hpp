#pragma once
// The records a test's code under test logs to one target, while the capture lives.
#include "common/log.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <string_view>

namespace quorvane::testsupport {

// The records of one log target at warning level (or finer) while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string target, spdlog::level::level_enum level = spdlog::level::warn)
      : logger_(common::logger(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)),
        previous_(logger_->level()) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(level);
  }
  ~LogCapture() {
    logger_->set_level(previous_);
    std::erase(logger_->sinks(), sink_);
  }
  // Records at warning level that hold the text.
  std::size_t warnings(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : sink_->last_raw())
      if (r.level == spdlog::level::warn && std::string_view(r.payload.data(), r.payload.size()).find(text) != std::string_view::npos)
        ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_;
};

}  // namespace quorvane::testsupport
