// The mail cache on a big account, side by side in one run:
//  - 40 new messages stored through the sync run's batch writer (store_imap_batch) into a
//    cache whose account holds 100,000 messages, against the same into an empty cache;
//  - a page of 50 through email_list_messages from 10,000 and from 100,000 messages,
//    against the same two statements (count, then page) in the sqlite3 command line, both
//    "after a write" of the program to the file (the total counted again) and "unchanged",
//    with none between pages (the total counted before serves);
//  - the one-time cost of the first opening of a 100,000-message file made before the
//    cache had its indexes.
// Files live in a temporary folder under $BENCH_DIR (default /var/tmp), on a real disk:
// SQLite's defaults stay on (rollback journal, synchronous FULL), so every commit syncs.
#include "email/commands/commands.hpp"
#include "shell/loop/paths.hpp"
#include "spawn_timed.hpp"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

using namespace quorvane;

namespace {
namespace fs = std::filesystem;
using namespace quorvane::email;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccount = "0c9f4a52-3b7e-4d1a-9f0e-5a6b7c8d9e01";
constexpr const char* kAppId = "tech.tessary.quorvane";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A small deterministic generator, so every run stores the same bytes.
struct Lcg {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
  }
  std::string text(std::size_t n) {
    static const char words[] = "lorem ipsum dolor sit amet processo tribunal prazo contestacao audiencia ";
    std::string out;
    out.reserve(n);
    while (out.size() < n) out.push_back(words[next() % (sizeof words - 1)]);
    return out;
  }
};

std::string sent_at(Lcg& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "20%02u-%02u-%02uT%02u:%02u:%02u+00:00", 21 + g.next() % 4, 1 + g.next() % 12,
                1 + g.next() % 28, g.next() % 24, g.next() % 60, g.next() % 60);
  return buf;
}

ParsedMessage make_message(Lcg& g, std::size_t n, const std::string& tag) {
  ParsedMessage m;
  m.sender = "Sender " + std::to_string(n % 500) + " <s" + std::to_string(n % 500) + "@example.pt>";
  m.recipients = "lawyer@example.pt";
  m.subject = "Processo " + std::to_string(n) + " " + g.text(30);
  m.body_text = g.text(1200);
  if (n % 2 == 0) m.body_html = "<p>" + g.text(1800) + "</p>";
  m.message_id = "<" + tag + std::to_string(n) + "." + std::to_string(g.next()) + "@mail.example.pt>";
  m.sent_at = sent_at(g);
  if (n % 10 == 0) m.attachments.push_back({"peca.pdf", "application/pdf", "attachment", std::nullopt, "0", g.text(6000)});
  return m;
}

std::string make_raw(Lcg& g) { return "Received: from mx\r\nSubject: x\r\n\r\n" + g.text(3500); }

void must(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::cerr << what << ": " << sqlite3_errmsg(db) << "\n";
    std::exit(1);
  }
}

// The cache file of an account with n messages (one in a hundred vanished, three folders),
// made through the program's own opening, filled in one transaction with the rows the
// batch writer would write.
void fill_cache(const fs::path& file, std::size_t n) {
  {
    auto opened = open_email_cache(file);
    if (!opened) {
      std::cerr << "open: " << opened.error().message << "\n";
      std::exit(1);
    }
  }
  sqlite3* db = nullptr;
  must(sqlite3_open(file.c_str(), &db), db, "open");
  must(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  must(sqlite3_exec(db,
                    (std::string("INSERT INTO accounts VALUES ('") + kAccount +
                     "', 'imap', 'lawyer@example.pt', 300, NULL, 'ok', NULL)")
                        .c_str(),
                    nullptr, nullptr, nullptr),
       db, "account");
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v2(db,
                          "INSERT INTO messages (account_id, provider_message_id, folder, message_id, sender, "
                          "recipients, sent_at, subject, body_text, body_html, raw, in_reply_to, references_header, "
                          "vanished) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, NULL, ?12)",
                          -1, &st, nullptr),
       db, "prepare");
  static const char* folders[] = {"INBOX", "INBOX", "INBOX", "Sent", "Arquivo"};
  Lcg g{42};
  for (std::size_t i = 0; i < n; ++i) {
    const std::string folder = folders[i % 5];
    const std::string id = folder + ":" + std::to_string(i + 1);
    ParsedMessage m = make_message(g, i, "old");
    const std::string raw = make_raw(g);
    sqlite3_bind_text(st, 1, kAccount, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, folder.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, m.message_id->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, m.sender.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, m.recipients.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 7, m.sent_at->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, m.subject.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 9, m.body_text.c_str(), -1, SQLITE_TRANSIENT);
    if (m.body_html) sqlite3_bind_text(st, 10, m.body_html->c_str(), -1, SQLITE_TRANSIENT);
    else sqlite3_bind_null(st, 10);
    sqlite3_bind_blob(st, 11, raw.data(), static_cast<int>(raw.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 12, i % 100 == 7 ? 1 : 0);
    must(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// Points the program's path resolver at `data_home`, where <app id>/email.sqlite lives.
struct Program {
  explicit Program(const fs::path& data_home) {
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    state = std::make_unique<commands::EmailState>();
    // The first call opens the cache; the figures below never include the opening.
    (void)commands::email_list_accounts(paths, *state);
  }
  shell::PathResolver paths{kAppId};
  std::unique_ptr<commands::EmailState> state;
};

std::vector<FetchedMessage> forty_new(std::size_t round) {
  Lcg g{1000 + round};
  std::vector<FetchedMessage> out;
  for (std::size_t i = 0; i < 40; ++i) {
    FetchedMessage f;
    f.folder = "INBOX";
    f.provider_message_id = "INBOX:new-" + std::to_string(round) + "-" + std::to_string(i);
    f.parsed = make_message(g, 200000 + round * 40 + i, "new");
    f.raw = make_raw(g);
    out.push_back(std::move(f));
  }
  return out;
}

// Removes what a round stored, so every round starts from the same cache (not measured).
void forget_round(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  const std::string range = std::string(" WHERE account_id = '") + kAccount +
                            "' AND provider_message_id >= 'INBOX:new-' AND provider_message_id < 'INBOX:new.'";
  sqlite3_exec(db, ("DELETE FROM attachments" + range + "; DELETE FROM messages" + range).c_str(), nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
}

double store_forty(Program& p, std::size_t round) {
  const auto batch = forty_new(round);
  const std::vector<std::pair<std::string, FolderState>> states = {{"INBOX", FolderState{1, 200000, 1, std::nullopt}}};
  // A real run also checks the folder's rows against the server's UIDs; the bench's ids are
  // not the server's form, so the check walks every INBOX row and keeps them all.
  const std::vector<FolderPresence> presences = {FolderPresence{"INBOX", 1, {}}};
  const auto t0 = Clock::now();
  auto r = commands::store_imap_batch(p.paths, *p.state, kAccount, presences, batch, states);
  const double ms = ms_since(t0);
  if (!r) {
    std::cerr << "store: " << r.error() << "\n";
    std::exit(1);
  }
  return ms;
}

// Measured as the command line's side is: `reps` pages in a row, five rounds, the median
// of the rounds' mean times. With `after_change`, the program writes to the cache before
// each page (a change of the account's interval, not timed), so each page counts its total
// again; without, the pages after the first find the total they counted.
double page_ms(Program& p, const std::optional<std::string>& folder, int reps, bool after_change) {
  std::vector<double> per;
  std::int64_t interval = 300;
  for (int round = 0; round < 5; ++round) {
    double total = 0;
    for (int i = 0; i < reps; ++i) {
      if (after_change) {
        interval = interval == 300 ? 301 : 300;
        if (auto set = commands::email_set_interval(p.paths, *p.state, kAccount, interval); !set) {
          std::cerr << "interval: " << set.error() << "\n";
          std::exit(1);
        }
      }
      const auto t0 = Clock::now();
      auto page = commands::email_list_messages(p.paths, *p.state, kAccount, folder, 50, 0);
      total += ms_since(t0);
      if (!page || (*page)["messages"].size() != 50) {
        std::cerr << "page: " << (page ? page->dump().substr(0, 200) : page.error()) << "\n";
        std::exit(1);
      }
    }
    per.push_back(total / reps);
  }
  return median(per);
}

// Wall time of the sqlite3 command line running `script` on `file`, output discarded.
double cli_ms(const fs::path& file, const fs::path& script) { return bench::spawn_ms({"sqlite3", file.string()}, script.string()); }

// The same two statements the page runs (count, then page), with the values written in,
// repeated `reps` times in one command-line session; the session's own start and a
// session running a trivial statement as often are subtracted.
double cli_page_ms(const fs::path& dir, const fs::path& file, const std::optional<std::string>& folder, int reps) {
  const std::string where = std::string("account_id = '") + kAccount + "' AND vanished = 0" +
                            (folder ? " AND folder = '" + *folder + "'" : "");
  std::ofstream(dir / "page.sql") << [&] {
    std::string s;
    for (int i = 0; i < reps; ++i) {
      s += "SELECT COUNT(*) FROM messages WHERE " + where + ";\n";
      s += "SELECT provider_message_id, folder, message_id, sender, sent_at, subject FROM messages WHERE " + where +
           " ORDER BY sent_at DESC, provider_message_id DESC LIMIT 50 OFFSET 0;\n";
    }
    return s;
  }();
  std::ofstream(dir / "idle.sql") << [&] {
    std::string s;
    for (int i = 0; i < reps; ++i) s += "SELECT 1;\nSELECT 2;\n";
    return s;
  }();
  std::vector<double> per;
  for (int round = 0; round < 5; ++round) {
    const double idle = cli_ms(file, dir / "idle.sql");
    const double full = cli_ms(file, dir / "page.sql");
    per.push_back(std::max(0.0, full - idle) / reps);
  }
  return median(per);
}

void row(const std::string& what, double ours, double theirs, const std::string& theirs_name) {
  std::printf("%-62s %9.2f ms   %-22s %9.2f ms   ratio %6.2fx\n", what.c_str(), ours, theirs_name.c_str(), theirs,
              theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const char* base = std::getenv("BENCH_DIR");
  fs::path root = fs::path(base && *base ? base : "/var/tmp") / ("quorvane-cache-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      if (!p.empty()) fs::remove_all(p);
    }
  } cleanup{std::getenv("BENCH_KEEP") ? fs::path() : root};

  auto data_home = [&](const std::string& name) { return root / name / "share"; };
  auto cache_file = [&](const std::string& name) { return data_home(name) / kAppId / "email.sqlite"; };

  std::printf("filling the caches (10,000 and 100,000 messages) ...\n");
  auto t0 = Clock::now();
  fill_cache(cache_file("big"), 100000);
  std::printf("  100,000 messages: %.1f s, %.0f MiB\n", ms_since(t0) / 1000,
              static_cast<double>(fs::file_size(cache_file("big"))) / (1 << 20));
  fill_cache(cache_file("mid"), 10000);
  fill_cache(cache_file("empty"), 0);

  // 40 new into 100,000 and into an empty cache, the two interleaved round by round (each
  // round's first side alternating), so that what else the machine and its disk do falls on
  // both alike.
  std::vector<double> big_times, empty_times;
  {
    Program big(data_home("big"));
    Program empty(data_home("empty"));  // each keeps the cache it opened
    auto into_big = [&](int r) {
      big_times.push_back(store_forty(big, r));
      forget_round(cache_file("big"));
    };
    auto into_empty = [&](int r) {
      empty_times.push_back(store_forty(empty, r));
      forget_round(cache_file("empty"));
    };
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        into_big(r);
        into_empty(r);
      } else {
        into_empty(r);
        into_big(r);
      }
    }
  }
  std::printf("\n");
  row("40 new into 100,000 (store_imap_batch)", median(big_times), median(empty_times), "into an empty cache");

  // A page of 50.
  for (const auto& [name, label] : {std::pair{"mid", "10,000"}, std::pair{"big", "100,000"}}) {
    Program p(data_home(name));
    for (const std::optional<std::string>& folder : {std::optional<std::string>{}, std::optional<std::string>{"Sent"}}) {
      const std::string what = std::string("page of 50 from ") + label + (folder ? " (folder Sent)" : " (all folders)");
      const double cli = cli_page_ms(root, cache_file(name), folder, 50);
      row(what + ", after a write", page_ms(p, folder, 50, true), cli, "same SQL in sqlite3");
      row(what + ", unchanged", page_ms(p, folder, 50, false), cli, "same SQL in sqlite3");
    }
  }

  // An existing file without the indexes: what its first opening costs once.
  {
    sqlite3* db = nullptr;
    sqlite3_open(cache_file("big").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> names;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    for (const auto& n : names) sqlite3_exec(db, ("DROP INDEX " + n).c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (!names.empty()) {
      const auto t1 = Clock::now();
      auto opened = open_email_cache(cache_file("big"));
      std::printf("\nfirst opening of a 100,000-message file made without the indexes: %.0f ms (once)\n", ms_since(t1));
    }
  }
  return 0;
}
