// Talking to a mailbox's server without synchronising it: probing typed IMAP settings,
// listing an account's server folders, testing its stored secret; and the Microsoft
// sign-in of a new mailbox with its pending entry.
#include "email/commands/commands.hpp"

#include "common/json.hpp"
#include "common/text/text.hpp"
#include "common/text/uuid.hpp"
#include "email/graph/reads.hpp"
#include "email/graph/folders.hpp"
#include "email/imap/session.hpp"
#include "email/graph/oauth_token.hpp"
#include "email/secrets.hpp"

#include <thread>

namespace quorvane::email::commands {
namespace {
using common::Json;

// An empty list gives an empty array rather than null, because the array exists before the loop
// runs.
Json folders_json(const std::vector<MailboxFolder>& folders) {
  Json out = Json::array();
  for (const auto& f : folders) out.push_back(serialize_mailbox_folder(f));
  return out;
}

// The stored secret of an account, "mailbox secret is missing" when none.
std::expected<EmailSecret, std::string> stored_secret(std::string_view account_id) {
  // The load has two layers. An error means the lookup itself failed; a successful but empty
  // optional means nothing is stored, and that second case alone becomes kSecretMissing.
  auto secret = load_mailbox_secret(account_id);
  if (!secret) return std::unexpected(secret.error());
  if (!*secret) return std::unexpected(std::string(kSecretMissing));
  return std::move(**secret);
}

// A usable Graph secret (refreshed when due), or the refresh's failure.
std::expected<GraphSecret, std::string> usable_graph_secret(const EmailSecret& stored) {
  // The refresh takes the whole EmailSecret variant, so the check for the Graph alternative comes
  // after it, on what it returned. The pointer from get_if looks into the local result, so the
  // secret is returned by copy.
  auto refreshed = refresh_graph_token(stored);
  if (!refreshed) return std::unexpected(refreshed.error().text);
  const auto* graph = std::get_if<GraphSecret>(&*refreshed);
  if (!graph) return std::unexpected(std::string("mailbox is not a Microsoft 365 account"));
  return *graph;
}

// A refreshed Microsoft 365 secret is written back only while the account still exists:
// a disconnect that ran while we waited on Microsoft must not get its secret re-created.
std::expected<void, std::string> write_back_secret(const shell::PathResolver& paths, EmailState& state,
                                                   std::string_view account_id, const EmailSecret& secret) {
  // The lock is held until the function returns, so the existence checks and the store are one
  // step to anyone else who takes account_writes. With the lock taken only around the store, an
  // account could vanish between check and write.
  auto writes = state.account_writes.lock();
  if (!writes) return std::unexpected(std::string(kPoisonedLock));
  // The row's contents are not used; what counts is that the lookup succeeded. An error here stops
  // the write.
  auto row = find_account_row(paths, state, account_id);
  if (!row) return std::unexpected(row.error());
  auto current = load_mailbox_secret(account_id);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(std::string(kSecretMissing));
  return store_mailbox_secret(account_id, secret);
}

// For IMAP a successful login is the whole test. For Microsoft 365 the token is refreshed, the
// profile read and its address checked before the secret is written back, so a refreshed token
// that fails one of these steps is not stored.
std::expected<void, std::string> test_secret(const shell::PathResolver& paths, EmailState& state,
                                             std::string_view account_id, const EmailSecret& secret) {
  if (const auto* imap = std::get_if<ImapSecret>(&secret)) {
    auto session = imap_connect(imap->host, imap->username, imap->password);
    if (!session) return std::unexpected(session.error());
    // The session was opened just to prove the login, so it is closed again at once.
    imap_logout(*session);
    return {};
  }
  auto graph = usable_graph_secret(secret);
  if (!graph) return std::unexpected(graph.error());
  auto profile = graph_get_json(graph->access_token, graph_base() + "/me?$select=mail,userPrincipalName");
  if (!profile) return std::unexpected(profile.error());
  // `mail` decides when present, also when null: such a profile has no usable mailbox.
  const Json* address = nullptr;
  if (profile->is_object()) {
    // With {"mail": null, "userPrincipalName": "x"}, address points at the null and the string
    // check below fails. Without the mail member, "x" is taken.
    if (auto m = profile->find("mail"); m != profile->end()) address = &*m;
    else if (auto u = profile->find("userPrincipalName"); u != profile->end()) address = &*u;
  }
  if (!address || !address->is_string())
    return std::unexpected(std::string("Microsoft profile has no mailbox address"));
  return write_back_secret(paths, state, account_id, EmailSecret{*graph});
}
}  // namespace

Json serialize_mailbox_folder(const MailboxFolder& folder) {
  Json j = Json::object();
  j["id"] = folder.id;
  j["name"] = folder.name;
  j["checked"] = folder.checked;
  return j;
}

// Without a selection the checked flags stay as they came in. A selection that is present replaces
// them all, even when it is empty: with A checked and B not, {B} leaves just B checked and {}
// leaves neither. Selected ids that match no listed folder are ignored.
std::vector<MailboxFolder> mark_selected_folders(std::vector<MailboxFolder> folders,
                                                 const std::optional<std::vector<std::string>>& selection) {
  if (!selection) return folders;
  for (auto& f : folders) {
    // Cleared first, so a flag set by the listing cannot survive a selection that leaves the
    // folder out.
    f.checked = false;
    for (const auto& id : *selection)
      if (id == f.id) f.checked = true;
  }
  return folders;
}

// Fills the gaps in typed settings in a fixed order. A blank password is first taken from the
// stored secret, which may also supply user and host; a host that is still blank is then derived
// from the address. The password is used untrimmed, while user and host are trimmed.
std::expected<ImapSettings, std::string> resolve_imap_settings(std::string_view address, std::string host,
                                                               std::string username, std::string password,
                                                               const OptText& account_id) {
  std::string user = common::trim_unicode(username);
  if (password.empty()) {
    if (!account_id || account_id->empty()) return std::unexpected(std::string("password is required"));
    auto stored = stored_secret(*account_id);
    if (!stored) return std::unexpected(stored.error());
    const auto* imap = std::get_if<ImapSecret>(&*stored);
    if (!imap) return std::unexpected(std::string("mailbox is not an IMAP account"));
    // The stored password goes only to the server and login it was given for.
    const std::string given_host = common::trim_unicode(host);
    // A blank field counts as unchanged. Hosts compare without regard to ASCII case, logins
    // exactly: against a stored "imap.example.org" and "anna", a typed "IMAP.example.org" passes,
    // but "Anna" is refused.
    if ((!given_host.empty() && !common::ascii_iequal(given_host, imap->host)) || (!user.empty() && user != imap->username))
      return std::unexpected(std::string(kPasswordForChangedServer));
    password = imap->password;
    if (user.empty()) user = imap->username;
    // A blank host takes the stored one, so the derivation from the address below is skipped.
    if (given_host.empty()) host = imap->host;
  }
  // Reached with typed and stored passwords alike, so a typed password with a blank user name is
  // refused here.
  if (user.empty() || password.empty())
    return std::unexpected(std::string("address, username, and password are required"));
  std::string resolved_host = common::trim_unicode(host);
  if (resolved_host.empty()) {
    auto at = address.find('@');
    if (at == std::string_view::npos) return std::unexpected(std::string("mailbox address has no domain"));
    auto rest = address.substr(at + 1);
    // The domain runs from the first @ to the next one, if there is one: "a@b@c" gives "b", and so
    // the host "imap.b".
    auto domain = rest.substr(0, rest.find('@'));
    // Catches an address that ends in its @, which would otherwise give the host "imap." with
    // nothing after it.
    if (domain.empty()) return std::unexpected(std::string("mailbox address has no domain"));
    resolved_host = "imap." + std::string(domain);
  }
  return ImapSettings{std::move(resolved_host), std::move(user), std::move(password)};
}

// Nothing is written here. The account id serves solely to find a stored password when none was
// typed, and passing no selection leaves the flags as the listing set them.
Reply email_probe_imap(std::string address, std::string host, std::string username, std::string password,
                       const OptText& account_id) {
  auto settings = resolve_imap_settings(address, std::move(host), std::move(username), std::move(password), account_id);
  if (!settings) return std::unexpected(settings.error());
  auto folders = imap_list_mailbox_folders(settings->host, settings->username, settings->password);
  if (!folders) return std::unexpected(folders.error());
  return folders_json(mark_selected_folders(std::move(*folders), std::nullopt));
}

// The row, the secret and the saved selection are read first, so a failure in one of them ends the
// call before a server is contacted.
Reply email_list_mailbox_folders(const shell::PathResolver& paths, EmailState& state, const std::string& account_id) {
  auto row = find_account_row(paths, state, account_id);
  if (!row) return std::unexpected(row.error());
  auto secret = stored_secret(account_id);
  if (!secret) return std::unexpected(secret.error());
  auto selection = load_selected_folder_ids(paths, state, account_id);
  if (!selection) return std::unexpected(selection.error());

  std::vector<MailboxFolder> folders;
  if (const auto* imap = std::get_if<ImapSecret>(&*secret)) {
    auto listed = imap_list_mailbox_folders(imap->host, imap->username, imap->password);
    if (!listed) return std::unexpected(listed.error());
    folders = std::move(*listed);
  } else {
    auto graph = usable_graph_secret(*secret);
    if (!graph) return std::unexpected(graph.error());
    auto tree = list_graph_folders(graph->access_token);
    if (!tree) return std::unexpected(tree.error());
    for (auto& f : *tree) folders.push_back(graph_folder_to_mailbox_folder(std::move(f)));
    // This comes after the listing, so the account lock is not held while waiting on the network.
    // If the account was disconnected meanwhile, the write-back fails and the caller gets that
    // error instead of folders.
    if (auto stored = write_back_secret(paths, state, account_id, EmailSecret{*graph}); !stored)
      return std::unexpected(stored.error());
  }
  Json j = Json::object();
  j["address"] = row->address;
  j["syncSince"] = row->sync_since ? Json(*row->sync_since) : Json(nullptr);
  // The selection is optional inside its result: the error case was handled above, and an empty
  // optional here means that no choice is stored, which keeps the default flags.
  j["folders"] = folders_json(mark_selected_folders(std::move(folders), *selection));
  return j;
}

// A secret that cannot be loaded returns before the account's status is touched. Once the test has
// run, its outcome is recorded in the cache and the caller gets the test's own error text.
Reply email_test_mailbox(const shell::PathResolver& paths, EmailState& state, const std::string& account_id) {
  auto secret = stored_secret(account_id);
  if (!secret) return std::unexpected(secret.error());
  auto tested = test_secret(paths, state, account_id, *secret);
  // The result of recording the status is discarded on purpose, so a failed cache write does not
  // change the reply.
  const char* status = tested ? "ok" : "needs_reauth";
  (void)with_email_cache(paths, state, [&](MailCache& db) { return set_account_status(db, account_id, status, false); });
  if (!tested) return std::unexpected(tested.error());
  return Json(nullptr);
}

// Runs the browser sign-in, lists the folders with the new token, and parks address and secret
// under a random id until a later call uses or cancels them. The entry is made last, so a failure
// on the way leaves no pending mailbox behind.
Reply email_begin_graph(EmailState& state, const UrlOpener& open_url) {
  // The sign-in drives an I/O loop of its own; it runs on a thread of its own, so its
  // handler memory is never recycled through the runtime worker's per-thread cache.
  // One browser sign-in at a time: this one ends the wait of the one before, if it still
  // waits, so sign-ins the user abandoned do not each hold their threads until they time out.
  auto mine = std::make_shared<SignInCancel>();
  {
    // Locked just for the swap. Holding it during the sign-in would keep a later call from
    // reaching the cancel handle.
    auto slot = state.sign_in.lock();
    if (!slot) return std::unexpected(std::string(kPoisonedLock));
    if (**slot) (**slot)->cancel();
    **slot = mine;
  }
  std::expected<GraphSignIn, std::string> signed_in = std::unexpected(std::string("Microsoft sign-in failed"));
  // The lambda captures locals by reference, which holds because join() waits for the thread
  // before they go out of scope. The calling thread is blocked until the sign-in ends.
  std::thread([&] {
    // An exception that leaves a thread's function ends the process, so it is turned into an error
    // text here.
    try {
      SignInOptions options;
      options.cancel = mine;
      signed_in = graph_sign_in(open_url, options);
    } catch (const std::exception& e) {
      signed_in = std::unexpected(std::string("Microsoft sign-in failed: ") + e.what());
    }
  }).join();
  {
    auto slot = state.sign_in.lock();
    // A newer sign-in may have put its own handle in the slot by now; clearing that one would make
    // it impossible to cancel.
    if (slot && **slot == mine) (*slot)->reset();
  }
  if (!signed_in) return std::unexpected(signed_in.error());
  auto graph = usable_graph_secret(EmailSecret{signed_in->secret});
  if (!graph) return std::unexpected(graph.error());
  auto tree = list_graph_folders(graph->access_token);
  if (!tree) return std::unexpected(tree.error());
  std::vector<MailboxFolder> folders;
  for (auto& f : *tree) folders.push_back(graph_folder_to_mailbox_folder(std::move(f)));
  folders = mark_selected_folders(std::move(folders), std::nullopt);

  // The id is all the caller gets to refer to the sign-in by; the secret stays in state.pending
  // and is not part of the reply.
  const std::string pending_id = common::Uuid::random_v4().to_string();
  {
    auto pending = state.pending.lock();
    if (!pending) return std::unexpected(std::string(kPoisonedLock));
    (**pending)[pending_id] = std::make_shared<PendingMailbox>(PendingMailbox{signed_in->address, *graph});
  }
  Json j = Json::object();
  j["pendingId"] = pending_id;
  j["address"] = signed_in->address;
  j["folders"] = folders_json(folders);
  return j;
}

// Erasing an id that is not there does nothing, so cancelling twice, or with an unknown id, also
// succeeds.
Reply email_cancel_pending(EmailState& state, const std::string& pending_id) {
  auto pending = state.pending.lock();
  if (!pending) return std::unexpected(std::string(kPoisonedLock));
  (*pending)->erase(pending_id);
  return Json(nullptr);
}

}  // namespace quorvane::email::commands
