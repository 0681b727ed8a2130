#pragma once
// A service's dispatch table: the rows of commands.hpp with their handlers bound,
// looked up by name, each run in its lane.
#include "shell/loop/call.hpp"
#include "shell/services/commands.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quorvane::shell {

class App;

template <class Handler>
struct ServiceCommand : ServedCommand {
  Handler handler;
};

// The row named `name`; null when the service has no such command.
template <class Handler, std::size_t N>
constexpr const ServiceCommand<Handler>* find_command(const ServiceCommand<Handler> (&table)[N], std::string_view name) {
  for (const auto& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

// Runs `work` in the row's lane: on the loop thread at once, inside the call; in the other
// lanes the call is moved into the task, where an exception that escapes answers
// "<service> command failed unexpectedly: …". The service's own lane ("own") is the
// service's to start: here it runs at once, as "loop" does. A call of the lane of path
// walks is under the walk bound (spawn_walk).
void run_in_lane(App& app, const ServedCommand& row, std::string_view service, CommandCall& call,
                 std::function<void(CommandCall&)> work);

// The bound of a walk call: kWalkBound (a test build may shorten it for the test of it).
std::chrono::milliseconds walk_bound();

// Runs `work` in the lane of path walks under the walk bound: once the bound has passed, a
// call that has not held its reply (Reply::hold, before it changes anything) answers
// "failed to resolve <paths>: the file system did not answer within <n> s", and a call still
// waiting its turn then never starts. `paths` names what the call walks ("" for a call on
// an open file: then only the cause is said).
void spawn_walk(App& app, const Reply& reply, std::string paths, std::function<void()> work);

// The texts of the call's path arguments that the row names (a list's items too), joined
// by ", ".
std::string named_paths(const ServedCommand& row, const CallBody& body);

}  // namespace quorvane::shell
