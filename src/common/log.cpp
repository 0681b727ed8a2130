/*
 * Hands out one shared spdlog logger per target name, creating it on first request. The lock joins
 * lookup and registration, since registering a name twice throws. QUORVANE_LOG is read at
 * creation, so later changes do not reach existing loggers.
 */
#include "common/log.hpp"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <mutex>

namespace quorvane::common {
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  std::shared_ptr<spdlog::logger> l;
  const char* level = std::getenv("QUORVANE_LOG");
  if (level && *level) {
    l = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_level(spdlog::level::from_str(level));
  } else {
    l = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
    l->set_level(spdlog::level::off);
  }
  spdlog::register_logger(l);
  return l;
}
}  // namespace quorvane::common
