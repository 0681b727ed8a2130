/*
 * Chooses where a command's work runs and what the caller hears if it fails or stalls. run_in_lane
 * either runs the work at once on the calling thread or moves the call into shared storage and
 * queues it. Walks go through spawn_walk, which sets a timer beside the job and builds its timeout
 * text from named_paths and walk_bound.
 */
#include "shell/services/table.hpp"

#include "common/json.hpp"
#include "common/seams.hpp"
#include "shell/loop/app.hpp"

#include <exception>
#include <memory>
#include <string>

namespace quorvane::shell {

// The static is filled on the first call, so a later change of the test value has no effect in the
// same process.
std::chrono::milliseconds walk_bound() {
  static const std::chrono::milliseconds bound =
      common::test_seam_ms("WALK_BOUND_MS").value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kWalkBound));
  return bound;
}

namespace {
// Tenths are cut, not rounded: 2000 ms gives "2 s", 1500 gives "1.5 s", 1290 gives "1.2 s".
std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}
}  // namespace

void spawn_walk(App& app, const Reply& reply, std::string paths, std::function<void()> work) {
  const std::chrono::milliseconds bound = walk_bound();
  std::string text = "the file system did not answer within " + seconds_text(bound);
  if (!paths.empty()) text = "failed to resolve " + paths + ": " + text;
  // The timer starts before the job is queued, so time spent waiting for a turn counts towards the
  // bound.
  app.runtime().after(bound, [reply, text = std::move(text)] { reply.expire(text); });
  app.runtime().spawn_walk([reply, work = std::move(work)] {
    if (reply.answered()) return;  // its bound ran out while it waited its turn
    work();
  });
}

std::string named_paths(const ServedCommand& row, const CallBody& body) {
  std::string out;
  auto add = [&](const common::Json& v) {
    if (!v.is_string()) return;
    if (!out.empty()) out += ", ";
    out += v.get_ref<const std::string&>();
  };
  if (body.is_bytes || !body.value().is_object()) return out;
  std::string_view keys = row.paths;
  // Keys are parted by single spaces: "a b" looks up a, then b. Absent keys and values that are
  // not strings add nothing.
  while (!keys.empty()) {
    const auto space = keys.find(' ');
    const std::string key(keys.substr(0, space));
    if (auto it = body.value().find(key); it != body.value().end()) {
      if (it->is_array())
        for (const auto& item : *it) add(item);
      else
        add(*it);
    }
    if (space == std::string_view::npos) break;
    keys.remove_prefix(space + 1);
  }
  return out;
}

void run_in_lane(App& app, const ServedCommand& row, std::string_view service, CommandCall& call,
                 std::function<void(CommandCall&)> work) {
  if (row.lane == Lane::loop || row.lane == Lane::own) {
    work(call);
    return;
  }
  // spawn_walk takes a std::function, whose target must be copyable; a shared pointer lets its
  // copies share one call. The caller's `call` is moved from after this.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  auto guarded = [owned, work = std::move(work), service = std::string(service)] {
    try {
      work(*owned);
    } catch (const std::exception& e) {
      owned->reply.err(service + " command failed unexpectedly: " + e.what());
    }
  };
  switch (row.lane) {
    case Lane::task: app.runtime().spawn(std::move(guarded)); break;
    case Lane::walk: spawn_walk(app, owned->reply, named_paths(row, owned->body), std::move(guarded)); break;
    default: app.runtime().spawn_waiting(std::move(guarded)); break;
  }
}

}  // namespace quorvane::shell
