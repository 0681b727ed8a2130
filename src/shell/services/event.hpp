#pragma once
// The core event service ("event"): the page's listeners and the events the page sends,
// to every web view or to one window's.
#include "shell/loop/app.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvane::shell {

class ServiceArgs;

class EventService final : public Service {
 public:
  std::string_view name() const override { return "event"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;

 private:
  using Result = std::expected<common::Json, std::string>;
  Result listen(App& app, const CommandCall& call, const ServiceArgs& args);
  Result unlisten(App& app, const CommandCall& call, const ServiceArgs& args);
  Result emit(App& app, const CommandCall& call, const ServiceArgs& args);
  Result emit_to(App& app, const CommandCall& call, const ServiceArgs& args);

  struct Listener {
    std::string event;
    std::string window;  // of the page that listens
    std::shared_ptr<const common::Json> handler;  // behind a pointer: the JSON type by name only here
  };
  std::mutex mu_;
  std::map<std::uint64_t, Listener> listeners_;  // guarded by mu_
  std::uint64_t next_id_ = 1;                    // guarded by mu_
};

// Event names hold letters, digits, '-', '/', ':' and '_' only ("email-sync", "deep-link://new-url").
bool valid_event_name(std::string_view name);

}  // namespace quorvane::shell
