/*
 * Carries out the desktop-sync commands of the web interface by running session and recovery
 * functions step by step and turning their outcomes into JSON or error text. Steps go through
 * run_step, so a result has two layers: an empty optional when the step threw, and inside it the
 * step's own value or error. Pairing and stopping build their services from the application for
 * each call, while showing and opening need only the shared state. The recovery commands first
 * load a context for the identity they are given, then work on the records in it.
 */
#include "desktop_sync/commands.hpp"

#include "common/json.hpp"
#include "common/seams.hpp"
#include "desktop_sync/recovery.hpp"
#include "shell/loop/app.hpp"
#include "shell/services/dialog.hpp"

#include <optional>
#include <type_traits>
#include <utility>

namespace quorvane::desktop_sync {
namespace {

// Runs one step of a command; nullopt when it ended without a result (it threw), which
// each command answers with its own text. The commands already run on the blocking pool
// (they wait on the network and on dialogs), so a step runs where it is called.
template <class F>
auto run_step(F&& f) -> std::optional<std::invoke_result_t<F>> {
  // The step's own error is not an empty result: callers test the optional first and the expected
  // inside it second. The step must return a value, since an optional of void does not exist.
  try {
    return std::forward<F>(f)();
  } catch (...) {
    return std::nullopt;
  }
}

template <class T>
CommandReply text_of(const std::expected<T, DesktopSyncError>& r) {
  // r must hold an error; calling this with a successful result would read an error that is not
  // there.
  return std::unexpected(desktop_sync_error_to_string(r.error()));
}

CommandReply null_or_error(const std::optional<std::expected<void, DesktopSyncError>>& r) {
  // Three outcomes are told apart: a step that threw gives the fixed text, a step that failed
  // gives its own text, and success gives JSON null.
  if (!r) return std::unexpected(std::string(kTaskStopped));
  if (!*r) return text_of(*r);
  return common::Json(nullptr);
}

// Opens the path with the system's default handler.
CommandReply open_with_default_handler(SyncedPath target) {
  // The target moves into the step together with its shared connection object, which therefore
  // stays alive while the handler is being started. Success answers true, as opposed to the false
  // of an origin that is not enabled.
  auto opened = run_step([target = std::move(target)] { return open_synced_path(target); });
  if (!opened) return std::unexpected(std::string(kTaskStopped));
  if (!*opened) return text_of(*opened);
  return common::Json(true);
}

}  // namespace

std::expected<SessionServices, std::string> program_services(shell::App& app) {
  // Paths are resolved on each call and nothing is cached, so a folder that cannot be resolved
  // fails this call only.
  auto env = default_provider_environment(app.paths());
  if (!env) return std::unexpected(env.error());
  SessionServices services;
  services.env = std::move(*env);
  // The test build may shorten the writer's cycle, so that a test sees a write-back soon.
  if (auto ms = common::test_seam_ms("WRITE_CYCLE_MS")) services.env.write_timings.cycle = *ms;
  return services;
}

CommandReply desktop_sync_begin(shell::App& app, const DesktopSync& state, const std::string& origin,
                                const common::Uuid& tenant_id, const common::Uuid& user_id) {
  // The slashes go before the allow test and the pairing, which both expect the bare form; an
  // origin typed with two trailing slashes then counts as the same one as without.
  std::string bare(apply_origin_rule(origin));
  auto services = program_services(app);
  if (!services) return std::unexpected(services.error());
  if (!is_allowed_api_base(bare)) {
    // An origin this program does not serve ends any session, as a stop does.
    auto out = run_step([state, s = *services] { return sign_out_job(state, s); });
    if (!out) return std::unexpected(std::string(kTaskStopped));
    if (!*out) return text_of(*out);
    // Enabled false with a null challenge is an ordinary reply: there is nothing to pair with, and
    // no error is shown.
    return begin_result_json(BeginResult{false, std::nullopt});
  }
  // begin_pairing takes the user before the tenant, the reverse of this command's parameters. Both
  // are Uuids, so a swap would still compile.
  auto begun = run_step([state, bare, user_id, tenant_id, s = *services] {
    return begin_pairing(state, bare, user_id, tenant_id, s);
  });
  if (!begun) return std::unexpected(std::string(kTaskStopped));
  if (!*begun) return text_of(*begun);
  return begin_result_json(**begun);
}

CommandReply desktop_sync_finish(shell::App& app, const DesktopSync& state, const std::string& code,
                                 const std::string& challenge) {
  auto services = program_services(app);
  if (!services) return std::unexpected(services.error());
  // finish_pairing takes the challenge before the code, again the reverse of this command; both
  // are strings, so the compiler would accept them the wrong way round.
  return null_or_error(
      run_step([state, code, challenge, s = *services] { return finish_pairing(state, challenge, code, s); }));
}

CommandReply desktop_sync_stop(shell::App& app, const DesktopSync& state) {
  auto services = program_services(app);
  if (!services) return std::unexpected(services.error());
  // Stopping also works without an active session: sign_out then deals with the stored one, if
  // there is one.
  return null_or_error(run_step([state, s = *services] { return sign_out_job(state, s); }));
}

CommandReply desktop_sync_show(const DesktopSync& state, const std::string& origin) {
  // An origin without desktop sync answers false before the state's lock is touched.
  if (!desktop_sync_enabled(origin)) return common::Json(false);
  auto root = run_step([state, origin] { return sync_root_for_origin(origin, state); });
  if (!root) return std::unexpected(std::string(kTaskStopped));
  if (!*root) return text_of(*root);
  // The lookup has released the state's lock by now, so starting the handler does not hold up
  // other commands.
  return open_with_default_handler(std::move(**root));
}

CommandReply desktop_sync_open(const DesktopSync& state, const std::string& origin,
                               const common::Uuid& document) {
  if (!desktop_sync_enabled(origin)) return common::Json(false);
  auto path = run_step([state, origin, document] { return document_path_for_origin(origin, document, state); });
  if (!path) return std::unexpected(std::string(kTaskStopped));
  // With no active session for this origin, the lookup fails with the session-expired text and
  // nothing is opened.
  if (!*path) return text_of(*path);
  return open_with_default_handler(std::move(**path));
}

namespace {
// The first step of the three recovery commands.
std::expected<RecoveryContext, std::string> run_recovery_job(const RecoveryIdentity& identity,
                                                             const DesktopSync& state) {
  // Folds both layers of failure into one text, so the three commands test the context only once.
  auto context = run_step([identity, state] { return load_recovery_context(identity, state); });
  if (!context) return std::unexpected(std::string(kTaskStopped));
  if (!*context) return std::unexpected(desktop_sync_error_to_string(context->error()));
  return std::move(**context);
}

std::string invalid_data_text() { return DesktopSyncError::invalid_data().text(); }

// The record of the operation among the context's, or of a blocked one only.
const RecoveryEntry* find_record(const RecoveryContext& context, const common::Uuid& operation, bool blocked_only) {
  // The pointer leads into context.records, so it is good only while that context lives unchanged;
  // null means that no record fits. A record that matches but is not blocked is found for an
  // export and passed over for a reapply.
  for (const auto& r : context.records)
    if (r.operation == operation && (r.blocked || !blocked_only)) return &r;
  return nullptr;
}
}  // namespace

CommandReply desktop_sync_recoveries(const DesktopSync& state, const RecoveryIdentity& identity) {
  auto context = run_recovery_job(identity, state);
  if (!context) return std::unexpected(context.error());
  auto summaries =
      run_step([context = std::move(*context), state] { return collect_recovery_summaries(context, state); });
  // From here on a step that threw answers with the invalid-data text; only the loading of the
  // context uses the task-stopped text.
  if (!summaries) return std::unexpected(invalid_data_text());
  if (!*summaries) return text_of(*summaries);
  return recovery_summaries_json(**summaries);
}

CommandReply desktop_sync_export_recovery(shell::App& app, const DesktopSync& state, const RecoveryIdentity& identity,
                                          const common::Uuid& operation) {
  auto context = run_recovery_job(identity, state);
  if (!context) return std::unexpected(context.error());
  const RecoveryEntry* record = find_record(*context, operation, false);
  if (!record) return std::unexpected(invalid_data_text());
  // Session and record are copied into the step, while app can be a reference because the step
  // runs before this function goes on. The dialog is made inside, so an exception from it is
  // caught too.
  auto written = run_step([&app, session = context->session, record = *record, state] {
    shell::ShellSaveDialog dialog(app);
    return export_recovery(dialog, session, record, state);
  });
  if (!written) return std::unexpected(invalid_data_text());
  if (!*written) return text_of(*written);
  return common::Json(**written);
}

CommandReply desktop_sync_reapply_recovery(const DesktopSync& state,
                                           const RecoveryIdentity& identity, const common::Uuid& operation,
                                           const common::Uuid& base_revision) {
  auto context = run_recovery_job(identity, state);
  if (!context) return std::unexpected(context.error());
  const RecoveryEntry* record = find_record(*context, operation, true);
  if (!record) return std::unexpected(invalid_data_text());
  // Worked out once and handed to both steps, so that uploading and settling speak of the same
  // pinned file.
  const auto pin = pin_file_path(*record, operation);
  auto written = run_step([record = *record, session = context->session, pin, state, base_revision, operation] {
    return upload_recovery(record, session, pin, state, base_revision, operation);
  });
  if (!written) return std::unexpected(invalid_data_text());
  if (!*written) return text_of(*written);
  // Reached only after the upload succeeded, so a failed upload leaves the recovery unsettled.
  // Settling gets the upload's result and answers null when it is done.
  return null_or_error(run_step([identity, credential = context->session.credential, pin, operation,
                                     result = **written, state] {
    return settle_recovery(identity, credential, pin, operation, result, state);
  }));
}

}  // namespace quorvane::desktop_sync
