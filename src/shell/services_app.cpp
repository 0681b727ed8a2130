#include "shell/services_app.hpp"

#include "shell/service_args.hpp"

namespace shell {
using common::Json;

bool AppInfoService::handle(App& app, std::string_view command, CommandCall& call) {
  const AppContext& ctx = app.context();
  const auto& pkg = ctx.package;
  const std::string version =
      std::to_string(pkg.major) + "." + std::to_string(pkg.minor) + "." + std::to_string(pkg.patch);
  if (command == "name") call.reply.ok(pkg.name);
  else if (command == "version") call.reply.ok(version);
  else if (command == "identifier") call.reply.ok(ctx.identifier);
  // The shell is built into the program and shares its version.
  else if (command == "shell_version") call.reply.ok(ctx.version);
  // Not installed from a package format the program knows of.
  else if (command == "bundle_type") call.reply.ok(nullptr);
  else if (command == "supports_multiple_windows") call.reply.ok(true);
  // The shell raises no application-level events of its own here: a listener is accepted
  // (and removed) but never called.
  else if (command == "register_listener" || command == "remove_listener") {
    ServiceArgs args(command, call.body);
    if (auto e = args.text("event"); !e) call.reply.err(e.error());
    else call.reply.ok(nullptr);
  }
  else return false;
  return true;
}

}  // namespace shell
