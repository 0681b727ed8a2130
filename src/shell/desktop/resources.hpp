#pragma once
// Resource ids: what the web interface names the objects of the shell's services by (open
// files, menus, images, tray icons). One counter for all, so that the resources service
// can close any of them by its id alone.
#include <cstdint>

namespace quorvane::shell {

class App;

std::uint64_t next_resource_id();

// A service holding resources; the resources service's `close` asks each in turn.
class ResourceOwner {
 public:
  virtual ~ResourceOwner() = default;
  // True when the id was one of this owner's; it is forgotten then.
  virtual bool close_resource(App& app, std::uint64_t rid) = 0;
};

// Asks every owner among the app's services; true when one held the id.
bool closes_resource(App& app, std::uint64_t rid);

}  // namespace quorvane::shell
