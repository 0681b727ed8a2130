#include "desktop_sync/mod.hpp"
#include "lib/dispatch.hpp"

namespace app_lib {
void bind_desktop_sync_commands(CommandTable& table) {
  table.serve("desktop_sync_enabled", [](shell::CommandCall& call) -> std::expected<common::Json, std::string> {
    Args args("desktop_sync_enabled", call.body);
    auto origin = args.text("origin");
    if (!origin) return std::unexpected(origin.error());
    return common::Json(desktop_sync::desktop_sync_enabled(*origin));
  });
}
}  // namespace app_lib
