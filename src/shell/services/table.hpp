#pragma once
// A service's dispatch table: the rows of commands.hpp with their handlers bound,
// looked up by name, each run in its lane.
#include "shell/loop/call.hpp"
#include "shell/services/commands.hpp"

#include <functional>
#include <string_view>

namespace quorvane::shell {

class App;

template <class Handler>
struct ServiceCommand {
  std::string_view name;
  Lane lane;
  ScopeUse scope;
  Handler handler;
};

// The row named `name`; null when the service has no such command.
template <class Handler, std::size_t N>
constexpr const ServiceCommand<Handler>* find_command(const ServiceCommand<Handler> (&table)[N], std::string_view name) {
  for (const auto& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

// Runs `work` in `lane`: on the loop thread at once, inside the call; in the other lanes
// the call is moved into the task, where an exception that escapes answers
// "<service> command failed unexpectedly: …". The service's own lane ("own") is the
// service's to start: here it runs at once, as "loop" does.
void run_in_lane(App& app, Lane lane, std::string_view service, CommandCall& call,
                 std::function<void(CommandCall&)> work);

}  // namespace quorvane::shell
