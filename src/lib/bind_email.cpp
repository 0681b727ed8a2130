// The mail commands' bodies: each decodes its arguments in the command's order (the
// shared state first), then runs the command. `email_commit_mailbox` is run on the
// event-loop thread by the dispatcher; the others each as one task.
#include "email/commands.hpp"
#include "email/sync.hpp"
#include "lib/dispatch.hpp"
#include "platform/opener.hpp"

namespace app_lib {
namespace {
namespace ec = email::commands;
using common::Json;
using Result = std::expected<Json, std::string>;

#define QV_TRY(var, expr)                                  \
  auto var = (expr);                                       \
  if (!var) return std::unexpected(std::move(var.error()))

// A command of one account: the state, then `accountId`.
template <class F>
CommandBody account_command(const char* name, F run) {
  return [name, run](shell::CommandCall& call) -> Result {
    QV_TRY(state, state_for<ec::EmailState>(call, name));
    Args args(name, call.body);
    QV_TRY(account_id, args.text("accountId"));
    return run(call, **state, args, *account_id);
  };
}

// A command of one message: the state, `accountId`, `providerMessageId`.
template <class F>
CommandBody message_command(const char* name, F run) {
  return account_command(name, [name, run](shell::CommandCall& call, ec::EmailState& state, Args& args,
                                           const std::string& account_id) -> Result {
    QV_TRY(message_id, args.text("providerMessageId"));
    (void)name;
    return run(call.app->paths(), state, account_id, *message_id);
  });
}
}  // namespace

void bind_email_commands(CommandTable& table) {
  table.serve("email_list_accounts", [](shell::CommandCall& call) -> Result {
    QV_TRY(state, state_for<ec::EmailState>(call, "email_list_accounts"));
    return ec::email_list_accounts(call.app->paths(), **state);
  });

  table.serve("email_sync", account_command("email_sync", [](shell::CommandCall& call, ec::EmailState& state, Args&,
                                                             const std::string& account_id) -> Result {
    shell::App* app = call.app;
    auto sink = [app](std::string_view name, const Json& payload) { (void)app->emit(name, payload); };
    auto r = email::run_email_sync(app->paths(), state, sink, account_id);
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
  }));

  // ---- accounts ----
  table.serve("email_sync_due", account_command("email_sync_due", [](shell::CommandCall& call, ec::EmailState& state,
                                                                     Args&, const std::string& id) -> Result {
    return ec::email_sync_due(call.app->paths(), state, id);
  }));
  table.serve("email_set_interval", account_command("email_set_interval", [](shell::CommandCall& call,
                                                                             ec::EmailState& state, Args& args,
                                                                             const std::string& id) -> Result {
    QV_TRY(seconds, args.integer("seconds"));
    return ec::email_set_interval(call.app->paths(), state, id, *seconds);
  }));
  table.serve("email_mailbox_settings", account_command("email_mailbox_settings", [](shell::CommandCall& call,
                                                                                     ec::EmailState& state, Args&,
                                                                                     const std::string& id) -> Result {
    return ec::email_mailbox_settings(call.app->paths(), state, id);
  }));
  table.serve("email_disconnect", account_command("email_disconnect", [](shell::CommandCall& call, ec::EmailState& state,
                                                                         Args&, const std::string& id) -> Result {
    return ec::email_disconnect(call.app->paths(), state, id);
  }));
  table.serve("email_commit_mailbox", [](shell::CommandCall& call) -> Result {
    const char* name = "email_commit_mailbox";
    QV_TRY(state, state_for<ec::EmailState>(call, name));
    Args args(name, call.body);
    ec::CommitArgs a;
    QV_TRY(account_id, args.opt_text("accountId"));
    QV_TRY(pending_id, args.opt_text("pendingId"));
    QV_TRY(provider, args.text("provider"));
    QV_TRY(address, args.text("address"));
    QV_TRY(host, args.text("host"));
    QV_TRY(username, args.text("username"));
    QV_TRY(password, args.text("password"));
    QV_TRY(sync_since, args.opt_text("syncSince"));
    QV_TRY(folder_ids, args.texts("folderIds"));
    a.account_id = std::move(*account_id);
    a.pending_id = std::move(*pending_id);
    a.provider = std::move(*provider);
    a.address = std::move(*address);
    a.host = std::move(*host);
    a.username = std::move(*username);
    a.password = std::move(*password);
    a.sync_since = std::move(*sync_since);
    a.folder_ids = std::move(*folder_ids);
    return ec::email_commit_mailbox(call.app->paths(), **state, std::move(a));
  });

  // ---- servers and sign-in ----
  table.serve("email_probe_imap", [](shell::CommandCall& call) -> Result {
    Args args("email_probe_imap", call.body);
    QV_TRY(address, args.text("address"));
    QV_TRY(host, args.text("host"));
    QV_TRY(username, args.text("username"));
    QV_TRY(password, args.text("password"));
    QV_TRY(account_id, args.opt_text("accountId"));
    return ec::email_probe_imap(std::move(*address), std::move(*host), std::move(*username), std::move(*password),
                                *account_id);
  });
  table.serve("email_list_mailbox_folders",
              account_command("email_list_mailbox_folders", [](shell::CommandCall& call, ec::EmailState& state, Args&,
                                                               const std::string& id) -> Result {
                return ec::email_list_mailbox_folders(call.app->paths(), state, id);
              }));
  table.serve("email_test_mailbox", account_command("email_test_mailbox", [](shell::CommandCall& call,
                                                                             ec::EmailState& state, Args&,
                                                                             const std::string& id) -> Result {
    return ec::email_test_mailbox(call.app->paths(), state, id);
  }));
  table.serve("email_begin_graph", [](shell::CommandCall& call) -> Result {
    QV_TRY(state, state_for<ec::EmailState>(call, "email_begin_graph"));
    // The authorization page opens in the user's default browser.
    auto opener = std::make_shared<platform::XdgOpener>();
    return ec::email_begin_graph(**state, [opener](const std::string& url) { return opener->open(url); });
  });
  table.serve("email_cancel_pending", [](shell::CommandCall& call) -> Result {
    QV_TRY(state, state_for<ec::EmailState>(call, "email_cancel_pending"));
    Args args("email_cancel_pending", call.body);
    QV_TRY(pending_id, args.text("pendingId"));
    return ec::email_cancel_pending(**state, *pending_id);
  });

  // ---- cached messages ----
  table.serve("email_list_messages", account_command("email_list_messages", [](shell::CommandCall& call,
                                                                               ec::EmailState& state, Args& args,
                                                                               const std::string& id) -> Result {
    QV_TRY(folder, args.opt_text("folder"));
    QV_TRY(limit, args.opt_integer("limit"));
    QV_TRY(offset, args.opt_integer("offset"));
    return ec::email_list_messages(call.app->paths(), state, id, *folder, *limit, *offset);
  }));
  table.serve("email_get_message", message_command("email_get_message", ec::email_get_message));
  table.serve("email_list_attachments", message_command("email_list_attachments", ec::email_list_attachments));
  table.serve("email_read_attachment", account_command("email_read_attachment", [](shell::CommandCall& call,
                                                                                   ec::EmailState& state, Args& args,
                                                                                   const std::string& id) -> Result {
    QV_TRY(message_id, args.text("providerMessageId"));
    QV_TRY(ordinal, args.integer("ordinal"));
    return ec::email_read_attachment(call.app->paths(), state, id, *message_id, *ordinal);
  }));
  table.serve("email_list_local_folders",
              account_command("email_list_local_folders", [](shell::CommandCall& call, ec::EmailState& state, Args&,
                                                             const std::string& id) -> Result {
                return ec::email_list_local_folders(call.app->paths(), state, id);
              }));

  // ---- bookkeeping ----
  table.serve("email_is_ingested", message_command("email_is_ingested", ec::email_is_ingested));
  table.serve("email_mark_ingested", message_command("email_mark_ingested", ec::email_mark_ingested));
  table.serve("email_mark_classified", message_command("email_mark_classified", ec::email_mark_classified));
  table.serve("email_list_classified", account_command("email_list_classified", [](shell::CommandCall& call,
                                                                                   ec::EmailState& state, Args&,
                                                                                   const std::string& id) -> Result {
    return ec::email_list_classified(call.app->paths(), state, id);
  }));
  table.serve("email_put_classification",
              account_command("email_put_classification", [](shell::CommandCall& call, ec::EmailState& state,
                                                             Args& args, const std::string& id) -> Result {
                QV_TRY(content_key, args.text("contentKey"));
                QV_TRY(snapshot_key, args.text("snapshotKey"));
                QV_TRY(result_json, args.text("resultJson"));
                return ec::email_put_classification(call.app->paths(), state, id, *content_key, *snapshot_key,
                                                    *result_json);
              }));
  table.serve("email_get_classification",
              account_command("email_get_classification", [](shell::CommandCall& call, ec::EmailState& state,
                                                             Args& args, const std::string& id) -> Result {
                QV_TRY(content_key, args.text("contentKey"));
                return ec::email_get_classification(call.app->paths(), state, id, *content_key);
              }));
  table.serve("email_put_suggestions", account_command("email_put_suggestions", [](shell::CommandCall& call,
                                                                                   ec::EmailState& state, Args& args,
                                                                                   const std::string& id) -> Result {
    QV_TRY(message_id, args.text("providerMessageId"));
    QV_TRY(pairs, args.pairs("suggestions"));
    return ec::email_put_suggestions(call.app->paths(), state, id, *message_id, *pairs);
  }));
  table.serve("email_list_suggestions",
              account_command("email_list_suggestions", [](shell::CommandCall& call, ec::EmailState& state, Args&,
                                                           const std::string& id) -> Result {
                return ec::email_list_suggestions(call.app->paths(), state, id);
              }));
}
#undef QV_TRY
}  // namespace app_lib
