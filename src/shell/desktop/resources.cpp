/*
 * Hands out ids from one atomic counter starting at 1, and closes an id by asking owners until one
 * accepts it.
 */
#include "shell/desktop/resources.hpp"

#include "shell/loop/app.hpp"

#include <atomic>

namespace quorvane::shell {

std::uint64_t next_resource_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

bool closes_resource(App& app, std::uint64_t rid) {
  for (auto* owner : app.services_of<ResourceOwner>())
    if (owner->close_resource(app, rid)) return true;
  return false;
}

}  // namespace quorvane::shell
