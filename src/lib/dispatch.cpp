#include "lib/dispatch.hpp"

#include <exception>

namespace app_lib {

const std::array<std::string_view, kCommandCount> kCommandNames = {
    "citius_clear_credentials", "citius_get_status", "citius_import_active_processes", "citius_save_credentials",
    "citius_save_preferences", "citius_sync", "citius_test_connection",
    "desktop_sync_begin", "desktop_sync_enabled", "desktop_sync_export_recovery", "desktop_sync_finish",
    "desktop_sync_open", "desktop_sync_reapply_recovery", "desktop_sync_recoveries", "desktop_sync_show",
    "desktop_sync_stop",
    "email_begin_graph", "email_cancel_pending", "email_commit_mailbox", "email_disconnect",
    "email_get_classification", "email_get_message", "email_is_ingested", "email_list_accounts",
    "email_list_attachments", "email_list_classified", "email_list_local_folders", "email_list_mailbox_folders",
    "email_list_messages", "email_list_suggestions", "email_mailbox_settings", "email_mark_classified",
    "email_mark_ingested", "email_probe_imap", "email_put_classification", "email_put_suggestions",
    "email_read_attachment", "email_set_interval", "email_sync", "email_sync_due", "email_test_mailbox",
    "set_file_readonly"};

namespace {
// Candidate ids by name length (10 to 30), built once; the match then allocates nothing.
struct LengthIndex {
  std::array<std::array<std::size_t, 8>, 31> ids{};
  std::array<std::size_t, 31> count{};
  LengthIndex() {
    for (std::size_t i = 0; i < kCommandCount; ++i) {
      auto n = kCommandNames[i].size();
      ids[n][count[n]++] = i;
    }
  }
};
const LengthIndex& length_index() {
  static const LengthIndex index;
  return index;
}
}  // namespace

std::optional<std::size_t> match_command(std::string_view name) {
  const std::size_t n = name.size();
  if (n < 10 || n > 30) return std::nullopt;
  const auto& index = length_index();
  for (std::size_t k = 0; k < index.count[n]; ++k) {
    const std::size_t id = index.ids[n][k];
    if (kCommandNames[id] == name) return id;
  }
  return std::nullopt;
}

void CommandTable::serve(std::string_view name, CommandBody body) {
  auto id = match_command(name);
  if (!id) std::terminate();  // a binding names a command that does not exist: a build fault
  bodies_[*id] = std::move(body);
}

bool runs_on_loop(std::string_view name) {
  return name == "set_file_readonly" || name == "email_commit_mailbox" || name == "desktop_sync_enabled";
}

bool runs_waiting(std::string_view name) {
  // Every command that can wait on the network, a browser, a clock, the credential store
  // or another holder (the portal client, a running sync): all of the court portal's and
  // desktop sync's, and these of the mail side. The rest read and write the mail cache only.
  static constexpr std::string_view kMail[] = {"email_begin_graph",      "email_disconnect",
                                               "email_list_mailbox_folders", "email_mailbox_settings",
                                               "email_probe_imap",       "email_sync",
                                               "email_test_mailbox"};
  if (name.starts_with("citius_") || name.starts_with("desktop_sync_")) return !runs_on_loop(name);
  for (auto m : kMail)
    if (m == name) return true;
  return false;
}

namespace {
// Runs a body and answers exactly once, whatever the body does.
void run_body(const CommandBody& body, shell::CommandCall& call) {
  try {
    auto result = body(call);
    if (result) call.reply.ok(*result);
    else call.reply.err(result.error());
  } catch (const std::exception& e) {
    call.reply.err(std::string("command failed unexpectedly: ") + e.what());
  } catch (...) {
    call.reply.err("command failed unexpectedly");
  }
}
}  // namespace

bool invoke_handler(const std::shared_ptr<const CommandTable>& table, shell::CommandCall&& call) {
  auto id = match_command(call.name);
  if (!id) return false;
  const CommandBody* body = table->body(*id);
  if (!body) return false;
  if (runs_on_loop(kCommandNames[*id])) {
    run_body(*body, call);
    return true;
  }
  // One task per call; the task owns the call and answers it. A command that may wait
  // runs on the blocking pool, so that no wait holds one of the task pool's few workers.
  shell::Runtime& runtime = call.app->runtime();
  auto task = [table, id = *id, call = std::move(call)]() mutable { run_body(*table->body(id), call); };
  if (runs_waiting(kCommandNames[*id])) runtime.spawn_waiting(std::move(task));
  else runtime.spawn(std::move(task));
  return true;
}

std::shared_ptr<const CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  bind_shell_commands(*table);
  bind_email_commands(*table);
  bind_citius_commands(*table);
  bind_desktop_sync_commands(*table);
  return table;
}

}  // namespace app_lib
