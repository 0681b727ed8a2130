// The mail commands' bodies: each decodes its arguments in the command's order (the
// shared state first), then runs the command, each as one task or blocking-pool job.
#include "app/dispatch.hpp"
#include "common/json.hpp"
#include "email/commands/commands.hpp"
#include "email/sync.hpp"
#include "platform/opener.hpp"

namespace quorvane {
namespace {
namespace ec = email::commands;
using common::Json;

// A command of one account: the state, then `accountId`.
template <class F>
CommandResult account_command(shell::CommandCall& call, F run) {
  // Refusals come in a fixed order: the state, then `accountId`, then whatever run decodes. Args
  // is lent to run so that a command can read its further arguments after these two.
  QUORVANE_TRY(state, state_for<ec::EmailState>(call, call.name));
  Args args(call.name, call.body);
  QUORVANE_TRY(account_id, args.text("accountId"));
  return run(**state, args, *account_id);
}

// A reply given as JSON text: sent through the call's reply here; the tree the body gives
// afterwards is then ignored (a call is answered once).
CommandResult text_answer(shell::CommandCall& call, ec::TextReply r) {
  // Nothing has been sent at this point, so a failure can still travel back as the body's ordinary
  // error.
  if (!r) return std::unexpected(std::move(r.error()));
  call.reply.ok_json_text(*r);
  return Json(nullptr);
}

// A command of one message: the state, `accountId`, `providerMessageId`.
template <class F>
CommandResult message_command(shell::CommandCall& call, F run) {
  // Builds on account_command, so `providerMessageId` is read third. The lambda may capture by
  // reference because account_command runs it before returning.
  return account_command(call, [&](ec::EmailState& state, Args& args, const std::string& account_id) -> CommandResult {
    QUORVANE_TRY(message_id, args.text("providerMessageId"));
    // The order of these arguments is what lets several ec functions be passed as run without a
    // wrapper; changing it breaks those callers.
    return run(call.app->paths(), state, account_id, *message_id);
  });
}
}  // namespace

CommandResult body::email_list_accounts(shell::CommandCall& call) {
  QUORVANE_TRY(state, state_for<ec::EmailState>(call, call.name));
  return ec::email_list_accounts(call.app->paths(), **state);
}

CommandResult body::email_sync(shell::CommandCall& call) {
  return account_command(call, [&](ec::EmailState& state, Args&, const std::string& account_id) -> CommandResult {
    shell::App* app = call.app;
    // Copies the app pointer and does not refer to this body's locals. The result of emit is
    // discarded on purpose, so an event that cannot be delivered does not fail the
    // synchronisation.
    auto sink = [app](std::string_view name, const Json& payload) { (void)app->emit(name, payload); };
    email::SyncTransportOptions options;
    options.imap = email::default_imap_options();
    auto r = email::run_email_sync(app->paths(), state, sink, account_id, options);
    // Only the error is passed on; a successful run is answered with null, whatever the run itself
    // returned.
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
  });
}

// ---- accounts ----
CommandResult body::email_sync_due(shell::CommandCall& call) {
  return account_command(call, [&](ec::EmailState& state, Args&, const std::string& id) -> CommandResult {
    return ec::email_sync_due(call.app->paths(), state, id);
  });
}

CommandResult body::email_set_interval(shell::CommandCall& call) {
  return account_command(call, [&](ec::EmailState& state, Args& args, const std::string& id) -> CommandResult {
    // This body sets no limits of its own: the decoded number goes on as it is.
    QUORVANE_TRY(seconds, args.integer("seconds"));
    return ec::email_set_interval(call.app->paths(), state, id, *seconds);
  });
}

CommandResult body::email_mailbox_settings(shell::CommandCall& call) {
  return account_command(call, [&](ec::EmailState& state, Args&, const std::string& id) -> CommandResult {
    return ec::email_mailbox_settings(call.app->paths(), state, id);
  });
}

CommandResult body::email_disconnect(shell::CommandCall& call) {
  return account_command(call, [&](ec::EmailState& state, Args&, const std::string& id) -> CommandResult {
    return ec::email_disconnect(call.app->paths(), state, id);
  });
}

// `accountId` may be absent here, so account_command, which requires it, cannot be used. The nine
// arguments are all decoded before the first is moved into the struct, and the order of the lines
// decides which fault is reported.
CommandResult body::email_commit_mailbox(shell::CommandCall& call) {
  QUORVANE_TRY(state, state_for<ec::EmailState>(call, call.name));
  Args args(call.name, call.body);
  ec::CommitArgs a;
  // Absent or null gives an empty optional, as for `pendingId` and `syncSince` below; the command
  // receives it in that form.
  QUORVANE_TRY(account_id, args.opt_text("accountId"));
  QUORVANE_TRY(pending_id, args.opt_text("pendingId"));
  QUORVANE_TRY(provider, args.text("provider"));
  QUORVANE_TRY(address, args.text("address"));
  QUORVANE_TRY(host, args.text("host"));
  QUORVANE_TRY(username, args.text("username"));
  QUORVANE_TRY(password, args.text("password"));
  QUORVANE_TRY(sync_since, args.opt_text("syncSince"));
  QUORVANE_TRY(folder_ids, args.texts("folderIds"));
  // From here on the decoded locals are moved from and must not be read again; the struct owns the
  // texts and is itself moved into the command.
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
}

// ---- servers and sign-in ----
CommandResult body::email_probe_imap(shell::CommandCall& call) {
  Args args(call.name, call.body);
  QUORVANE_TRY(address, args.text("address"));
  QUORVANE_TRY(host, args.text("host"));
  QUORVANE_TRY(username, args.text("username"));
  QUORVANE_TRY(password, args.text("password"));
  // Decoded last, after the four required texts; absent or null reaches the probe as an empty
  // optional.
  QUORVANE_TRY(account_id, args.opt_text("accountId"));
  return ec::email_probe_imap(std::move(*address), std::move(*host), std::move(*username), std::move(*password),
                              *account_id);
}

CommandResult body::email_list_mailbox_folders(shell::CommandCall& call) {
  return account_command(call, [&](ec::EmailState& state, Args&, const std::string& id) -> CommandResult {
    return ec::email_list_mailbox_folders(call.app->paths(), state, id);
  });
}

CommandResult body::email_test_mailbox(shell::CommandCall& call) {
  return account_command(call, [&](ec::EmailState& state, Args&, const std::string& id) -> CommandResult {
    return ec::email_test_mailbox(call.app->paths(), state, id);
  });
}

CommandResult body::email_begin_graph(shell::CommandCall& call) {
  QUORVANE_TRY(state, state_for<ec::EmailState>(call, call.name));
  // The authorization page opens in the user's default browser.
  auto opener = std::make_shared<platform::XdgOpener>();
  // The callback captures the shared pointer by value, so the opener lives as long as any copy of
  // the callback, even if one is kept after this body returns. Capturing by reference would lose
  // that.
  return ec::email_begin_graph(**state, [opener](const std::string& url) { return opener->open(url); });
}

CommandResult body::email_cancel_pending(shell::CommandCall& call) {
  QUORVANE_TRY(state, state_for<ec::EmailState>(call, call.name));
  Args args(call.name, call.body);
  // Names a pending sign-in and not an account, which is why account_command is not used.
  QUORVANE_TRY(pending_id, args.text("pendingId"));
  return ec::email_cancel_pending(**state, *pending_id);
}

// ---- cached messages ----
CommandResult body::email_list_messages(shell::CommandCall& call) {
  return account_command(call, [&](ec::EmailState& state, Args& args, const std::string& id) -> CommandResult {
    // Folder, limit and offset may each be absent or null. No default is filled in here: the empty
    // optionals go on to the command. A value of the wrong type is still refused.
    QUORVANE_TRY(folder, args.opt_text("folder"));
    QUORVANE_TRY(limit, args.opt_integer("limit"));
    QUORVANE_TRY(offset, args.opt_integer("offset"));
    return ec::email_list_messages(call.app->paths(), state, id, *folder, *limit, *offset);
  });
}

CommandResult body::email_get_message(shell::CommandCall& call) {
  return message_command(call, [&](const shell::PathResolver& paths, ec::EmailState& state, const std::string& id,
                                   const std::string& message_id) {
    // This command yields JSON text, so it needs a wrapper around text_answer, which sends the
    // text through the call's reply.
    return text_answer(call, ec::email_get_message(paths, state, id, message_id));
  });
}

CommandResult body::email_list_attachments(shell::CommandCall& call) {
  // The function is passed by name, so its parameters must match the order message_command uses. A
  // second overload of it would stop the template from deducing the type.
  return message_command(call, ec::email_list_attachments);
}

CommandResult body::email_read_attachment(shell::CommandCall& call) {
  // Uses account_command and reads the message id itself, since message_command gives run no Args
  // and the ordinal could not be decoded there.
  return account_command(call, [&](ec::EmailState& state, Args& args, const std::string& id) -> CommandResult {
    QUORVANE_TRY(message_id, args.text("providerMessageId"));
    QUORVANE_TRY(ordinal, args.integer("ordinal"));
    return text_answer(call, ec::email_read_attachment(call.app->paths(), state, id, *message_id, *ordinal));
  });
}

CommandResult body::email_list_local_folders(shell::CommandCall& call) {
  return account_command(call, [&](ec::EmailState& state, Args&, const std::string& id) -> CommandResult {
    return ec::email_list_local_folders(call.app->paths(), state, id);
  });
}

// ---- bookkeeping ----
CommandResult body::email_is_ingested(shell::CommandCall& call) {
  return message_command(call, ec::email_is_ingested);
}

CommandResult body::email_mark_ingested(shell::CommandCall& call) {
  return message_command(call, ec::email_mark_ingested);
}

CommandResult body::email_mark_classified(shell::CommandCall& call) {
  return message_command(call, ec::email_mark_classified);
}

CommandResult body::email_list_classified(shell::CommandCall& call) {
  return account_command(call, [&](ec::EmailState& state, Args&, const std::string& id) -> CommandResult {
    return ec::email_list_classified(call.app->paths(), state, id);
  });
}

CommandResult body::email_put_classification(shell::CommandCall& call) {
  return account_command(call, [&](ec::EmailState& state, Args& args, const std::string& id) -> CommandResult {
    QUORVANE_TRY(content_key, args.text("contentKey"));
    QUORVANE_TRY(snapshot_key, args.text("snapshotKey"));
    // Taken as text and not parsed in this body. All three values are strings, so their order in
    // the call below is not checked by the compiler.
    QUORVANE_TRY(result_json, args.text("resultJson"));
    return ec::email_put_classification(call.app->paths(), state, id, *content_key, *snapshot_key, *result_json);
  });
}

CommandResult body::email_get_classification(shell::CommandCall& call) {
  return account_command(call, [&](ec::EmailState& state, Args& args, const std::string& id) -> CommandResult {
    // Only the content key is asked for; the snapshot key given when storing plays no part in this
    // request.
    QUORVANE_TRY(content_key, args.text("contentKey"));
    return ec::email_get_classification(call.app->paths(), state, id, *content_key);
  });
}

CommandResult body::email_put_suggestions(shell::CommandCall& call) {
  return account_command(call, [&](ec::EmailState& state, Args& args, const std::string& id) -> CommandResult {
    QUORVANE_TRY(message_id, args.text("providerMessageId"));
    // A required sequence: [] passes an empty list on, while a missing or null value is refused.
    // One bad pair refuses the whole argument before anything is handed to the command.
    QUORVANE_TRY(pairs, args.pairs("suggestions"));
    return ec::email_put_suggestions(call.app->paths(), state, id, *message_id, *pairs);
  });
}

CommandResult body::email_list_suggestions(shell::CommandCall& call) {
  // Asks by account alone, whereas storing suggestions also needs a message id.
  return account_command(call, [&](ec::EmailState& state, Args&, const std::string& id) -> CommandResult {
    return ec::email_list_suggestions(call.app->paths(), state, id);
  });
}
}  // namespace quorvane
