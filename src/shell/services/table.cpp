#include "shell/services/table.hpp"

#include "shell/loop/app.hpp"

#include <exception>
#include <memory>
#include <string>

namespace quorvane::shell {

void run_in_lane(App& app, Lane lane, std::string_view service, CommandCall& call,
                 std::function<void(CommandCall&)> work) {
  if (lane == Lane::loop || lane == Lane::own) {
    work(call);
    return;
  }
  auto owned = std::make_shared<CommandCall>(std::move(call));
  auto guarded = [owned, work = std::move(work), service = std::string(service)] {
    try {
      work(*owned);
    } catch (const std::exception& e) {
      owned->reply.err(service + " command failed unexpectedly: " + e.what());
    }
  };
  switch (lane) {
    case Lane::task: app.runtime().spawn(std::move(guarded)); break;
    case Lane::walk: app.runtime().spawn_walk(std::move(guarded)); break;
    default: (void)app.runtime().spawn_blocking(std::move(guarded)); break;
  }
}

}  // namespace quorvane::shell
