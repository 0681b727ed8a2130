#pragma once
// Every command name of the program, once, as (name, runs, binder) rows.
//   runs:   "loop": on the event-loop thread, inside the dispatcher's call; "task": one
//           task per call on the runtime's task pool (short work that never waits);
//           "cache": queued on the mail cache's own lane (EmailState), one at a time, for a
//           command that takes the cache lock, so that a wait for the lock (a sync writing
//           its batch) holds one thread of that lane and no task worker; "walk": in the
//           shell's lane of path walks, under its bound (the call's `path` is walked);
//           "waits": one job per call on the blocking pool, for a command that can wait on
//           the network, a browser, a clock, the credential store or another holder's lock,
//           so that no such wait holds one of the task pool's few workers; "declared": named
//           in the permission manifest only, granted to no window and served by nothing.
//   binder: "body": the command's body is `CommandResult body::<name>(shell::CommandCall&)`
//           (app/bind_*.cpp); "none": no body yet, so a call is answered "not found".
// Adding a command is one row here (in byte order of the names) and its body. The
// dispatcher's name index, the command count and the permission manifest's command list
// (app/config/acl_source.cpp) are all made from these rows. app/config/ reads this header too: it
// stays free of any other dependency.
#include <iterator>
#include <cstddef>
#include <string_view>

// X(name, runs, binder)
#define QUORVANE_COMMANDS(X)                    \
  X(citius_clear_credentials, waits, body)      \
  X(citius_get_status, waits, body)             \
  X(citius_import_active_processes, waits, body)\
  X(citius_save_credentials, waits, body)       \
  X(citius_save_preferences, waits, body)       \
  X(citius_sync, waits, body)                   \
  X(citius_test_connection, waits, body)        \
  X(desktop_sync_begin, waits, body)            \
  X(desktop_sync_enabled, loop, body)           \
  X(desktop_sync_export_recovery, waits, body)  \
  X(desktop_sync_finish, waits, body)           \
  X(desktop_sync_open, waits, body)             \
  X(desktop_sync_reapply_recovery, waits, body) \
  X(desktop_sync_recoveries, waits, body)       \
  X(desktop_sync_show, waits, body)             \
  X(desktop_sync_stop, waits, body)             \
  X(email_begin_graph, waits, body)             \
  X(email_cancel_pending, task, body)           \
  X(email_commit_mailbox, waits, body)          \
  X(email_connect_graph, declared, none)        \
  X(email_connect_imap, declared, none)         \
  X(email_disconnect, waits, body)              \
  X(email_get_classification, cache, body)      \
  X(email_get_message, cache, body)             \
  X(email_is_ingested, cache, body)             \
  X(email_list_accounts, cache, body)           \
  X(email_list_attachments, cache, body)        \
  X(email_list_classified, cache, body)         \
  X(email_list_local_folders, cache, body)      \
  X(email_list_mailbox_folders, waits, body)    \
  X(email_list_messages, cache, body)           \
  X(email_list_suggestions, cache, body)        \
  X(email_mailbox_settings, waits, body)        \
  X(email_mark_classified, cache, body)         \
  X(email_mark_ingested, cache, body)           \
  X(email_probe_imap, waits, body)              \
  X(email_put_classification, cache, body)      \
  X(email_put_suggestions, cache, body)         \
  X(email_read_attachment, cache, body)         \
  X(email_set_interval, cache, body)            \
  X(email_sync, waits, body)                    \
  X(email_sync_due, cache, body)                \
  X(email_test_mailbox, waits, body)            \
  X(set_file_readonly, walk, body)

namespace quorvane {

enum class Runs { loop, task, cache, walk, waits, declared };

struct CommandRow {
  std::string_view name;
  Runs runs;
};

inline constexpr CommandRow kCommandRows[] = {
#define QUORVANE_COMMAND_ROW(name, runs, binder) {#name, Runs::runs},
    QUORVANE_COMMANDS(QUORVANE_COMMAND_ROW)
#undef QUORVANE_COMMAND_ROW
};

// Byte order keeps the list easy to read and shows a name written twice.
static_assert(
    [] {
      for (std::size_t i = 1; i < std::size(kCommandRows); ++i)
        if (!(kCommandRows[i - 1].name < kCommandRows[i].name)) return false;
      return true;
    }(),
    "QUORVANE_COMMANDS: names must stand in byte order, each once");

}  // namespace quorvane
