// Microsoft 365 mail through the real program against a mailbox of our own (FakeGraph):
// what the server holds and what changes on it between runs reaches the cache, and ordinary
// server behaviour (an expired delta state, a refused token, a message that cannot be
// fetched, pages that ignore the asked size, slow or oversized answers, odd ids) neither
// loses a message nor stops the account.
#include "common/http/http_client.hpp"
#include "common/http/url.hpp"
#include "common/text/base64.hpp"
#include "support/eventually.hpp"
#include "support/fake_graph.hpp"
#include "support/mail_bridge.hpp"
#include "support/sanitizers.hpp"
#include "support/trusted_ca.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string_view>

namespace graph_mailbox_test {

using namespace quorvane;

namespace {
using namespace testsupport;

// Rows of the program's cache, each row's columns joined by "|".
std::vector<std::string> cache_rows(const TempDir& root, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(mail_cache_path(root).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open the cache";
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        const auto* t = sqlite3_column_text(st, i);
        row += t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i)))
                 : "NULL";
      }
      out.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Runs one statement on the program's cache (between runs: what a test cannot wait for, such
// as the end of a wait of minutes).
void cache_exec(const TempDir& root, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(mail_cache_path(root).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 30000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string stamp(int day, int hour = 10, int minute = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-03-%02dT%02d:%02d:00Z", day, hour, minute);
  return buf;
}

// A browser stand-in that only notes the authorization URL it was given.
std::filesystem::path silent_browser(const TempDir& root) {
  auto dir = root.path() / "silent-browser";
  std::filesystem::create_directories(dir);
  auto script = dir / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir / "opened").string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return dir;
}

// The program with a signed-in Microsoft 365 account on a FakeGraph mailbox with the
// folders Inbox and Archive (both selected) and Junk Email (not selected).
struct Mailbox {
  FakeGraph graph;
  TempDir root;
  std::unique_ptr<BridgeProcess> app;
  std::string account;

  explicit Mailbox(std::map<std::string, std::string> env = {}, std::vector<std::string> selected = {"inbox", "archive"}) {
    (void)trusted_test_ca();
    graph.add_folder("inbox", "Inbox", "", "inbox");
    graph.add_folder("archive", "Archive");
    graph.add_folder("junk", "Junk Email", "", "junkemail");
    const char* path = std::getenv("PATH");
    env["PATH"] = fake_browser(root, "code-1").string() + ":" + (path ? path : "/usr/bin:/bin");
    app = start_mail_app(root, env);
    auto begun = ok_value(app->invoke("email_begin_graph", Json::object(), std::chrono::seconds(60)));
    Json commit = {{"provider", "graph"}, {"pendingId", begun.value("pendingId", "")}, {"address", ""}, {"host", ""},
                   {"username", ""}, {"password", ""}, {"folderIds", selected}};
    account = ok_value(app->invoke("email_commit_mailbox", commit)).value("id", "");
  }

  Json sync() { return app->invoke("email_sync", {{"accountId", account}}, std::chrono::seconds(120)); }
  void sync_ok() { ok_value(sync()); }
  // One run that must succeed, and the "email-sync" events it sent.
  std::vector<Json> sync_events_of_run() {
    const std::size_t before = sync_events(*app).size();
    sync_ok();
    auto all = sync_events(*app);
    return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
  }
  // The paths of the requests Graph received while f ran.
  std::vector<std::string> paths_asked_during(const std::function<void()>& f) {
    const std::size_t before = graph.server().requests().size();
    f();
    std::vector<std::string> out;
    auto all = graph.server().requests();
    for (std::size_t i = before; i < all.size(); ++i) out.push_back(all[i].path);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Visible messages of the cache: id → folder shown.
  std::map<std::string, std::string> cached() {
    std::map<std::string, std::string> out;
    for (const auto& row : cache_rows(root, "SELECT provider_message_id, folder FROM messages WHERE account_id = '" +
                                                account + "' AND vanished = 0")) {
      auto bar = row.rfind('|');
      out[row.substr(0, bar)] = row.substr(bar + 1);
    }
    return out;
  }
  // What the server holds in the selected folders: id → folder path.
  std::map<std::string, std::string> on_server(const std::set<std::string>& folders = {"inbox", "archive"}) {
    std::map<std::string, std::string> out;
    for (const auto& [id, folder] : graph.messages())
      if (folders.contains(folder)) out[id] = graph.folder_path(folder);
    return out;
  }
  std::string status() { return ok_value(app->invoke("email_list_accounts"))[0].value("status", ""); }
};

}  // namespace

// Each row changes the mailbox, then two runs follow: the cache then holds what the
// selected folders hold, under the folders' present paths, and the account stays "ok".
TEST(GraphMailbox, ChangesBetweenRunsEndWithTheCacheAsTheServerHoldsIt) {
  Mailbox box;
  for (int i = 0; i < 6; ++i) box.graph.add_message("inbox", stamp(1 + i), "in-" + std::to_string(i));
  for (int i = 0; i < 4; ++i) box.graph.add_message("archive", stamp(1 + i, 9), "ar-" + std::to_string(i));
  box.graph.add_message("junk", stamp(2), "junk-0");
  box.sync_ok();
  ASSERT_EQ(box.cached(), box.on_server());

  struct Row {
    const char* change;
    std::function<void(FakeGraph&)> apply;
  } rows[] = {
      {"a deletion", [](FakeGraph& g) { g.delete_message("in-0"); }},
      {"an arrival", [](FakeGraph& g) { g.add_message("inbox", stamp(20), "in-new"); }},
      {"a mark-read", [](FakeGraph& g) { g.mark_read("in-1"); }},
      {"a move between selected folders", [](FakeGraph& g) { g.move_message("in-2", "archive"); }},
      {"a move to a folder not selected", [](FakeGraph& g) { g.move_message("in-3", "junk"); }},
      {"a move back from it", [](FakeGraph& g) { g.move_message("in-3", "inbox"); }},
      {"a rename", [](FakeGraph& g) { g.rename_folder("archive", "Arquivo 2024"); }},
      {"a deletion in the renamed folder", [](FakeGraph& g) { g.delete_message("ar-0"); }},
      {"the delta state expired, with a deletion and an arrival meanwhile",
       [](FakeGraph& g) {
         g.expire_delta_states();
         g.delete_message("in-4");
         g.add_message("inbox", stamp(21), "in-while-expired");
       }},
      {"the folder deleted",
       [](FakeGraph& g) {
         g.delete_folder("archive");
         g.add_message("inbox", stamp(22), "in-after");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    row.apply(box.graph);
    box.sync_ok();
    box.sync_ok();
    EXPECT_EQ(box.cached(), box.on_server());
    EXPECT_EQ(box.status(), "ok");
  }
  EXPECT_EQ(box.cached().count("in-while-expired"), 1u);
  EXPECT_EQ(cache_rows(box.root, "SELECT COUNT(*) FROM folders WHERE path = 'archive'"), std::vector<std::string>{"0"})
      << "a deleted folder keeps no cursor";
}

// The server ignores the asked page size and sends pages larger than the run's budget, so a
// run ends inside a page; whatever changes before the next run, every message arrives, each
// downloaded once.
TEST(GraphMailbox, ARunEndingInsideAPageLosesNothingWhateverChangesBeforeTheNext) {
  struct Case {
    const char* change;
    std::function<void(FakeGraph&)> apply;
  } cases[] = {
      {"nothing", [](FakeGraph&) {}},
      {"an arrival", [](FakeGraph& g) { g.add_message("inbox", stamp(28), "late"); }},
      {"a deletion of a message not yet fetched", [](FakeGraph& g) { g.delete_message("m-44"); }},
      {"a deletion of a fetched message", [](FakeGraph& g) { g.delete_message("m-00"); }},
      {"a mark-read of a fetched message", [](FakeGraph& g) { g.mark_read("m-01"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    Mailbox box({}, {"inbox"});
    box.graph.set_behaviour({.honour_page_size = false, .page_size = 45, .initial_round_cap = std::nullopt,
                             .folder_page_size = 100});
    for (int i = 0; i < 45; ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "m-%02d", i);
      box.graph.add_message("inbox", stamp(27, 23, 59 - i), id);  // m-00 newest
    }
    box.sync_ok();
    ASSERT_EQ(box.cached().size(), 40u);
    c.apply(box.graph);
    for (int i = 0; i < 3; ++i) box.sync_ok();
    EXPECT_EQ(box.cached(), box.on_server({"inbox"}));
    for (const auto& [id, folder] : box.on_server({"inbox"})) EXPECT_EQ(box.graph.downloads_of(id), 1u) << id;
  }
}

// One page per folder per run, but the page holds what the run can still take.
TEST(GraphMailbox, ARunFillsItsBudgetFromOneFolder) {
  Mailbox box({}, {"inbox"});
  for (int i = 0; i < 100; ++i) box.graph.add_message("inbox", stamp(1 + i % 28, i % 24, i % 60));
  box.sync_ok();
  EXPECT_EQ(box.cached().size(), 40u);
  auto deltas = box.graph.server().requests_to("/v1.0/me/mailFolders/inbox/messages/delta");
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].header("Prefer"), "IdType=\"ImmutableId\", odata.maxpagesize=40");
  box.sync_ok();
  box.sync_ok();
  EXPECT_EQ(box.cached().size(), 100u);
}

// A selected folder that fails run after run (an error status, or a page past its bound)
// is that folder's failure: the other folders' messages are stored, the page hears a
// "warning" naming it, the account stays "ok", and the next runs wait before asking again.
TEST(GraphMailbox, AFolderThatKeepsFailingHoldsBackOnlyItself) {
  const std::string bomb = gzip("{\"value\":[" + std::string(std::size_t{65} << 20, ' ') + "]}");
  struct Case {
    const char* what;
    PeerReply reply;
    std::string message;
  } cases[] = {
      {"500", {.status = 500, .body = "{}"}, "Microsoft Graph returned 500 Internal Server Error"},
      {"403", {.status = 403, .body = "{}"}, "Microsoft Graph returned 403 Forbidden"},
      {"404", {.status = 404, .body = "{}"}, "Microsoft Graph returned 404 Not Found"},
      {"a page past its bound",
       {.status = 200, .body = bomb, .content_type = "application/octet-stream", .headers = {{"Content-Encoding", "gzip"}}},
       "error reading body: the answer is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mailbox box;
    for (int i = 0; i < 10; ++i) box.graph.add_message("inbox", stamp(1 + i), "in-" + std::to_string(i));
    box.graph.add_message("archive", stamp(3), "ar-0");
    box.graph.set_intercept([&](const RecordedRequest& r) -> std::optional<PeerReply> {
      if (r.path.starts_with("/v1.0/me/mailFolders/archive/messages")) return c.reply;
      return std::nullopt;
    });
    box.sync_ok();
    EXPECT_EQ(box.cached(), box.on_server({"inbox"}));
    auto events = sync_events(*box.app);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].value("kind", ""), "warning");
    EXPECT_EQ(events[1].value("folder", ""), "Archive");
    EXPECT_EQ(events[1].value("message", ""), c.message);
    EXPECT_EQ(events[2].value("kind", ""), "finished");
    EXPECT_EQ(box.status(), "ok");

    // The folder waits (five minutes after a first failure); the others go on.
    const auto asked = box.graph.server().requests_to("/v1.0/me/mailFolders/archive/messages").size();
    box.graph.add_message("inbox", stamp(20), "in-late");
    box.sync_ok();
    EXPECT_EQ(box.graph.server().requests_to("/v1.0/me/mailFolders/archive/messages").size(), asked);
    EXPECT_EQ(box.cached(), box.on_server({"inbox"}));
    for (const auto& [id, folder] : box.on_server({"inbox"})) EXPECT_EQ(box.graph.downloads_of(id), 1u) << id;
  }

  // Each failure lengthens the wait; once the folder answers, it catches up and its record goes.
  Mailbox box({{"QUORVANE_TEST_GRAPH_RETRY_BASE_MS", "1"}}, {"inbox", "archive"});
  box.graph.add_message("archive", stamp(3), "ar-0");
  std::atomic<bool> failing{true};
  box.graph.set_intercept([&](const RecordedRequest& r) -> std::optional<PeerReply> {
    if (failing && r.path.starts_with("/v1.0/me/mailFolders/archive/messages")) return PeerReply{.status = 500, .body = "{}"};
    return std::nullopt;
  });
  box.sync_ok();
  ASSERT_TRUE(eventually([&] {
    box.sync_ok();
    return cache_rows(box.root, "SELECT attempts FROM graph_folder_failures") == std::vector<std::string>{"2"};
  }));
  failing = false;
  ASSERT_TRUE(eventually([&] {
    box.sync_ok();
    return box.cached().contains("ar-0");
  }));
  EXPECT_TRUE(cache_rows(box.root, "SELECT * FROM graph_folder_failures").empty());
  EXPECT_EQ(box.status(), "ok");
}

// A first sync shares each run's budget across the selected folders, so a big Inbox does
// not hold Archive back; what a folder cannot use goes to the folders that have more.
TEST(GraphMailbox, ARunSharesItsBudgetAcrossTheSelectedFolders) {
  Mailbox box;
  for (int i = 0; i < 100; ++i) box.graph.add_message("inbox", stamp(1 + i % 28, i % 24, i % 60), "in-" + std::to_string(i));
  for (int i = 0; i < 50; ++i) box.graph.add_message("archive", stamp(1 + i % 28, i % 24, 30), "ar-" + std::to_string(i));
  auto count_in = [&](const std::string& folder) {
    std::size_t n = 0;
    for (const auto& [id, f] : box.cached()) n += f == folder;
    return n;
  };
  box.sync_ok();
  EXPECT_EQ(count_in("Inbox"), 20u);
  EXPECT_EQ(count_in("Archive"), 20u);
  box.sync_ok();
  box.sync_ok();
  EXPECT_EQ(count_in("Archive"), 50u);
  EXPECT_EQ(count_in("Inbox"), 70u) << "the budget Archive left went to Inbox";
  box.sync_ok();
  box.sync_ok();
  EXPECT_EQ(box.cached(), box.on_server());
}

// After the delta state expired a folder is listed anew over several runs; new mail still
// shows within a run or two of arriving, not only once that listing ends.
TEST(GraphMailbox, NewMailShowsSoonWhileAFolderIsListedAnew) {
  Mailbox box({}, {"inbox"});
  for (int i = 0; i < 160; ++i) box.graph.add_message("inbox", stamp(1 + i % 27, i % 24, i % 60), "in-" + std::to_string(i));
  for (int i = 0; i < 6; ++i) box.sync_ok();
  ASSERT_EQ(box.cached(), box.on_server({"inbox"}));
  box.graph.expire_delta_states();
  box.sync_ok();
  box.graph.add_message("inbox", stamp(28), "new-1");
  box.sync_ok();
  box.sync_ok();
  EXPECT_TRUE(box.cached().contains("new-1"));
  for (int i = 0; i < 6; ++i) box.sync_ok();
  EXPECT_EQ(box.cached(), box.on_server({"inbox"}));
  for (const auto& [id, folder] : box.on_server({"inbox"})) EXPECT_EQ(box.graph.downloads_of(id), 1u) << id;
}

// Messages move at random between the two selected folders while Inbox is listed anew over
// several runs (small pages, after its delta state expired) and Archive, listed in one run,
// hears of each move at once: a later page of Inbox's listing is older than that news.
// After each burst of moves, every message is listed once, in the folder the server holds
// it in.
TEST(GraphMailbox, RandomMovesWhileListingsSpanRunsEndWhereTheServerHoldsEachMessage) {
  for (unsigned seed : {11u, 12u}) {
    SCOPED_TRACE(seed);
    Mailbox box;
    box.graph.set_behaviour({.honour_page_size = false, .page_size = 4, .initial_round_cap = std::nullopt,
                             .folder_page_size = 100});
    std::vector<std::string> ids;
    for (int i = 0; i < 24; ++i)
      ids.push_back(box.graph.add_message(i % 6 ? "inbox" : "archive", stamp(1 + i % 27, i % 24), "m-" + std::to_string(i)));
    std::mt19937 rng(seed);
    for (int burst = 0; burst < 2; ++burst) {
      SCOPED_TRACE(burst);
      box.graph.expire_delta_states();
      box.sync_ok();
      for (int round = 0; round < 4; ++round) {
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
          const std::string& id = ids[rng() % ids.size()];
          box.graph.move_message(id, box.graph.messages().at(id) == "inbox" ? "archive" : "inbox");
        }
        box.sync_ok();
      }
      for (int i = 0; i < 8; ++i) box.sync_ok();
      EXPECT_EQ(box.cached(), box.on_server());
      EXPECT_EQ(cache_rows(box.root, "SELECT COUNT(*) FROM messages WHERE vanished = 0"),
                std::vector<std::string>{std::to_string(ids.size())});
    }
    EXPECT_EQ(box.status(), "ok");
  }
}

// A run that fetches several large messages hands them to the cache as it goes instead of
// holding them all until its end: when the third is asked for, the first two are stored.
TEST(GraphMailbox, LargeMessagesGoToTheCacheAsTheRunFetchesThem) {
  Mailbox box({}, {"inbox"});
  std::string body;
  while (body.size() < (std::size_t{9} << 20)) body += std::string(76, 'x') + "\r\n";
  for (int i = 0; i < 3; ++i)
    box.graph.add_message("inbox", stamp(20 - i), "big-" + std::to_string(i),
                          "From: a@example.test\r\nSubject: big " + std::to_string(i) + "\r\n\r\n" + body);
  body.clear();
  std::vector<std::string> stored_before_third;
  box.graph.set_intercept([&](const RecordedRequest& r) -> std::optional<PeerReply> {
    if (r.path.ends_with("/big-2/$value"))
      stored_before_third = cache_rows(box.root, "SELECT provider_message_id FROM messages ORDER BY 1");
    return std::nullopt;
  });
  box.sync_ok();
  EXPECT_EQ(stored_before_third, (std::vector<std::string>{"big-0", "big-1"}));
  EXPECT_EQ(box.cached(), box.on_server({"inbox"}));
  for (const auto& [id, folder] : box.on_server({"inbox"})) EXPECT_EQ(box.graph.downloads_of(id), 1u) << id;
}

// Hostile and huge bodies on this transport: an HTML body nested 80,000 deep (which once
// ended the process on every run) and a text body of 6 MiB are kept with the text that
// could be read, the page hears of each, and the next runs go on.
TEST(GraphMailbox, HostileAndHugeBodiesAreKeptWithAWarningAndTheRunsGoOn) {
  Mailbox box({}, {"inbox"});
  std::string deep = "<p>start</p>";
  for (int i = 0; i < 80000; ++i) deep += "<div>";
  deep += "deep";
  std::string text;
  while (text.size() < (std::size_t{6} << 20)) text += "Prazo de dez dias. \r\n";
  box.graph.add_message("inbox", stamp(3), "deep",
                        "From: a@example.test\r\nSubject: deep\r\nContent-Type: text/html\r\n\r\n" + deep);
  box.graph.add_message("inbox", stamp(2), "long", "From: a@example.test\r\nSubject: long\r\n\r\n" + text);
  box.graph.add_message("inbox", stamp(1), "plain");
  box.sync_ok();
  EXPECT_EQ(box.cached(), box.on_server({"inbox"}));
  EXPECT_EQ(cache_rows(box.root, "SELECT provider_message_id, body_text, length(raw) FROM messages WHERE "
                                 "provider_message_id = 'deep'"),
            (std::vector<std::string>{"deep|start|" + std::to_string(box.graph.raw_of("deep").size())}));
  EXPECT_EQ(cache_rows(box.root, "SELECT length(CAST(body_text AS BLOB)) <= 1048576, length(raw) FROM messages "
                                 "WHERE provider_message_id = 'long'"),
            (std::vector<std::string>{"1|" + std::to_string(box.graph.raw_of("long").size())}));
  std::map<std::string, std::string> warned;
  for (const auto& e : sync_events(*box.app))
    if (e.value("kind", "") == "warning") warned[e.value("providerMessageId", "")] = e.value("message", "");
  EXPECT_EQ(warned, (std::map<std::string, std::string>{
                        {"deep", "message read in part: its HTML nests deeper than 512 elements, and its text is "
                                 "read up to there"},
                        {"long", "message read in part: its text is cut at 1048576 bytes"}}));
  box.graph.add_message("inbox", stamp(4), "later");
  box.sync_ok();
  EXPECT_EQ(box.cached(), box.on_server({"inbox"}));
  EXPECT_EQ(box.status(), "ok");
}

// A message of about `size` bytes that is all body: lines of accented text, or an HTML
// table of as many rows as it takes (a long report, a newsletter).
std::string body_message(bool html, std::size_t size) {
  std::string m = std::string("From: court@example.test\r\nSubject: body\r\nMIME-Version: 1.0\r\nContent-Type: text/") +
                  (html ? "html" : "plain") + "; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  const std::string line = html ? "<tr><td class=\"c\"><p>Notifica\xC3\xA7\xC3\xA3o do <b>tribunal</b></p></td>"
                                  "<td><a href=\"https://example.test/p?id=1\">processo</a></td></tr>\r\n"
                                : "Notifica\xC3\xA7\xC3\xA3o do tribunal: prazo de dez dias.\r\n";
  m.reserve(size + 256);
  if (html) m += "<html><body><table>\r\n";
  while (m.size() + line.size() + 32 < size) m += line;
  if (html) m += "</table></body></html>\r\n";
  return m;
}

// The program's peak memory over the run that brings one message of 40 MiB that is all
// body, and over email_get_message of it, each from its resident set before the call (the
// peak reset before each): a small multiple of the message. A copy of the body more (the
// HTML made from the text, whole bodies in the row beside the raw bytes, the reader's tree
// of the whole HTML, the row's columns held beside the reply) passes the bounds.
TEST(GraphMailbox, ALargeBodyCostsASmallMultipleOfItsSizeToSyncAndToRead) {
  for (const bool html : {false, true}) {
    SCOPED_TRACE(html ? "text/html" : "text/plain");
    Mailbox box({}, {"inbox"});
    const std::string raw = body_message(html, std::size_t{40} << 20);
    box.graph.add_message("inbox", stamp(1), "body", raw);
    struct Call {
      const char* command;
      double bound;  // the peak's growth at most, as a multiple of the message
    };
    for (const Call& call : {Call{"email_sync", 2.5}, Call{"email_get_message", 1.8}}) {
      Json args{{"accountId", box.account}};
      if (std::string_view(call.command) == "email_get_message") args["providerMessageId"] = "body";
      std::ofstream("/proc/" + std::to_string(box.app->pid()) + "/clear_refs") << "5";  // a new peak from here
      const long before = status_kb(box.app->pid(), "VmRSS");
      const Json value = ok_value(box.app->invoke(call.command, args, std::chrono::minutes(5)));
      const long growth = status_kb(box.app->pid(), "VmHWM") - before;
      std::printf("%s: peak %.1f MiB above the resident set before, %.2f x\n", call.command, growth / 1024.0,
                  growth * 1024.0 / static_cast<double>(raw.size()));
      // Under AddressSanitizer the quarantine and shadow memory make the peak no measure of
      // the program's own; the contents are still checked there.
      if (!QUORVANE_UNDER_ASAN) {
        EXPECT_LE(growth * 1024.0, call.bound * static_cast<double>(raw.size()))
            << call.command << ": peak " << growth / 1024 << " MiB above the resident set before";
      }
      if (std::string_view(call.command) == "email_get_message") {
        EXPECT_TRUE(value.value("bodyText", "").starts_with("Notifica\xC3\xA7\xC3\xA3o do tribunal"));
        EXPECT_LE(value.value("bodyText", "").size(), std::size_t{1} << 20);
        EXPECT_LE(value.value("bodyHtml", "").size(), std::size_t{4} << 20);
        EXPECT_TRUE(common::base64_decode(value.value("rawBase64", "")).value_or("") == raw) << "the raw bytes";
      }
    }
  }
}

// A message whose content cannot be had is left out with a warning, the run goes on and
// the account stays "ok"; it is tried again by later runs (here at once: the seam makes the
// wait 1 ms), and fetched once the server gives it.
TEST(GraphMailbox, AMessageThatCannotBeFetchedIsLeftOutAndTriedAgainLater) {
  Mailbox box({{"QUORVANE_TEST_GRAPH_RETRY_BASE_MS", "1"}}, {"inbox"});
  for (int i = 0; i < 20; ++i) box.graph.add_message("inbox", stamp(1 + i), "ok-" + std::to_string(i));
  box.graph.set_content("ok-3", PeerReply{.status = 500, .body = "{}"});
  box.graph.set_content("ok-7", PeerReply{.status = 404, .body = "{}"});  // deleted after the listing
  box.graph.set_content("ok-9", PeerReply{.status = 200, .body = "no header block here\r\n", .content_type = "message/rfc822"});
  box.sync_ok();
  auto cached = box.cached();
  EXPECT_EQ(cached.size(), 17u);
  for (const char* left : {"ok-3", "ok-7", "ok-9"}) EXPECT_FALSE(cached.contains(left)) << left;
  EXPECT_EQ(box.status(), "ok");
  EXPECT_EQ(sync_events(*box.app).back().value("kind", ""), "finished");
  EXPECT_EQ(cache_rows(box.root, "SELECT provider_message_id, attempts, last_error FROM graph_failures ORDER BY 1"),
            (std::vector<std::string>{"ok-3|1|Microsoft Graph returned 500 Internal Server Error",
                                      "ok-7|1|Microsoft Graph returned 404 Not Found", "ok-9|1|unreadable message"}));

  // Still failing: tried again, a bounded number of times per run.
  box.sync_ok();
  EXPECT_EQ(box.graph.downloads_of("ok-3"), 2u);
  // The server gives them now (ok-7 was deleted meanwhile, ok-9 is readable).
  box.graph.clear_content("ok-3");
  box.graph.delete_message("ok-7");
  box.graph.clear_content("ok-7");
  box.graph.clear_content("ok-9");
  box.sync_ok();
  box.sync_ok();
  EXPECT_EQ(box.cached(), box.on_server({"inbox"}));
  EXPECT_EQ(cache_rows(box.root, "SELECT provider_message_id, attempts, last_error FROM graph_failures"),
            std::vector<std::string>{});
}

// Graph refuses the stored token before its stored expiry (here in the middle of a run):
// the run refreshes it once, sends the request again and keeps its work.
TEST(GraphMailbox, ARefusedTokenIsRefreshedOnceAndTheRequestSentAgain) {
  Mailbox box({}, {"inbox"});
  for (int i = 0; i < 5; ++i) box.graph.add_message("inbox", stamp(1 + i));
  bool revoked = false;
  box.graph.set_intercept([&](const RecordedRequest& r) -> std::optional<PeerReply> {
    if (!revoked && r.path.ends_with("/$value")) {
      revoked = true;
      box.graph.revoke_access_tokens();
    }
    return std::nullopt;
  });
  const auto tokens_before = box.graph.server().requests_to("/common/oauth2/v2.0/token").size();
  box.sync_ok();
  EXPECT_EQ(box.cached().size(), 5u);
  EXPECT_EQ(box.graph.server().requests_to("/common/oauth2/v2.0/token").size(), tokens_before + 1);
  EXPECT_EQ(box.status(), "ok");
  // The refreshed secret was kept: the next run needs no refresh.
  box.graph.add_message("inbox", stamp(9));
  box.sync_ok();
  EXPECT_EQ(box.cached().size(), 6u);
  EXPECT_EQ(box.graph.server().requests_to("/common/oauth2/v2.0/token").size(), tokens_before + 1);
}

// A folder listing whose next link points to a page already read ends at once (the whole
// tree is walked when the page lists the folders).
TEST(GraphMailbox, AFolderListingThatRepeatsAPageEndsAtOnce) {
  Mailbox box({}, {"inbox"});
  box.graph.set_intercept([&](const RecordedRequest& r) -> std::optional<PeerReply> {
    if (r.path != "/v1.0/me/mailFolders") return std::nullopt;
    Json page = {{"value", {{{"id", "inbox"}, {"displayName", "Inbox"}}}},
                 {"@odata.nextLink", box.graph.server().origin() + r.target}};
    return PeerReply{.status = 200, .body = page.dump()};
  });
  const auto before = box.graph.requests();
  EXPECT_EQ(error_text(box.app->invoke("email_list_mailbox_folders", {{"accountId", box.account}})),
            "Microsoft Graph folder listing repeats a page");
  EXPECT_LE(box.graph.requests() - before, 3u);
}

// The back-fill (a service whose first delta round holds only the newest messages, on one
// full page) brings every older message once, also those that share their received time,
// and then the folder goes on with its delta query: nothing is downloaded twice.
TEST(GraphMailbox, TheBackfillBringsEveryOlderMessageOnceAndSettles) {
  Mailbox box({{"QUORVANE_TEST_GRAPH_BACKFILL_SWITCH_ITEMS", "20"}}, {"inbox"});
  box.graph.set_behaviour({.honour_page_size = true, .page_size = 10, .initial_round_cap = 20, .folder_page_size = 100});
  for (int i = 0; i < 20; ++i) box.graph.add_message("inbox", stamp(20, 12, i), "new-" + std::to_string(i));
  for (int i = 0; i < 30; ++i) box.graph.add_message("inbox", stamp(15, 12, i), "old-" + std::to_string(i));
  for (int i = 0; i < 15; ++i) box.graph.add_message("inbox", stamp(10), "tie-" + std::to_string(i));
  for (int i = 0; i < 15; ++i) box.graph.add_message("inbox", stamp(5, 12, i), "older-" + std::to_string(i));
  for (int run = 0; run < 5; ++run) box.sync_ok();
  EXPECT_EQ(box.cached(), box.on_server({"inbox"}));
  EXPECT_EQ(box.graph.downloads(), 80u);
  // Settled: a new arrival comes through the delta query, and nothing else is fetched again.
  box.graph.add_message("inbox", stamp(25), "arrival");
  box.sync_ok();
  box.sync_ok();
  EXPECT_EQ(box.cached(), box.on_server({"inbox"}));
  EXPECT_EQ(box.graph.downloads(), 81u);
}

// Answers are bounded while they arrive: a compressed page that decodes past the JSON bound
// fails the run with a clear error; a message past the content bound is left out.
TEST(GraphMailbox, AnswersAreBoundedWhileTheyArrive) {
  Mailbox box({}, {"inbox"});
  for (int i = 0; i < 3; ++i) box.graph.add_message("inbox", stamp(1 + i), "m" + std::to_string(i));
  std::string huge_message = "From: a@example.test\r\nSubject: big\r\n\r\n" + std::string((std::size_t{101} << 20), 'a');
  box.graph.set_content("m1", PeerReply{.status = 200, .body = gzip(huge_message), .content_type = "message/rfc822",
                                        .headers = {{"Content-Encoding", "gzip"}}});
  huge_message.clear();
  huge_message.shrink_to_fit();
  box.sync_ok();
  EXPECT_EQ(box.cached().size(), 2u);
  EXPECT_FALSE(box.cached().contains("m1"));
  EXPECT_EQ(cache_rows(box.root, "SELECT last_error FROM graph_failures"),
            (std::vector<std::string>{"error reading body: the answer is larger than 104857600 bytes"}));

  const std::string bomb = gzip("{\"value\":[" + std::string(std::size_t{80} << 20, ' ') + "]}");
  box.graph.set_intercept([&](const RecordedRequest& r) -> std::optional<PeerReply> {
    if (r.path.ends_with("/messages/delta"))
      return PeerReply{.status = 200, .body = bomb, .content_type = "application/octet-stream",
                       .headers = {{"Content-Encoding", "gzip"}}};
    return std::nullopt;
  });
  // The folder whose page outgrew its bound is left for a later run; the run itself succeeds.
  box.sync_ok();
  auto events = sync_events(*box.app);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].value("kind", ""), "warning");
  EXPECT_EQ(events[events.size() - 2].value("message", ""), "error reading body: the answer is larger than 67108864 bytes");
  EXPECT_EQ(box.status(), "ok");
}

// A message whose content trickles is cut at the speed floor (the seam shortens its window
// to 1 s) and left out; the run goes on.
TEST(GraphMailbox, ATricklingMessageIsCutAtTheSpeedFloor) {
  Mailbox box({{"QUORVANE_TEST_MICROSOFT_SLOW_WINDOW_MS", "1000"}}, {"inbox"});
  for (int i = 0; i < 4; ++i) box.graph.add_message("inbox", stamp(1 + i), "m" + std::to_string(i));
  box.graph.set_content("m2", PeerReply{.status = 200, .body = std::string(400, 'x'), .content_type = "message/rfc822",
                                        .byte_every = std::chrono::milliseconds(500)});
  box.sync_ok();
  EXPECT_EQ(box.cached().size(), 3u);
  EXPECT_EQ(cache_rows(box.root, "SELECT last_error FROM graph_failures"),
            (std::vector<std::string>{"error reading body: the answer came slower than 1024 bytes per second"}));
  EXPECT_EQ(box.status(), "ok");
}

// A run whose answers come slowly stops taking messages at its bound (the seam makes it
// 4 s) and stores what it has; the next runs go on from there.
TEST(GraphMailbox, ARunStopsAtItsBoundAndTheNextGoesOn) {
  // The bound leaves a busy machine room for the sign-in and the folder walk before the
  // first message; eight messages of two seconds each are well past it.
  Mailbox box({{"QUORVANE_TEST_GRAPH_RUN_BOUND_MS", "10000"}}, {"inbox"});
  for (int i = 0; i < 8; ++i) box.graph.add_message("inbox", stamp(10 + i), "slow-" + std::to_string(i));
  box.graph.set_intercept([&](const RecordedRequest& r) -> std::optional<PeerReply> {
    if (!r.path.ends_with("/$value")) return std::nullopt;
    std::string id = r.path.substr(18, r.path.size() - 18 - 7);
    return PeerReply{.status = 200, .body = box.graph.raw_of(id), .content_type = "message/rfc822",
                     .delay = std::chrono::milliseconds(2000)};
  });
  box.sync_ok();
  EXPECT_LT(box.cached().size(), 8u) << "the run stopped at its bound";
  EXPECT_EQ(sync_events(*box.app).back().value("kind", ""), "finished");
  for (int i = 0; i < 12 && box.cached().size() < 8; ++i) box.sync_ok();
  EXPECT_EQ(box.cached(), box.on_server({"inbox"}));
  // At most the one the bound cut is asked for again.
  EXPECT_LE(box.graph.downloads(), 8u + 12u);
  EXPECT_EQ(box.status(), "ok");
}

// Message ids go into URLs as one path segment each; an id that cannot be one is left out,
// named in the warning and the failure record, and never reaches an event.
TEST(GraphMailbox, MessageIdsAreOnePathSegment) {
  Mailbox box({}, {"inbox"});
  for (std::string id : {"../../me", "x#frag", "a b", "q?x=1", "100%", "line\r\nbreak"}) box.graph.add_message("inbox", stamp(3), id);
  box.sync_ok();
  std::set<std::string> targets;
  for (const auto& r : box.graph.server().requests()) targets.insert(r.target);
  for (const char* t : {"/v1.0/me/messages/..%2F..%2Fme/$value", "/v1.0/me/messages/x%23frag/$value",
                        "/v1.0/me/messages/a%20b/$value", "/v1.0/me/messages/q%3Fx=1/$value",
                        "/v1.0/me/messages/100%25/$value"})
    EXPECT_TRUE(targets.contains(t)) << t;
  EXPECT_FALSE(targets.contains("/v1.0/me/$value"));
  EXPECT_EQ(box.cached(), (std::map<std::string, std::string>{
                              {"../../me", "Inbox"}, {"x#frag", "Inbox"}, {"a b", "Inbox"}, {"q?x=1", "Inbox"}, {"100%", "Inbox"}}));
  EXPECT_EQ(cache_rows(box.root, "SELECT last_error FROM graph_failures"),
            (std::vector<std::string>{"the message id line\\x0d\\x0abreak cannot be one URL path segment"}));
  for (const auto& e : sync_events(*box.app)) EXPECT_EQ(e.dump().find('\r'), std::string::npos) << e.dump();
  EXPECT_EQ(box.status(), "ok");
}

namespace {
// The "email-sync" events of a run that name a folder: kind and message.
std::vector<std::string> folder_events(const std::vector<Json>& events, const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e["folder"] == Json(folder)) out.push_back(e.value("kind", "") + ": " + e.value("message", ""));
  return out;
}
}  // namespace

// A folder whose own subfolder listing fails (broken, closed, or deleted on the server a
// moment ago), selected or not, stops nothing: each run brings the selected folders' new mail,
// those below it included, and the folder list shows every folder that could be listed.
TEST(GraphMailbox, AFolderWhoseSubfoldersCannotBeListedStopsNothing) {
  struct Case {
    const char* what;
    int status;
    bool selected;
  } cases[] = {
      {"500, the folder selected", 500, true},
      {"403, the folder not selected", 403, false},
      {"404, the folder selected", 404, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> selected = {"inbox", "smith"};
    std::set<std::string> synced = {"inbox", "smith"};
    if (c.selected) {
      selected.push_back("clients");
      synced.insert("clients");
    }
    Mailbox box({}, selected);
    box.graph.add_folder("clients", "Clients");
    box.graph.add_folder("smith", "Smith", "clients");
    box.graph.set_intercept([&](const RecordedRequest& r) -> std::optional<PeerReply> {
      if (r.path == "/v1.0/me/mailFolders/clients/childFolders") return PeerReply{.status = c.status, .body = "{}"};
      return std::nullopt;
    });
    for (int run = 0; run < 3; ++run) {
      for (const auto& folder : synced) box.graph.add_message(folder, stamp(10 + run), folder + "-" + std::to_string(run));
      box.sync_ok();
      EXPECT_EQ(box.cached(), box.on_server(synced)) << "run " << run;
    }
    EXPECT_EQ(box.cached().at("smith-0"), "Clients/Smith");
    EXPECT_EQ(box.status(), "ok");
    auto listed = ok_value(box.app->invoke("email_list_mailbox_folders", {{"accountId", box.account}}));
    std::vector<std::string> names;
    for (const auto& f : listed["folders"]) names.push_back(f.value("name", ""));
    EXPECT_EQ(names, (std::vector<std::string>{"Inbox", "Archive", "Junk Email", "Clients"}));
  }
}

// A selected folder Graph answers 404 about is taken as gone (its messages marked vanished)
// only when a walk of the whole tree, every folder's children listed, does not show it;
// otherwise it is a failing folder, its messages kept, named in a warning.
TEST(GraphMailbox, AFolderIsGoneOnlyWhenTheWholeTreeShowsIt) {
  struct Case {
    const char* what;
    std::function<void(Mailbox&)> apply;
    bool gone;
  } cases[] = {
      {"deleted on the server", [](Mailbox& b) { b.graph.delete_folder("archive"); }, true},
      {"a 404 about it while the tree still holds it",
       [](Mailbox& b) {
         b.graph.set_intercept([](const RecordedRequest& r) -> std::optional<PeerReply> {
           if (r.path == "/v1.0/me/mailFolders/archive") return PeerReply{.status = 404, .body = "{}"};
           return std::nullopt;
         });
       },
       false},
      {"deleted, while another folder's children cannot be listed",
       [](Mailbox& b) {
         b.graph.delete_folder("archive");
         b.graph.set_intercept([](const RecordedRequest& r) -> std::optional<PeerReply> {
           if (r.path == "/v1.0/me/mailFolders/junk/childFolders") return PeerReply{.status = 500, .body = "{}"};
           return std::nullopt;
         });
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mailbox box;
    box.graph.add_message("inbox", stamp(2), "in-0");
    box.graph.add_message("archive", stamp(3), "ar-0");
    box.sync_ok();
    ASSERT_EQ(box.cached().size(), 2u);
    c.apply(box);
    const auto events = box.sync_events_of_run();
    EXPECT_EQ(box.cached().contains("ar-0"), !c.gone);
    EXPECT_EQ(folder_events(events, "Archive"),
              c.gone ? std::vector<std::string>{}
                     : std::vector<std::string>{"warning: Microsoft Graph returned 404 Not Found"});
    EXPECT_EQ(box.status(), "ok");
  }
}

// What a run with nothing new asks Graph does not grow with the folders it does not
// synchronise: the selected folders and their ancestors, then one page each, the same with
// 1,000 other folders as with none; a renamed ancestor still gives its folder the new path.
TEST(GraphMailbox, AnIdleRunAsksOnlyAboutTheFoldersItSyncs) {
  Mailbox box({}, {"inbox", "smith"});
  box.graph.add_folder("clients", "Clients");
  box.graph.add_folder("smith", "Smith", "clients");
  box.graph.add_message("inbox", stamp(3), "in-0");
  box.graph.add_message("smith", stamp(4), "sm-0");
  box.sync_ok();
  ASSERT_EQ(box.cached(), box.on_server({"inbox", "smith"}));
  const auto alone = box.paths_asked_during([&] { box.sync_ok(); });
  EXPECT_EQ(alone, (std::vector<std::string>{"/v1.0/me/mailFolders/clients", "/v1.0/me/mailFolders/inbox",
                                             "/v1.0/me/mailFolders/inbox/messages/delta",
                                             "/v1.0/me/mailFolders/msgfolderroot", "/v1.0/me/mailFolders/smith",
                                             "/v1.0/me/mailFolders/smith/messages/delta"}));
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "matter-" + std::to_string(i);
    box.graph.add_folder(id, "Processo " + std::to_string(i), i % 10 ? "matter-" + std::to_string(i - i % 10) : "");
  }
  EXPECT_EQ(box.paths_asked_during([&] { box.sync_ok(); }), alone);
  box.graph.rename_folder("clients", "Clientes");
  EXPECT_EQ(box.paths_asked_during([&] { box.sync_ok(); }), alone);
  EXPECT_EQ(box.cached(), box.on_server({"inbox", "smith"}));
  EXPECT_EQ(box.cached().at("sm-0"), "Clientes/Smith");
}

// A message moved between selected folders while Inbox is listed anew over several runs
// (small pages, after its delta state expired): Graph is asked which folder holds it, and
// while those look-ups fail (an error, an answer that is not JSON, one that does not say),
// neither folder's page is believed; they are asked again each run, and once they answer the
// message is listed once, where the server holds it.
TEST(GraphMailbox, AFailedLookUpKeepsTheQuestionOpen) {
  struct Case {
    const char* what;
    PeerReply reply;
    int failing_runs;
  } cases[] = {
      {"500", {.status = 500, .body = "{}"}, 2},
      {"not JSON", {.status = 200, .body = "<html>sign in</html>", .content_type = "text/html"}, 4},
      {"no parentFolderId", {.status = 200, .body = R"({"id":"m-9"})"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mailbox box;
    box.graph.set_behaviour({.honour_page_size = false, .page_size = 4, .initial_round_cap = std::nullopt,
                             .folder_page_size = 100});
    for (int i = 0; i < 12; ++i) box.graph.add_message("inbox", stamp(20 - i), "m-" + std::to_string(i));
    for (int i = 0; i < 5; ++i) box.sync_ok();
    ASSERT_EQ(box.cached(), box.on_server());
    box.graph.expire_delta_states();
    box.sync_ok();  // Inbox's new listing has read its first page
    // On the listing's third page, which a later run reads after Archive has told of the move.
    box.graph.move_message("m-9", "archive");
    std::atomic<bool> failing{true};
    box.graph.set_intercept([&](const RecordedRequest& r) -> std::optional<PeerReply> {
      if (failing && r.path.starts_with("/v1.0/me/messages/") && !r.path.ends_with("/$value")) return c.reply;
      return std::nullopt;
    });
    for (int run = 0; run < c.failing_runs; ++run) box.sync_ok();
    failing = false;
    for (int run = 0; run < 4; ++run) box.sync_ok();
    EXPECT_EQ(box.cached(), box.on_server());
    EXPECT_EQ(cache_rows(box.root, "SELECT COUNT(*) FROM messages WHERE vanished = 0"), std::vector<std::string>{"12"});
    EXPECT_TRUE(cache_rows(box.root, "SELECT * FROM graph_failures").empty());
    EXPECT_EQ(box.status(), "ok");
  }
}

// A selected folder that fails (its pages, or Graph's answer about the folder itself) is
// named in a "warning" on every run while it fails or waits out its wait, not only on the
// runs that ask it; the run that reads it again says so once.
TEST(GraphMailbox, AFailingFolderIsNamedOnEveryRunAndItsRecoveryOnce) {
  struct Case {
    const char* what;
    std::string path;
    bool prefix;
  } cases[] = {
      {"its pages answer 500", "/v1.0/me/mailFolders/archive/messages", true},
      {"the answer about the folder is 500", "/v1.0/me/mailFolders/archive", false},
  };
  const std::string failing_text = "warning: Microsoft Graph returned 500 Internal Server Error";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mailbox box;
    box.graph.add_message("archive", stamp(3), "ar-0");
    box.sync_ok();
    std::atomic<bool> failing{true};
    box.graph.set_intercept([&](const RecordedRequest& r) -> std::optional<PeerReply> {
      if (failing && (c.prefix ? r.path.starts_with(c.path) : r.path == c.path))
        return PeerReply{.status = 500, .body = "{}"};
      return std::nullopt;
    });
    box.graph.add_message("archive", stamp(4), "ar-1");
    box.graph.add_message("inbox", stamp(4), "in-0");
    // It fails, then waits (five minutes after a first failure): the server answers again
    // in the third run, which does not ask it yet.
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      if (run == 2) failing = false;
      const auto events = box.sync_events_of_run();
      EXPECT_EQ(folder_events(events, "Archive"), std::vector<std::string>{failing_text});
      EXPECT_EQ(events.back().value("kind", ""), "finished");
    }
    EXPECT_FALSE(box.cached().contains("ar-1"));
    EXPECT_TRUE(box.cached().contains("in-0"));
    cache_exec(box.root, "UPDATE graph_folder_failures SET next_attempt_at = 0");  // its wait is over
    EXPECT_EQ(folder_events(box.sync_events_of_run(), "Archive"),
              std::vector<std::string>{"recovered: folder is read again"});
    EXPECT_EQ(box.cached(), box.on_server());
    EXPECT_EQ(folder_events(box.sync_events_of_run(), "Archive"), std::vector<std::string>{});
    EXPECT_EQ(box.status(), "ok");
  }
}

// Moves between three selected folders, each followed by a run, with 10 % of Graph's answers
// about where a message lies failing, delta states that expire, a selected folder that
// fails throughout and a folder whose subfolders cannot be listed: the healthy folders' new
// mail comes in the run it arrived, and once the moves stop every message is listed once,
// where the server holds it.
TEST(GraphMailbox, MovesWithFailedLookUpsExpiredStatesAndBrokenFoldersEndExact) {
  for (unsigned seed : {31u, 32u}) {
    SCOPED_TRACE(seed);
    Mailbox box({}, {"inbox", "archive", "clients", "broken"});
    box.graph.add_folder("clients", "Clients");
    box.graph.add_folder("broken", "Broken");
    box.graph.add_folder("closed", "Closed");
    box.graph.add_folder("closed-2024", "2024", "closed");
    box.graph.set_behaviour({.honour_page_size = false, .page_size = 5, .initial_round_cap = std::nullopt,
                             .folder_page_size = 100});
    const std::vector<std::string> healthy = {"inbox", "archive", "clients"};
    const std::set<std::string> synced(healthy.begin(), healthy.end());
    std::mutex mu;
    std::mt19937 lookups(seed * 7919u);
    box.graph.set_intercept([&](const RecordedRequest& r) -> std::optional<PeerReply> {
      if (r.path.starts_with("/v1.0/me/mailFolders/broken/")) return PeerReply{.status = 500, .body = "{}"};
      if (r.path == "/v1.0/me/mailFolders/closed/childFolders") return PeerReply{.status = 403, .body = "{}"};
      if (r.path.starts_with("/v1.0/me/messages/") && !r.path.ends_with("/$value")) {
        std::lock_guard l(mu);
        if (lookups() % 10 == 0) return PeerReply{.status = 503, .body = "{}"};
      }
      return std::nullopt;
    });
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i)
      ids.push_back(box.graph.add_message(healthy[i % 3], stamp(1 + i % 20, i % 24), "m-" + std::to_string(i)));
    box.graph.add_message("broken", stamp(2), "b-0");
    ASSERT_TRUE(eventually([&] {
      box.sync_ok();
      return box.cached() == box.on_server(synced);
    }));
    std::mt19937 rng(seed);
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(round);
      if (round % 4 == 1) box.graph.expire_delta_states();
      for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
        const std::string& id = ids[rng() % ids.size()];
        const std::string from = box.graph.messages().at(id);
        std::string to = healthy[rng() % 3];
        if (to == from) to = healthy[(std::find(healthy.begin(), healthy.end(), from) - healthy.begin() + 1) % 3];
        box.graph.move_message(id, to);
      }
      const std::string folder = healthy[rng() % 3];
      const std::string arrived = box.graph.add_message(folder, stamp(27, round), "new-" + std::to_string(round));
      ids.push_back(arrived);
      const auto events = box.sync_events_of_run();
      auto cached = box.cached();
      ASSERT_TRUE(cached.contains(arrived)) << "new mail in " << folder;
      EXPECT_EQ(cached.at(arrived), box.graph.folder_path(folder));
      EXPECT_EQ(folder_events(events, "Broken"),
                std::vector<std::string>{"warning: Microsoft Graph returned 500 Internal Server Error"});
      if (round % 4 == 3) ok_value(box.app->invoke("email_list_mailbox_folders", {{"accountId", box.account}}));
    }
    EXPECT_TRUE(eventually([&] {
      box.sync_ok();
      return box.cached() == box.on_server(synced);
    }));
    EXPECT_EQ(cache_rows(box.root, "SELECT COUNT(*) FROM messages WHERE vanished = 0"),
              std::vector<std::string>{std::to_string(ids.size())});
    EXPECT_EQ(box.status(), "ok");
  }
}

// A new Microsoft sign-in ends the wait of the one before it: sign-ins the user abandoned
// in the browser do not pile up threads, and each answers that it was replaced.
TEST(GraphMailbox, AbandonedSignInsAreReplacedNotHeld) {
  FakeGraph graph;
  graph.add_folder("inbox", "Inbox", "", "inbox");
  TempDir root;
  const auto browser = silent_browser(root);
  const char* path = std::getenv("PATH");
  auto app = start_mail_app(root, {{"PATH", browser.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  auto threads = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(app->pid()) + "/task")) ++n;
    return n;
  };
  const std::size_t idle = threads();
  constexpr int kSignIns = 40;
  auto opened = [&] {
    std::ifstream in(browser / "opened");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  for (int i = 0; i < kSignIns; ++i) {
    app->send(Json{{"type", "invoke"}, {"id", 7000 + i}, {"cmd", "email_begin_graph"}, {"body", Json::object()}});
    // Waiting for the browser (the next one must find this one waiting).
    ASSERT_TRUE(eventually([&] { return opened().size() == static_cast<std::size_t>(i + 1); }));
    if (i > 0) {
      auto reply = app->wait_for(
          [&](const Json& l) { return l.value("type", "") == "reply" && l.contains("id") && l["id"] == Json(7000 + i - 1); });
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->value("error", ""), "Microsoft sign-in was replaced by a newer one");
    }
  }
  EXPECT_LE(threads(), idle + 8) << "only the last sign-in still waits";

  // The last one is still there: the browser's redirect finishes it.
  const std::string last_url = opened().back();
  auto at = last_url.find("redirect_uri=");
  std::string redirect = common::percent_decode(last_url.substr(at + 13, last_url.find('&', at) - at - 13));
  common::HttpRequest req;
  req.url = redirect + "?code=c";
  req.protocols = "http";
  (void)common::http_send(req);
  auto done = app->wait_for(
      [&](const Json& l) { return l.value("type", "") == "reply" && l.contains("id") && l["id"] == Json(7000 + kSignIns - 1); });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->value("ok", false), true) << done->dump();
}

}  // namespace graph_mailbox_test
