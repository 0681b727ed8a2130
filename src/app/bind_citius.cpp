/*
 * Connects command bodies to the citius functions: each body passes the platform credential store
 * to one function and turns the outcome into JSON or an error text. Where a body needs both shared
 * state and arguments it fetches the state first, so missing state is reported before a bad
 * argument.
 */
#include "app/dispatch.hpp"
#include "citius/commands.hpp"
#include "citius/import.hpp"
#include "citius/sync.hpp"
#include "common/json.hpp"
#include "platform/credentials.hpp"

namespace quorvane {
namespace {
using citius::commands::CitiusState;

// A void result has no value to send, so success is answered with JSON null.
CommandResult answer(const citius::CitiusResult<void>& r) {
  if (!r) return std::unexpected(r.error().text());
  return common::Json(nullptr);
}
}  // namespace

CommandResult body::citius_get_status(shell::CommandCall&) {
  auto status = citius::commands::citius_get_status(platform::credential_store());
  // Handled here and not by answer, because success carries a value that answer would replace with
  // null.
  if (!status) return std::unexpected(status.error().text());
  return *status;
}

CommandResult body::citius_save_credentials(shell::CommandCall& call) {
  auto state = state_for<CitiusState>(call, call.name);
  if (!state) return std::unexpected(state.error());
  Args args(call.name, call.body);
  // Decoded before the password, so when both are bad the refusal names `username`.
  auto username = args.text("username");
  if (!username) return std::unexpected(username.error());
  auto password = args.text("password");
  if (!password) return std::unexpected(password.error());
  return answer(citius::commands::citius_save_credentials(**state, platform::credential_store(),
                                                          std::move(*username), std::move(*password)));
}

CommandResult body::citius_clear_credentials(shell::CommandCall& call) {
  auto state = state_for<CitiusState>(call, call.name);
  if (!state) return std::unexpected(state.error());
  return answer(citius::commands::citius_clear_credentials(**state, platform::credential_store()));
}

// Takes an argument but no shared state, so it has no missing-state refusal.
CommandResult body::citius_save_preferences(shell::CommandCall& call) {
  Args args(call.name, call.body);
  auto fetch_unread = args.boolean("fetchUnread");
  if (!fetch_unread) return std::unexpected(fetch_unread.error());
  return answer(citius::commands::citius_save_preferences(platform::credential_store(), *fetch_unread));
}

CommandResult body::citius_test_connection(shell::CommandCall& call) {
  auto state = state_for<CitiusState>(call, call.name);
  if (!state) return std::unexpected(state.error());
  // Returned directly, so this function's result must convert to CommandResult, unlike the void
  // results that go through answer.
  return citius::commands::citius_test_connection(**state, platform::credential_store());
}

// ---- the runs: case synchronisation and import of the active cases ----
CommandResult body::citius_sync(shell::CommandCall& call) {
  auto state = state_for<CitiusState>(call, call.name);
  if (!state) return std::unexpected(state.error());
  Args args(call.name, call.body);
  // One record argument: a fault anywhere inside it, even in a nested case, is refused under
  // `options` before the run starts.
  auto options = args.sync_options("options");
  if (!options) return std::unexpected(options.error());
  return answer(citius::run_sync(*call.app, **state, platform::credential_store(), *options));
}

CommandResult body::citius_import_active_processes(shell::CommandCall& call) {
  auto state = state_for<CitiusState>(call, call.name);
  if (!state) return std::unexpected(state.error());
  return answer(citius::citius_import_active_processes(*call.app, **state, platform::credential_store()));
}
}  // namespace quorvane
