// The Microsoft 365 road of the mail commands through the real program: the sign-in (with
// a stand-in browser), the pending entry and its commit, a synchronisation run against our
// own HTTPS Graph peer, and a disconnect that lands while a run is under way.
#include "common/text/base64.hpp"
#include "support/eventually.hpp"
#include "support/graph_server.hpp"
#include "support/mail_bridge.hpp"
#include "support/trusted_ca.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace commands_graph_test {

using namespace quorvane;

namespace {
using namespace testsupport;

// A multipart mail with one text part and one PDF attachment. The sync test checks it twice: the
// stored raw mail must decode back to exactly this string, CRLF line ends included, and attachment
// 0 must come back as JVBERi0x, the same base64 text as in the last part. Changing a byte of that
// part means changing the expectation too.
const std::string kRaw =
    "From: a@example.test\r\nTo: lawyer@contoso.test\r\nSubject: hearing\r\nMessage-ID: <g1@example.test>\r\n"
    "Date: Sun, 10 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
    "--B\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--B\r\nContent-Type: application/pdf; name=a.pdf\r\n"
    "Content-Disposition: attachment; filename=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0x\r\n--B--\r\n";

// A scripted Graph and token server whose answers are steered by the fields below. The handler
// reads them afresh for each request, so a test can change behaviour while the program runs. They
// are atomic because the test thread sets them while requests may be in progress.
struct GraphPeer {
  GraphServer server;
  std::atomic<int> download_delay_ms{0};
  std::atomic<int> profile_delay_ms{0};
  std::atomic<int> delta_status{200};
  std::atomic<int> graph_status{200};  // every Graph request
  std::atomic<int> token_status{200};
  // The handler captures this, so the peer has to stay where it was built. The tests declare it
  // ahead of the program, and locals are destroyed in reverse order, so the peer is still there
  // while the program shuts down.
  GraphPeer() {
    (void)trusted_test_ca();
    server.use_for_microsoft();
    server.set_handler([this](const RecordedRequest& r) -> PeerReply {
      auto json = [](const Json& j) { return PeerReply{.status = 200, .body = j.dump()}; };
      // Tested ahead of graph_status, so the token endpoint and the Graph endpoints can fail
      // independently. The last case of the sync test needs both to fail, with different codes.
      if (r.path.ends_with("/oauth2/v2.0/token")) {
        if (token_status != 200) return PeerReply{.status = token_status, .body = R"({"error":"invalid_grant"})"};
        // An hour of validity outlasts the test, which is why the sync test can expect that no
        // second token request follows the sign-in.
        return json({{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_in", 3600}});
      }
      // Placed before the path checks, so a status other than 200 overrides every Graph answer
      // below, including the profile and the downloads.
      if (graph_status != 200 && r.path.starts_with("/v1.0/")) return PeerReply{.status = graph_status, .body = "{}"};
      if (r.path == "/v1.0/me") {
        auto reply = json({{"mail", "lawyer@contoso.test"}, {"userPrincipalName", "upn@contoso.test"}});
        reply.delay = std::chrono::milliseconds(profile_delay_ms.load());
        return reply;
      }
      if (r.path == "/v1.0/me/mailFolders")
        return json({{"value", {{{"id", "inbox"}, {"displayName", "Inbox"}, {"wellKnownName", "inbox"}},
                                {{"id", "junk"}, {"displayName", "Junk Email"}, {"wellKnownName", "junkemail"}}}}});
      if (r.path.ends_with("/childFolders")) return json({{"value", Json::array()}});
      // The id root is what inbox and junk name as their parentFolderId, which makes both of them
      // top-level folders.
      if (r.path == "/v1.0/me/mailFolders/msgfolderroot") return json({{"id", "root"}});
      if (r.path == "/v1.0/me/mailFolders/inbox")
        return json({{"id", "inbox"}, {"displayName", "Inbox"}, {"parentFolderId", "root"}, {"wellKnownName", "inbox"}});
      if (r.path == "/v1.0/me/mailFolders/junk")
        return json({{"id", "junk"}, {"displayName", "Junk Email"}, {"parentFolderId", "root"}});
      // Inbox is the one folder with a delta answer. The same request for junk matches nothing
      // here and falls through to the 404 at the end, which the sync test relies on for its second
      // warning.
      if (r.path.starts_with("/v1.0/me/mailFolders/inbox/messages/delta")) {
        if (delta_status != 200) return PeerReply{.status = delta_status, .body = "{}"};
        const std::string next = server.graph_base() + "/me/mailFolders/inbox/messages/delta?token=1";
        // The query is looked up in target because path is compared without it. The first round
        // lists g1 and g2 and hands out a link with token=1; following that link gives an empty
        // page and the same link again, so a later run finds nothing new.
        if (r.target.find("token=1") != std::string::npos) return json({{"value", Json::array()}, {"@odata.deltaLink", next}});
        return json({{"value", {{{"id", "g1"}, {"receivedDateTime", "2024-03-10T10:00:00Z"}},
                                {{"id", "g2"}, {"receivedDateTime", "2024-03-09T10:00:00Z"}}}},
                     {"@odata.deltaLink", next}});
      }
      if (r.path.starts_with("/v1.0/me/messages/") && r.path.ends_with("/$value")) {
        std::string raw = kRaw;
        // g2 gets a tiny mail without Message-ID, date or MIME headers; other ids get kRaw. Both
        // are expected to be stored, since the sync test counts two messages.
        if (r.path.find("/g2/") != std::string::npos) raw = "From: b@example.test\r\nSubject: second\r\n\r\nx\r\n";
        return PeerReply{.status = 200, .body = raw, .content_type = "message/rfc822",
                         .delay = std::chrono::milliseconds(download_delay_ms.load())};
      }
      return PeerReply{.status = 404, .body = "{}"};
    });
  }
};

// Puts the directory of the fake browser first in PATH, so it is found before a real one. The code
// given here should reappear in the token request: code-42 becomes code=code-42 in its body. The
// fallback covers an environment with no PATH, where getenv returns null.
std::map<std::string, std::string> browser_env(const TempDir& root, const std::string& code) {
  const char* path = std::getenv("PATH");
  return {{"PATH", fake_browser(root, code).string() + ":" + (path ? path : "/usr/bin:/bin")}};
}

// Body of a commit. Address, host, username and password stay empty because for this provider the
// address comes from the sign-in. An empty pending_id means no new sign-in: with an accountId
// added by the caller it changes that mailbox, without one the commit is refused.
Json graph_commit(const std::string& pending_id, const Json& folders) {
  return Json{{"provider", "graph"}, {"pendingId", pending_id}, {"address", ""}, {"host", ""},
              {"username", ""}, {"password", ""}, {"folderIds", folders}};
}

// Signs in through the stand-in browser and commits the mailbox; the account id.
std::string connect(BridgeProcess& app) {
  auto begun = ok_value(app.invoke("email_begin_graph", Json::object(), std::chrono::seconds(60)));
  return ok_value(app.invoke("email_commit_mailbox", graph_commit(begun.value("pendingId", ""), {"inbox"})))
      .value("id", "");
}

// Calls sent without waiting carry ids of their own, far above the driver's counter (the
// driver reads ids as numbers).
Json send_sync(BridgeProcess& app, int tag, const std::string& id) {
  // Returns at once with a null placeholder, not the reply. The real answer has to be collected
  // with reply_of under the same tag, so tags must be distinct among the calls in flight.
  app.send(Json{{"type", "invoke"}, {"id", tag}, {"cmd", "email_sync"}, {"body", {{"accountId", id}}}});
  return Json(nullptr);
}

Json reply_of(BridgeProcess& app, int tag) {
  // The contains check has to come first: indexing a const Json with a key it lacks is undefined
  // behaviour.
  auto r = app.wait_for([&](const Json& l) { return l.value("type", "") == "reply" && l.contains("id") && l["id"] == Json(tag); },
                        std::chrono::seconds(60));
  // When no reply arrives in time, a failed reply is made up, so the caller's check fails with a
  // readable text instead of dereferencing an empty optional.
  return r ? *r : Json{{"ok", false}, {"error", "<no reply>"}};
}

// One long scenario on a single account. Later steps build on the stored state of earlier ones,
// such as the folder cursor, the selected folders and the start date, so steps cannot be reordered
// or removed on their own.
TEST(MailGraph, SignInCommitSyncAndReadBack) {
  GraphPeer peer;
  TempDir root;
  auto app = start_mail_app(root, browser_env(root, "code-42"));

  auto begun = ok_value(app->invoke("email_begin_graph", Json::object(), std::chrono::seconds(60)));
  const std::string pending = begun.value("pendingId", "");
  ASSERT_EQ(pending.size(), 36u) << begun.dump();
  // The whole text is compared, so the order of the fields counts as well as their values. Inbox
  // comes preselected and Junk Email does not.
  EXPECT_EQ(begun.dump(), R"({"pendingId":")" + pending + R"(","address":"lawyer@contoso.test","folders":[)"
                              R"({"id":"inbox","name":"Inbox","checked":true},)"
                              R"({"id":"junk","name":"Junk Email","checked":false}]})");
  auto tokens = peer.server.requests_to("/common/oauth2/v2.0/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_NE(tokens[0].body.find("code=code-42"), std::string::npos);

  auto view = ok_value(app->invoke("email_commit_mailbox", graph_commit(pending, {"inbox"})));
  const std::string id = view.value("id", "");
  EXPECT_EQ(view.value("provider", ""), "graph");
  EXPECT_EQ(view.value("address", ""), "lawyer@contoso.test");
  EXPECT_EQ(error_text(app->invoke("email_commit_mailbox", graph_commit(pending, {"inbox"}))),
            "microsoft sign-in expired") << "a pending sign-in is taken once";
  // An id that was never issued gets the same answer as one already used; the caller cannot tell
  // the two apart.
  EXPECT_EQ(error_text(app->invoke("email_commit_mailbox", graph_commit("6a1f0c9e-0000-4000-8000-000000000000", {"inbox"}))),
            "microsoft sign-in expired");

  auto settings = ok_value(app->invoke("email_mailbox_settings", {{"accountId", id}}));
  EXPECT_EQ(settings.dump(), R"({"address":"lawyer@contoso.test","provider":"graph","host":"","username":"",)"
                             R"("syncSince":null,"folderIds":["inbox"]})");
  auto folders = ok_value(app->invoke("email_list_mailbox_folders", {{"accountId", id}}));
  EXPECT_EQ(folders["folders"].dump(),
            R"([{"id":"inbox","name":"Inbox","checked":true},{"id":"junk","name":"Junk Email","checked":false}])");
  EXPECT_EQ(ok_value(app->invoke("email_test_mailbox", {{"accountId", id}})), Json(nullptr));
  EXPECT_EQ(peer.server.requests_to("/common/oauth2/v2.0/token").size(), 1u) << "a valid token is not refreshed";

  // A second call while the run waits on the server is refused at once.
  peer.download_delay_ms = 5000;
  send_sync(*app, 9001, id);
  // The second call must wait for this event. Sent earlier, it could arrive before the first run
  // is under way, and the refusal would not be tested.
  ASSERT_TRUE(wait_sync_event(*app, id, "started"));
  EXPECT_EQ(error_text(app->invoke("email_sync", {{"accountId", id}})), "sync already running");
  // Collecting the reply first means the run is over when the events are read, so the count of two
  // stands for started and finished.
  EXPECT_EQ(ok_value(reply_of(*app, 9001)), Json(nullptr));
  auto events = sync_events(*app);
  ASSERT_EQ(events.size(), 2u) << "no event for the refused call";
  EXPECT_EQ(events[1].value("kind", ""), "finished");
  peer.download_delay_ms = 0;

  auto accounts = ok_value(app->invoke("email_list_accounts"));
  EXPECT_EQ(accounts[0].value("status", ""), "ok");
  EXPECT_TRUE(accounts[0]["lastSyncAt"].is_number_integer());
  auto page = ok_value(app->invoke("email_list_messages", {{"accountId", id}}));
  EXPECT_EQ(page.value("total", 0), 2);
  ASSERT_EQ(page["messages"].size(), 2u);
  // g1 was received on 10 March and g2 on 9 March, so the newer message is expected first.
  EXPECT_EQ(page["messages"][0].value("providerMessageId", ""), "g1");
  auto message = ok_value(app->invoke("email_get_message", {{"accountId", id}, {"providerMessageId", "g1"}}));
  EXPECT_EQ(message.value("subject", ""), "hearing");
  EXPECT_EQ(message.value("folder", ""), "Inbox");
  EXPECT_EQ(common::base64_decode(message.value("rawBase64", "")).value_or(""), kRaw);
  EXPECT_EQ(ok_value(app->invoke("email_read_attachment", {{"accountId", id}, {"providerMessageId", "g1"}, {"ordinal", 0}})),
            Json("JVBERi0x"));
  EXPECT_EQ(count_rows(root, "folders", id), 1) << "the delta cursor was stored";

  // Changing the mailbox without a new sign-in: dates and folders only. A later start date
  // keeps the folder states; an earlier one resets them.
  auto change = graph_commit("", {"inbox", "junk"});
  change["accountId"] = id;
  // Written without leading zeros on purpose. As text, 2024-3-1 sorts after 2024-04-01, so a plain
  // string comparison would take the next change for an earlier date and reset the folder. The
  // count of 1 after it shows that the values are treated as dates.
  change["syncSince"] = "2024-3-1";
  EXPECT_EQ(ok_value(app->invoke("email_commit_mailbox", change)).value("address", ""), "lawyer@contoso.test");
  EXPECT_EQ(count_rows(root, "folders", id), 1);
  change["syncSince"] = "2024-04-01";
  ok_value(app->invoke("email_commit_mailbox", change));
  EXPECT_EQ(count_rows(root, "folders", id), 1);
  // February is earlier than the April date now stored, so the saved cursor would skip mail from
  // the added weeks. The row is therefore expected to go.
  change["syncSince"] = "2024-02-01";
  ok_value(app->invoke("email_commit_mailbox", change));
  EXPECT_EQ(count_rows(root, "folders", id), 0);
  settings = ok_value(app->invoke("email_mailbox_settings", {{"accountId", id}}));
  EXPECT_EQ(settings["syncSince"], Json("2024-02-01"));
  EXPECT_EQ(settings["folderIds"], Json({"inbox", "junk"}));

  // A folder that cannot be read is that folder's failure: the run succeeds with a
  // "warning" naming the folder, the status stays "ok", the folder's cursor is not stored.
  peer.delta_status = 500;
  // sync_events returns everything since the start, so the count so far is remembered and cut off
  // below, leaving the events of this run.
  const std::size_t seen = sync_events(*app).size();
  EXPECT_EQ(ok_value(app->invoke("email_sync", {{"accountId", id}})), Json(nullptr));
  auto tail = sync_events(*app);
  tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(seen));
  // Junk Email, also selected now, is one this peer does not serve.
  ASSERT_EQ(tail.size(), 4u);
  // The four events are started, a warning for Inbox from the 500, a warning for Junk Email from
  // the peer's 404, and finished. providerMessageId is null because the failure concerns the
  // folder, not one message.
  EXPECT_EQ(tail[1].dump(), R"({"accountId":")" + id +
                                R"(","kind":"warning","folder":"Inbox","providerMessageId":null,)"
                                R"("message":"Microsoft Graph returned 500 Internal Server Error"})");
  EXPECT_EQ(tail[2].value("folder", ""), "Junk Email");
  EXPECT_EQ(tail.back().value("kind", ""), "finished");
  EXPECT_EQ(ok_value(app->invoke("email_list_accounts"))[0].value("status", ""), "ok");
  EXPECT_EQ(count_rows(root, "folders", id), 0);
  peer.delta_status = 200;

  // A failure of the whole run: "error" with the text. The status says "needs_reauth" only
  // when the sign-in is what failed.
  struct Case {
    // In the first case Graph fails while the token endpoint works, so the sign-in is not in
    // doubt. In the second, the 401 makes the program ask for a new token, and the 400 to that
    // request is what turns the status to needs_reauth.
    int graph, token;
    const char* answer;
    const char* status;
  } cases[] = {
      {503, 200, "Microsoft Graph returned 503 Service Unavailable", "ok"},
      {401, 400, "Microsoft token request failed", "needs_reauth"},
  };
  // The peer keeps the last case's failing codes after the loop, so a step added below would have
  // to set both back to 200.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    peer.graph_status = c.graph;
    peer.token_status = c.token;
    const std::string answer = error_text(app->invoke("email_sync", {{"accountId", id}}));
    EXPECT_EQ(answer, c.answer);
    auto last = sync_events(*app).back();
    EXPECT_EQ(last.value("kind", ""), "error");
    EXPECT_EQ(last.value("message", ""), answer);
    EXPECT_EQ(ok_value(app->invoke("email_list_accounts"))[0].value("status", ""), c.status);
    EXPECT_EQ(count_rows(root, "folders", id), 0);
  }
}

// Two sign-ins are pending at once. Cancelling the second must leave the first usable, which the
// successful commit of a proves after b has been refused.
TEST(MailGraph, PendingSignInsAreSeparateAndCancellable) {
  GraphPeer peer;
  TempDir root;
  auto app = start_mail_app(root, browser_env(root, "c"));
  auto first = app->invoke("email_begin_graph", Json::object(), std::chrono::seconds(60));
  ASSERT_EQ(first.value("ok", false), true) << first.dump() << app->stderr_text();
  auto a = first["value"].value("pendingId", "");
  auto b = ok_value(app->invoke("email_begin_graph", Json::object(), std::chrono::seconds(60))).value("pendingId", "");
  EXPECT_NE(a, b);
  EXPECT_EQ(ok_value(app->invoke("email_cancel_pending", {{"pendingId", b}})), Json(nullptr));
  // Cancelling with an empty id succeeds and does nothing to a, which is committed afterwards.
  EXPECT_EQ(ok_value(app->invoke("email_cancel_pending", {{"pendingId", ""}})), Json(nullptr));
  EXPECT_EQ(error_text(app->invoke("email_commit_mailbox", graph_commit(b, {"inbox"}))), "microsoft sign-in expired");
  EXPECT_FALSE(ok_value(app->invoke("email_commit_mailbox", graph_commit(a, {"inbox"}))).value("id", "").empty());
  // No pending id and no accountId: the text differs from the expired one, since no sign-in was
  // named at all.
  EXPECT_EQ(error_text(app->invoke("email_commit_mailbox", graph_commit("", {"inbox"}))), "microsoft sign-in is missing");
}

TEST(MailGraph, ADisconnectDuringARunLeavesNothingBehind) {
  GraphPeer peer;
  TempDir root;
  auto app = start_mail_app(root, browser_env(root, "c"));
  const std::string id = connect(*app);
  // Done before the first synchronisation, so the account has ingest state of its own when the
  // disconnect has to clear it.
  ok_value(app->invoke("email_mark_ingested", {{"accountId", id}, {"providerMessageId", "g1"}}));

  // The delay holds the download open for five seconds, which is the window in which the
  // disconnect has to land.
  peer.download_delay_ms = 5000;
  send_sync(*app, 9002, id);
  ASSERT_TRUE(wait_sync_event(*app, id, "started"));
  // Disconnect once the run is in its transport pass (downloading).
  testsupport::eventually([&] { return !peer.server.requests_to("/v1.0/me/messages/").empty(); });
  // The result of the wait above is not used, so the condition is checked again here. Otherwise a
  // timeout would let the disconnect run too early and the test would prove nothing.
  ASSERT_FALSE(peer.server.requests_to("/v1.0/me/messages/").empty());
  EXPECT_EQ(ok_value(app->invoke("email_disconnect", {{"accountId", id}})), Json(nullptr));
  EXPECT_EQ(error_text(reply_of(*app, 9002)), "mailbox not found");

  for (const char* table : {"accounts", "account_folders", "folders", "messages", "attachments", "ingested",
                            "classified", "classifications", "suggestions"})
    EXPECT_EQ(count_rows(root, table, id), 0) << table;
  // The secret was not written back by the run.
  EXPECT_EQ(error_text(app->invoke("email_test_mailbox", {{"accountId", id}})), "mailbox secret is missing");
  EXPECT_EQ(sync_events(*app).size(), 1u) << "a local failure sends no closing event";
  EXPECT_EQ(ok_value(app->invoke("email_disconnect", {{"accountId", id}})), Json(nullptr)) << "repeatable";
  EXPECT_EQ(error_text(app->invoke("email_mailbox_settings", {{"accountId", id}})), "mailbox not found");
}

TEST(MailGraph, ADisconnectDuringAMailboxTestDoesNotBringTheSecretBack) {
  GraphPeer peer;
  TempDir root;
  auto app = start_mail_app(root, browser_env(root, "c"));
  const std::string id = connect(*app);
  // The sign-in has already asked for the profile, so a non-empty list would say nothing. The
  // count taken here lets the wait below recognise the request made by the mailbox test.
  const auto profiles_before = peer.server.requests_to("/v1.0/me").size();

  peer.profile_delay_ms = 5000;
  // Sent without waiting, because the disconnect has to arrive while the peer is still holding
  // back the profile answer. The reply is picked up later by its id, 9003.
  app->send(Json{{"type", "invoke"}, {"id", 9003}, {"cmd", "email_test_mailbox"}, {"body", {{"accountId", id}}}});
  testsupport::eventually([&] { return peer.server.requests_to("/v1.0/me").size() > profiles_before; });
  ASSERT_GT(peer.server.requests_to("/v1.0/me").size(), profiles_before);
  EXPECT_EQ(ok_value(app->invoke("email_disconnect", {{"accountId", id}})), Json(nullptr));
  // The mailbox test got a good answer from the peer, yet it must report the account as gone,
  // because the disconnect finished first.
  EXPECT_EQ(error_text(reply_of(*app, 9003)), "mailbox not found");
  peer.profile_delay_ms = 0;
  // Nothing of the account came back: no secret, no row.
  EXPECT_EQ(error_text(app->invoke("email_test_mailbox", {{"accountId", id}})), "mailbox secret is missing");
  EXPECT_EQ(count_rows(root, "accounts", id), 0);
}

}  // namespace

}  // namespace commands_graph_test
