/*
 * Binds email_list_accounts to a body that needs the shared EmailState.
 */
#include "email/commands.hpp"
#include "lib/dispatch.hpp"

namespace app_lib {
void bind_email_commands(CommandTable& table) {
  // The name must stand in kCommandNames, or serve ends the process.
  table.serve("email_list_accounts", [](shell::CommandCall& call) -> std::expected<common::Json, std::string> {
    auto state = state_for<email::commands::EmailState>(call, "email_list_accounts");
    // run_body sends this error as the reply.
    if (!state) return std::unexpected(state.error());
    return email::commands::email_list_accounts(call.app->paths(), **state);
  });
}
}  // namespace app_lib
