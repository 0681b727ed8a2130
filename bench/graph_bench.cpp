// Microsoft 365 mail of the real program (quorvane-test on its JSON-lines bridge) against a
// mailbox of our own (FakeGraph, HTTPS on 127.0.0.1), counted rather than timed:
//  - a first synchronisation of a folder of N messages (default 20,000): the runs and
//    the requests until every message is cached, and the downloads (a message fetched
//    twice counts twice); beside it the floor (N / 40 runs, one download per message) and,
//    when QUORVANE_BENCH_OTHER_BINARY names another build, that build's figures (its runs
//    capped at QUORVANE_BENCH_OTHER_RUNS, default 3000);
//  - a run with nothing new in a synchronised account of 2,000 and of 100,000 messages:
//    its requests and the bytes Graph sent, side by side;
//  - a run with nothing new in an account of two selected folders (Inbox, and Smith below
//    Clients) with no other folders and with 1,000 others: its requests, the bytes Graph sent
//    and its wall time, beside the other build's (`bench_graph folders` runs only this);
//  - a first synchronisation of three selected folders (Inbox of N, Archive and Clients of
//    200 each): the run in which each folder's first message is cached;
//  - the peak resident memory of the program (VmHWM) over a run that fetches one message
//    of 99 MiB, and over one that fetches 8 MiB messages up to the run's content bound,
//    beside its resident memory before the run.
// The program's folders live under $BENCH_DIR (default /var/tmp).
#include "common/http/http_client.hpp"
#include "support/fake_graph.hpp"
#include "support/mail_bridge.hpp"
#include "support/trusted_ca.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

using namespace quorvane;

namespace {
using namespace testsupport;
using Clock = std::chrono::steady_clock;

std::string stamp(int n) {
  // One message a minute, newest with the highest n.
  const int day = 1 + (n / 1440) % 28, month = 1 + (n / 40320) % 12, year = 2020 + n / 483840;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:00Z", year, month, day, (n / 60) % 24, n % 60);
  return buf;
}

struct Program {
  TempDir root;
  std::unique_ptr<BridgeProcess> app;
  std::string account;
};

std::unique_ptr<Program> connect(const std::string& binary, const Json& folder_ids = Json::array({"inbox"})) {
  (void)trusted_test_ca();
  auto p = std::make_unique<Program>();
  BridgeProcess::Options o;
  o.env = isolated_env(p->root.path());
  o.env["QUORVANE_TEST_CREDENTIALS"] = "memory";
  const char* path = std::getenv("PATH");
  o.env["PATH"] = fake_browser(p->root, "code-1").string() + ":" + (path ? path : "/usr/bin:/bin");
  if (!binary.empty()) o.binary = binary;
  p->app = std::make_unique<BridgeProcess>(std::move(o));
  if (!p->app->wait_ready()) {
    std::fprintf(stderr, "the program did not start: %s\n", p->app->stderr_text().c_str());
    std::exit(1);
  }
  auto begun = ok_value(p->app->invoke("email_begin_graph", Json::object(), std::chrono::seconds(60)));
  Json commit = {{"provider", "graph"}, {"pendingId", begun.value("pendingId", "")}, {"address", ""}, {"host", ""},
                 {"username", ""}, {"password", ""}, {"folderIds", folder_ids}};
  p->account = ok_value(p->app->invoke("email_commit_mailbox", commit)).value("id", "");
  return p;
}

void fill(FakeGraph& graph, int n) {
  graph.add_folder("inbox", "Inbox", "", "inbox");
  graph.add_folder("sent", "Sent Items", "", "sentitems");
  for (int i = 0; i < n; ++i) graph.add_message("inbox", stamp(i), "msg-" + std::to_string(i));
}

struct FirstSync {
  int runs = 0;
  std::size_t requests = 0, downloads = 0;
  std::int64_t cached = 0;
  double seconds = 0;
};

FirstSync first_sync(int n, const std::string& binary, int max_runs) {
  FakeGraph graph;
  fill(graph, n);
  auto p = connect(binary);
  graph.reset_counts();
  FirstSync out;
  const auto t0 = Clock::now();
  while (out.runs < max_runs) {
    auto r = p->app->invoke("email_sync", {{"accountId", p->account}}, std::chrono::seconds(600));
    ++out.runs;
    if (!r.value("ok", false)) {
      std::fprintf(stderr, "run %d failed: %s\n", out.runs, r.dump().c_str());
      break;
    }
    out.cached = count_rows(p->root, "messages", p->account);
    if (out.cached >= n) break;
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.requests = graph.requests();
  out.downloads = graph.downloads();
  return out;
}

// The delta link the folder's query ends with now, asked of the fake as a client would.
std::string delta_link(FakeGraph& graph) {
  common::HttpRequest token;
  token.method = "POST";
  token.url = graph.server().origin() + "/common/oauth2/v2.0/token";
  token.body = "grant_type=client_credentials";
  auto t = common::http_send(token);
  const std::string access = Json::parse(t->body).value("access_token", "");
  std::string url = graph.server().graph_base() + "/me/mailFolders/inbox/messages/delta?$select=id,receivedDateTime";
  for (;;) {
    common::HttpRequest page;
    page.url = url;
    page.headers = {{"Authorization", "Bearer " + access}, {"Prefer", "odata.maxpagesize=5000"}};
    auto r = common::http_send(page);
    Json j = Json::parse(r->body);
    if (j.contains("@odata.deltaLink")) return j["@odata.deltaLink"].get<std::string>();
    url = j["@odata.nextLink"].get<std::string>();
  }
}

struct Idle {
  std::size_t requests = 0;
  std::uint64_t bytes = 0;
};

// A synchronised account of n messages (written into the cache as the runs would have left
// it), then one run with nothing new.
Idle idle_run(int n) {
  FakeGraph graph;
  fill(graph, n);
  auto p = connect("");
  const std::string link = delta_link(graph);
  sqlite3* db = nullptr;
  sqlite3_open(mail_cache_path(p->root).c_str(), &db);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (account_id, provider_message_id, folder, message_id, sender, recipients, "
                     "sent_at, subject, body_text, raw, vanished, folder_key) VALUES (?1, ?2, 'Inbox', ?3, "
                     "'sender@example.test', 'lawyer@contoso.test', ?4, ?2, 'body', ?5, 0, 'inbox')",
                     -1, &st, nullptr);
  for (int i = 0; i < n; ++i) {
    const std::string id = "msg-" + std::to_string(i);
    const std::string mid = "<" + id + "@example.test>";
    const std::string raw = graph.raw_of(id) + std::string(3500, 'x');
    const std::string sent = stamp(i);
    sqlite3_bind_text(st, 1, p->account.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, mid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, sent.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 5, raw.data(), static_cast<int>(raw.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  const std::string rows = "INSERT INTO folders (account_id, path, highest_uid, delta_cursor) VALUES ('" + p->account +
                           "', 'inbox', 0, '" + link + "'); INSERT INTO graph_folders VALUES ('" + p->account +
                           "', 'inbox', 'Inbox', 0);";
  sqlite3_exec(db, rows.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // The first run after the set-up; then the run that is measured.
  (void)ok_value(p->app->invoke("email_sync", {{"accountId", p->account}}, std::chrono::seconds(600)));
  graph.reset_counts();
  (void)ok_value(p->app->invoke("email_sync", {{"accountId", p->account}}, std::chrono::seconds(600)));
  if (count_rows(p->root, "messages", p->account) != n) std::fprintf(stderr, "the idle run changed the cache\n");
  return Idle{graph.requests(), graph.bytes_served()};
}

struct IdleBeside {
  std::size_t requests = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  bool settled = false;
};

// Two selected folders of 100 messages each, synchronised, beside `others` folders the
// account does not synchronise (ten groups of a top folder and nine below it); then one run
// with nothing new.
IdleBeside idle_beside_folders(int others, const std::string& binary) {
  FakeGraph graph;
  graph.add_folder("inbox", "Inbox", "", "inbox");
  graph.add_folder("clients", "Clients");
  graph.add_folder("smith", "Smith", "clients");
  for (int i = 0; i < 100; ++i) {
    graph.add_message("inbox", stamp(i), "in-" + std::to_string(i));
    graph.add_message("smith", stamp(i * 3), "sm-" + std::to_string(i));
  }
  for (int i = 0; i < others; ++i)
    graph.add_folder("matter-" + std::to_string(i), "Processo " + std::to_string(i),
                     i % 10 ? "matter-" + std::to_string(i - i % 10) : "");
  auto p = connect(binary, Json::array({"inbox", "smith"}));
  IdleBeside out;
  for (int run = 0; run < 20 && count_rows(p->root, "messages", p->account) < 200; ++run)
    (void)ok_value(p->app->invoke("email_sync", {{"accountId", p->account}}, std::chrono::seconds(600)));
  (void)ok_value(p->app->invoke("email_sync", {{"accountId", p->account}}, std::chrono::seconds(600)));
  out.settled = count_rows(p->root, "messages", p->account) == 200;
  graph.reset_counts();
  const auto t0 = Clock::now();
  (void)ok_value(p->app->invoke("email_sync", {{"accountId", p->account}}, std::chrono::seconds(600)));
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.requests = graph.requests();
  out.bytes = graph.bytes_served();
  return out;
}

void print_idle_beside_folders(const char* other) {
  const bool with_other = other && *other;
  IdleBeside ours[2] = {idle_beside_folders(0, ""), idle_beside_folders(1000, "")};
  IdleBeside theirs[2];
  if (with_other) {
    theirs[0] = idle_beside_folders(0, other);
    theirs[1] = idle_beside_folders(1000, other);
  }
  std::printf("\nA run with nothing new, two folders selected (one below another), beside no other folder "
              "and beside 1,000\n");
  std::printf("%-34s %14s %14s", "", "this: none", "this: 1,000");
  if (with_other) std::printf(" %14s %14s", "other: none", "other: 1,000");
  std::printf("\n%-34s %14zu %14zu", "requests to Graph", ours[0].requests, ours[1].requests);
  if (with_other) std::printf(" %14zu %14zu", theirs[0].requests, theirs[1].requests);
  std::printf("\n%-34s %14llu %14llu", "bytes Graph sent (bodies)", static_cast<unsigned long long>(ours[0].bytes),
              static_cast<unsigned long long>(ours[1].bytes));
  if (with_other)
    std::printf(" %14llu %14llu", static_cast<unsigned long long>(theirs[0].bytes),
                static_cast<unsigned long long>(theirs[1].bytes));
  std::printf("\n%-34s %14.2f %14.2f", "wall time of the run (s)", ours[0].seconds, ours[1].seconds);
  if (with_other) std::printf(" %14.2f %14.2f", theirs[0].seconds, theirs[1].seconds);
  std::printf("\n");
  if (!ours[0].settled || !ours[1].settled || (with_other && (!theirs[0].settled || !theirs[1].settled)))
    std::fprintf(stderr, "an account was not synchronised before its idle run\n");
}

// The run (1 = the first) in which each of three selected folders had its first message cached.
struct FirstOfEach {
  int inbox = 0, archive = 0, clients = 0;
};

std::int64_t cached_in(const Program& p, const std::string& folder) {
  sqlite3* db = nullptr;
  std::int64_t n = 0;
  if (sqlite3_open_v2(mail_cache_path(p.root).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM messages WHERE vanished = 0 AND folder = ?1";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, folder.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

FirstOfEach first_of_each(int n, const std::string& binary, int max_runs) {
  FakeGraph graph;
  fill(graph, n);
  graph.add_folder("archive", "Archive");
  graph.add_folder("clients", "Clients");
  for (int i = 0; i < 200; ++i) {
    graph.add_message("archive", stamp(i * 7), "arc-" + std::to_string(i));
    graph.add_message("clients", stamp(i * 11), "cli-" + std::to_string(i));
  }
  auto p = connect(binary, Json::array({"inbox", "archive", "clients"}));
  FirstOfEach out;
  for (int run = 1; run <= max_runs && !(out.inbox && out.archive && out.clients); ++run) {
    auto r = p->app->invoke("email_sync", {{"accountId", p->account}}, std::chrono::seconds(600));
    if (!r.value("ok", false)) {
      std::fprintf(stderr, "run %d failed: %s\n", run, r.dump().c_str());
      break;
    }
    if (!out.inbox && cached_in(*p, "Inbox") > 0) out.inbox = run;
    if (!out.archive && cached_in(*p, "Archive") > 0) out.archive = run;
    if (!out.clients && cached_in(*p, "Clients") > 0) out.clients = run;
  }
  return out;
}

// A value of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when unknown.
long status_kib(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

// A message of about `size` bytes: a short text and one attachment in base64 lines.
std::string large_message(std::size_t size, int n) {
  std::string m = "From: a@example.test\r\nTo: lawyer@contoso.test\r\nSubject: large " + std::to_string(n) +
                  "\r\nMessage-ID: <large-" + std::to_string(n) +
                  "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
                  "--B\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--B\r\nContent-Type: application/pdf; "
                  "name=a.pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\nContent-Transfer-Encoding: "
                  "base64\r\n\r\n";
  const std::string line = std::string(76, 'Q') + "\r\n";
  m.reserve(size + 64);
  while (m.size() + line.size() + 8 < size) m += line;
  return m + "--B--\r\n";
}

struct Peak {
  long before_kib = 0, peak_kib = 0;
  std::int64_t cached = 0;
};

Peak peak_of_run(std::size_t message_bytes, int count, const std::string& binary) {
  FakeGraph graph;
  graph.add_folder("inbox", "Inbox", "", "inbox");
  for (int i = 0; i < count; ++i)
    graph.add_message("inbox", stamp(100 + i), "large-" + std::to_string(i), large_message(message_bytes, i));
  auto p = connect(binary);
  Peak out;
  out.before_kib = status_kib(p->app->pid(), "VmRSS");
  auto r = p->app->invoke("email_sync", {{"accountId", p->account}}, std::chrono::seconds(600));
  if (!r.value("ok", false)) std::fprintf(stderr, "the run failed: %s\n", r.dump().c_str());
  out.peak_kib = status_kib(p->app->pid(), "VmHWM");
  out.cached = count_rows(p->root, "messages", p->account);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("BENCH_DIR");
  ::setenv("TMPDIR", dir && *dir ? dir : "/var/tmp", 1);
  const char* other = std::getenv("QUORVANE_BENCH_OTHER_BINARY");
  const char* other_runs = std::getenv("QUORVANE_BENCH_OTHER_RUNS");
  if (argc > 1 && std::string(argv[1]) == "folders") {
    print_idle_beside_folders(other);
    return 0;
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;

  auto ours = first_sync(n, "", n);
  FirstSync theirs;
  const bool with_other = other && *other;
  if (with_other) theirs = first_sync(n, other, other_runs ? std::atoi(other_runs) : 3000);
  const int floor_runs = (n + 39) / 40;

  std::printf("\nFirst synchronisation of one folder of %d messages (one page per folder per run, 40 a run)\n", n);
  std::printf("%-34s %14s %14s %14s\n", "", "this build", "floor", with_other ? "other build" : "");
  std::printf("%-34s %14d %14d", "runs until all are cached", ours.runs, floor_runs);
  if (with_other) std::printf(" %14d%s", theirs.runs, theirs.cached < n ? " (stopped)" : "");
  std::printf("\n%-34s %14zu %14d", "requests to Graph", ours.requests, floor_runs * 4 + n);
  if (with_other) std::printf(" %14zu", theirs.requests);
  std::printf("\n%-34s %14zu %14d", "message downloads", ours.downloads, n);
  if (with_other) std::printf(" %14zu", theirs.downloads);
  std::printf("\n%-34s %14lld %14d", "messages cached", static_cast<long long>(ours.cached), n);
  if (with_other) std::printf(" %14lld", static_cast<long long>(theirs.cached));
  std::printf("\n%-34s %14.0f\n", "wall time of the runs (s)", ours.seconds);
  std::printf("(the floor's requests: per run the folder list, the children of its two folders and one page)\n");

  auto small = idle_run(2000);
  auto large = idle_run(100000);
  std::printf("\nA run with nothing new in a synchronised account\n");
  std::printf("%-34s %14s %14s %14s\n", "", "2,000", "100,000", "ratio");
  std::printf("%-34s %14zu %14zu %14.2f\n", "requests to Graph", small.requests, large.requests,
              small.requests ? static_cast<double>(large.requests) / static_cast<double>(small.requests) : 0.0);
  std::printf("%-34s %14llu %14llu %14.2f\n", "bytes Graph sent (bodies)", static_cast<unsigned long long>(small.bytes),
              static_cast<unsigned long long>(large.bytes),
              small.bytes ? static_cast<double>(large.bytes) / static_cast<double>(small.bytes) : 0.0);

  print_idle_beside_folders(other);

  const int other_cap = other_runs ? std::atoi(other_runs) : 3000;
  auto each = first_of_each(n, "", n);
  FirstOfEach each_other;
  if (with_other) each_other = first_of_each(n, other, std::min(other_cap, n / 40 + 20));
  std::printf("\nFirst synchronisation of three folders (Inbox %d, Archive 200, Clients 200): the run of each "
              "folder's first message (0: not within the runs tried)\n", n);
  std::printf("%-34s %14s %14s\n", "", "this build", with_other ? "other build" : "");
  for (auto [name, ours_run, theirs_run] : {std::tuple{"Inbox", each.inbox, each_other.inbox},
                                            std::tuple{"Archive", each.archive, each_other.archive},
                                            std::tuple{"Clients", each.clients, each_other.clients}}) {
    std::printf("%-34s %14d", name, ours_run);
    if (with_other) std::printf(" %14d", theirs_run);
    std::printf("\n");
  }

  std::printf("\nPeak resident memory of the program over one run (MiB)\n");
  std::printf("%-34s %10s %10s %8s", "", "before", "peak", "cached");
  if (with_other) std::printf(" %10s %10s", "other", "other");
  std::printf("\n");
  for (auto [label, size, count] : {std::tuple{"one message of 99 MiB", std::size_t{99} << 20, 1},
                                    std::tuple{"45 messages of 8 MiB", std::size_t{8} << 20, 45}}) {
    auto ours_peak = peak_of_run(size, count, "");
    std::printf("%-34s %10ld %10ld %8lld", label, ours_peak.before_kib / 1024, ours_peak.peak_kib / 1024,
                static_cast<long long>(ours_peak.cached));
    if (with_other) {
      auto theirs_peak = peak_of_run(size, count, other);
      std::printf(" %10ld %10ld", theirs_peak.before_kib / 1024, theirs_peak.peak_kib / 1024);
    }
    std::printf("\n");
  }
  return 0;
}
