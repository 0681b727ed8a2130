#include "shell/services/app.hpp"

#include "common/json.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"

namespace quorvane::shell {
using common::Json;

namespace {
using Handler = void (*)(App&, CommandCall&);

void product_name(App& app, CommandCall& call) { call.reply.ok(app.context().package.name); }

void package_version(App& app, CommandCall& call) {
  const auto& pkg = app.context().package;
  call.reply.ok(std::to_string(pkg.major) + "." + std::to_string(pkg.minor) + "." + std::to_string(pkg.patch));
}

void identifier(App& app, CommandCall& call) { call.reply.ok(app.context().identifier); }

// The shell is built into the program and shares its version.
void shell_version(App& app, CommandCall& call) { call.reply.ok(app.context().version); }

// Not installed from a package format the program knows of.
void bundle_type(App&, CommandCall& call) { call.reply.ok(nullptr); }

void many_windows(App&, CommandCall& call) { call.reply.ok(true); }

// The shell raises no application-level events of its own here: a listener is accepted
// (and removed) but never called.
void listener(App&, CommandCall& call) {
  ServiceArgs args(call.name, call.body);
  if (auto e = args.text("event"); !e) call.reply.err(e.error());
  else call.reply.ok(nullptr);
}

#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &handler},
constexpr ServiceCommand<Handler> kCommands[] = {QUORVANE_APP_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
}  // namespace

bool AppInfoService::handle(App& app, std::string_view command, CommandCall& call) {
  const auto* row = find_command(kCommands, command);
  if (!row) return false;
  run_in_lane(app, *row, name(), call, [&app, row](CommandCall& c) { row->handler(app, c); });
  return true;
}

}  // namespace quorvane::shell
