#include "desktop_sync/mod.hpp"

#include "common/http_status.hpp"
#include "common/os_error.hpp"
#include "common/seams.hpp"
#include "common/text.hpp"
#include "desktop_sync/commands.hpp"
#include "desktop_sync/mod_session.hpp"
#include "shell/app.hpp"

#include <cstdlib>

#ifndef QUORVANE_ALLOWED_API_BASES
#define QUORVANE_ALLOWED_API_BASES "https://files.quorvane.pt"
#endif

namespace app_lib::desktop_sync {

std::string DesktopSyncError::text() const {
  switch (kind_) {
    case Kind::SessionExpired: return "Quorvane file session expired";
    case Kind::ServiceStatus: {
      std::string s = std::to_string(status_);
      while (s.size() < 3) s.insert(s.begin(), '0');
      return "Quorvane file service returned " + s + " " + std::string(common::reason_phrase(status_));
    }
    case Kind::Unreachable: return "Could not reach the Quorvane file service";
    case Kind::InvalidData: return "The Quorvane file service returned invalid data";
    case Kind::LocalProvider:
      return "Local file provider: " + (cause_ ? cause_->text() : std::string());
  }
  return {};
}

std::string desktop_sync_error_to_string(DesktopSyncError error) { return error.text(); }

std::string_view apply_origin_rule(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

bool is_allowed_api_base_in(std::string_view bases, std::string_view origin) {
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = bases.find(',', start);
    std::string_view piece = bases.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string trimmed = common::trim_unicode(piece);
    if (apply_origin_rule(trimmed) == origin) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool is_allowed_api_base(std::string_view origin) {
  // The test build may name other bases (a file service of its own on 127.0.0.1).
  if (auto bases = common::test_seam("ALLOWED_API_BASES")) return is_allowed_api_base_in(*bases, origin);
  return is_allowed_api_base_in(QUORVANE_ALLOWED_API_BASES, origin);
}

bool desktop_sync_enabled(std::string_view origin) { return is_allowed_api_base(apply_origin_rule(origin)); }

bool is_desktop_sync_active(const DesktopSync& state) {
  std::optional<common::PoisonMutex<DesktopSyncRecord>::Guard> guard;
  switch (state.inner->try_lock(guard)) {
    case common::PoisonMutex<DesktopSyncRecord>::TryResult::Busy:
    case common::PoisonMutex<DesktopSyncRecord>::TryResult::Poisoned: return true;
    case common::PoisonMutex<DesktopSyncRecord>::TryResult::Acquired: break;
  }
  return (*guard)->active.has_value();
}

void start_desktop_sync(const DesktopSync& state, shell::App& app) {
  auto services = program_services(app);
  if (!services) return;
  // The test build may shorten the period, so that tests see more than the first pass.
  SteadyClock::duration period = kSessionInterval;
  if (auto ms = common::test_seam("SESSION_INTERVAL_MS")) {
    char* end = nullptr;
    const long long v = std::strtoll(ms->c_str(), &end, 10);
    if (end && *end == '\0' && v > 0) period = std::chrono::milliseconds(v);
  }
  shell::Runtime& runtime = app.runtime();
  TaskLoopHost host{
      .now = [] { return SteadyClock::now(); },
      .after = [&runtime](SteadyClock::duration delay, std::function<void()> f) { runtime.after(delay, std::move(f)); },
      .blocking = [&runtime](std::function<void()> job) { runtime.spawn_waiting(std::move(job)); },
  };
  desktop_sync_task_loop(std::move(host), period,
                         [state, s = std::move(*services)] { return verify_desktop_session(state, s); });
}

}  // namespace app_lib::desktop_sync
