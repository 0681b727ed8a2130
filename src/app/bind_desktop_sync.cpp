/*
 * Decodes the arguments of the desktop synchronisation commands and passes them on to functions of
 * the same names, whose results become the answers. Except for the enabled check, each body also
 * needs the shared DesktopSync state. Arguments are decoded before that state is fetched, so a
 * malformed call is refused for its argument first.
 */
#include "app/dispatch.hpp"
#include "common/json.hpp"
#include "desktop_sync/commands.hpp"
#include "desktop_sync/mod.hpp"

namespace quorvane {
namespace {
using desktop_sync::DesktopSync;

}  // namespace

// Answers from the origin alone, so it does not depend on the DesktopSync state being managed.
CommandResult body::desktop_sync_enabled(shell::CommandCall& call) {
  Args args(call.name, call.body);
  auto origin = args.text("origin");
  if (!origin) return std::unexpected(origin.error());
  return common::Json(desktop_sync::desktop_sync_enabled(*origin));
}

CommandResult body::desktop_sync_begin(shell::CommandCall& call) {
  Args args(call.name, call.body);
  QUORVANE_TRY(origin, args.text("origin"));
  QUORVANE_TRY(tenant, args.uuid("tenantId"));
  QUORVANE_TRY(user, args.uuid("userId"));
  QUORVANE_TRY(state, state_for<DesktopSync>(call, call.name));
  // The first star on state opens the result, the second reaches the object behind it. Tenant and
  // user have the same type, so swapping them would still compile.
  return desktop_sync::desktop_sync_begin(*call.app, **state, *origin, *tenant, *user);
}

CommandResult body::desktop_sync_finish(shell::CommandCall& call) {
  Args args(call.name, call.body);
  QUORVANE_TRY(code, args.text("code"));
  QUORVANE_TRY(challenge, args.text("challenge"));
  QUORVANE_TRY(state, state_for<DesktopSync>(call, call.name));
  return desktop_sync::desktop_sync_finish(*call.app, **state, *code, *challenge);
}

// Takes no arguments, so a missing state is the one refusal made in this body.
CommandResult body::desktop_sync_stop(shell::CommandCall& call) {
  QUORVANE_TRY(state, state_for<DesktopSync>(call, call.name));
  return desktop_sync::desktop_sync_stop(*call.app, **state);
}

CommandResult body::desktop_sync_show(shell::CommandCall& call) {
  Args args(call.name, call.body);
  QUORVANE_TRY(origin, args.text("origin"));
  QUORVANE_TRY(state, state_for<DesktopSync>(call, call.name));
  return desktop_sync::desktop_sync_show(**state, *origin);
}

CommandResult body::desktop_sync_open(shell::CommandCall& call) {
  Args args(call.name, call.body);
  QUORVANE_TRY(origin, args.text("origin"));
  QUORVANE_TRY(document, args.uuid("document"));
  QUORVANE_TRY(state, state_for<DesktopSync>(call, call.name));
  return desktop_sync::desktop_sync_open(**state, *origin, *document);
}

CommandResult body::desktop_sync_recoveries(shell::CommandCall& call) {
  Args args(call.name, call.body);
  // One record: an object with `origin`, `tenantId` and `userId`, or an array in that order. A
  // fault in any of them is refused under `identity`.
  QUORVANE_TRY(identity, args.recovery_identity("identity"));
  QUORVANE_TRY(state, state_for<DesktopSync>(call, call.name));
  return desktop_sync::desktop_sync_recoveries(**state, *identity);
}

CommandResult body::desktop_sync_export_recovery(shell::CommandCall& call) {
  Args args(call.name, call.body);
  QUORVANE_TRY(identity, args.recovery_identity("identity"));
  QUORVANE_TRY(operation, args.uuid("operation"));
  QUORVANE_TRY(state, state_for<DesktopSync>(call, call.name));
  return desktop_sync::desktop_sync_export_recovery(*call.app, **state, *identity, *operation);
}

CommandResult body::desktop_sync_reapply_recovery(shell::CommandCall& call) {
  Args args(call.name, call.body);
  QUORVANE_TRY(identity, args.recovery_identity("identity"));
  QUORVANE_TRY(operation, args.uuid("operation"));
  QUORVANE_TRY(base, args.uuid("baseRevision"));
  QUORVANE_TRY(state, state_for<DesktopSync>(call, call.name));
  // Operation and base are both UUIDs, so the compiler would not notice if their order were
  // changed here.
  return desktop_sync::desktop_sync_reapply_recovery(**state, *identity, *operation, *base);
}

}  // namespace quorvane
