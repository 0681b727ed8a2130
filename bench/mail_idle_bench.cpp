// Mail runs of the real program (quorvane-test on its JSON-lines bridge) against a real
// Dovecot on 127.0.0.1 over TLS, reached through a loopback proxy that counts the bytes the
// server sends:
//   idle     folders of 2,000 and 20,000 messages (and 200,000 with QUORVANE_BENCH_200K=1),
//            of which only the newest 40 fall after the account's sync start date: the first
//            synchronisation (runs until a run adds nothing), then runs with nothing new,
//            their server bytes and wall time; beside them mbsync (isync) keeping the newest
//            40 of the same folder (MaxMessages 40), its first run and its runs with nothing
//            new, through the same proxy.
//   folders  the first run of an account with 5,001 selected (empty) folders, and the
//            longest wait of email_list_accounts, asked again and again while it runs.
//   suggestions  email_put_suggestions of 10,000 and of 100,000 pairs (no server), and the
//            longest wait of email_list_accounts meanwhile.
// Folders are written straight into the server's Maildir.
// Medians of `rounds` runs (default 5).
#include "support/dovecot.hpp"
#include "support/mail_bridge.hpp"
#include "support/mail_proxy.hpp"
#include "support/trusted_ca.hpp"
#include "bench_program.hpp"
#include "spawn_timed.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorvane;

namespace {
using namespace testsupport;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The tests' loopback proxy, counting what the server sends (TLS records included, as a
// network would carry them); take() gives the bytes since its last call.
class CountingProxy {
 public:
  explicit CountingProxy(std::uint16_t upstream) : proxy_(upstream) {}
  std::string host() const { return proxy_.host(); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(host().substr(host().rfind(':') + 1))); }
  std::size_t take() {
    const std::uint64_t now = proxy_.from_server();
    const std::uint64_t since = now - taken_;
    taken_ = now;
    return static_cast<std::size_t>(since);
  }

 private:
  MailProxy proxy_;
  std::uint64_t taken_ = 0;
};

using bench::start_program;

std::string commit(BridgeProcess& app, const Dovecot& dovecot, const std::string& host, const Json& folders,
                   const Json& since) {
  auto view = app.invoke("email_commit_mailbox",
                         Json{{"provider", "imap"}, {"address", dovecot.user()}, {"host", host},
                              {"username", dovecot.user()}, {"password", dovecot.password()},
                              {"folderIds", folders}, {"syncSince", since}},
                         std::chrono::seconds(300));
  if (!view.value("ok", false)) {
    std::fprintf(stderr, "the commit failed: %s\n", view.dump().c_str());
    std::exit(1);
  }
  return view["value"].value("id", "");
}

Json sync(BridgeProcess& app, const std::string& id) {
  auto reply = app.invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(1800));
  if (!reply.value("ok", false)) {
    std::fprintf(stderr, "a run failed: %s\n", reply.dump().c_str());
    std::exit(1);
  }
  return reply;
}

constexpr std::time_t kOld = 1577880000;     // 2020-01-01, before the sync start date
constexpr std::time_t kRecent = 1710061200;  // 2024-03-10, after it
constexpr const char* kSince = "2024-01-01";
constexpr int kRecentCount = 40;

// The mail user of the tests' Dovecot.
void give_to_mail_user(const std::filesystem::path& p) {
  static const uid_t uid = ::getpwnam("nobody") ? ::getpwnam("nobody")->pw_uid : 65534;
  static const gid_t gid = ::getgrnam("nogroup") ? ::getgrnam("nogroup")->gr_gid : 65534;
  if (::chown(p.c_str(), uid, gid) != 0) std::perror(p.c_str());
}

// An empty folder of the server's Maildir, and the folders above it, the mail user's.
std::filesystem::path make_folder(const Dovecot& dovecot, const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path box = dovecot.maildir() / folder;
  for (const char* sub : {"cur", "new", "tmp"}) {
    fs::create_directories(box / sub);
    give_to_mail_user(box / sub);
  }
  for (fs::path p = box; p != dovecot.maildir().parent_path().parent_path(); p = p.parent_path()) give_to_mail_user(p);
  return box;
}

// A folder of n short messages, the newest 40 after the sync start date, written straight
// into the server's Maildir (the arrival date is the file's time; Dovecot indexes the folder
// at its first SELECT): much quicker than APPEND or doveadm import, which sync every message.
void fill_folder(const Dovecot& dovecot, const std::string& folder, int n) {
  namespace fs = std::filesystem;
  const fs::path box = make_folder(dovecot, folder);
  for (int i = 0; i < n; ++i) {
    const fs::path file = box / "cur" / (std::to_string(1700000000 + i) + ".M" + std::to_string(i) + "P1.bench:2,S");
    std::ofstream(file, std::ios::binary)
        << test_message("Processo " + std::to_string(i) + " de " + folder,
                        "Prazo de contestacao do processo " + std::to_string(i) + ".\r\n",
                        "<" + folder + "." + std::to_string(i) + "@example.test>");
    const std::time_t when = i >= n - kRecentCount ? kRecent + i : kOld + i;
    const timeval times[2] = {{when, 0}, {when, 0}};
    ::utimes(file.c_str(), times);
    give_to_mail_user(file);
  }
}

std::string mbsync_config(const TempDir& dir, const Dovecot& dovecot, std::uint16_t port, const std::string& folder) {
  const auto config = dir.path() / "mbsyncrc";
  std::filesystem::create_directories(dir.path() / "mail");
  std::ofstream(config) << "FSync yes\n\n"
                           "IMAPAccount bench\nHost localhost\nPort " + std::to_string(port) + "\n"
                           "User " + dovecot.user() + "\nPass " + dovecot.password() + "\nSSLType IMAPS\n"
                           "CertificateFile " + trusted_test_ca().ca_cert().string() + "\n\n"
                           "IMAPStore far\nAccount bench\n\n"
                           "MaildirStore near\nPath " + (dir.path() / "mail").string() + "/\nInbox " +
                           (dir.path() / "mail" / "INBOX").string() + "\n\n"
                           "Channel bench\nFar :far:\nNear :near:\nPatterns " + folder +
                           "\nCreate Near\nSync Pull\nMaxMessages 40\nExpireUnread yes\nSyncState *\n";
  return config.string();
}

struct Figures {
  double first_kb = 0, first_ms = 0;  // the first synchronisation, all its runs
  int first_runs = 0;
  double idle_bytes = 0, idle_ms = 0;  // medians of the runs with nothing new
};

Figures program_side(Dovecot& dovecot, CountingProxy& proxy, const std::string& folder, int rounds) {
  TempDir root;
  auto app = start_program(root);
  const std::string id = commit(*app, dovecot, proxy.host(), Json::array({folder}), kSince);
  Figures f;
  proxy.take();
  const auto t0 = Clock::now();
  std::int64_t held = -1;
  // The first synchronisation is over when a run adds nothing.
  while (true) {
    sync(*app, id);
    ++f.first_runs;
    const std::int64_t now = count_rows(root, "messages", id);
    if (now == held || f.first_runs > 50) break;
    held = now;
  }
  f.first_ms = ms_since(t0);
  f.first_kb = static_cast<double>(proxy.take()) / 1024.0;
  if (held != kRecentCount)
    std::fprintf(stderr, "note: %s holds %lld messages after the first synchronisation, not %d\n", folder.c_str(),
                 static_cast<long long>(held), kRecentCount);
  std::vector<double> bytes, ms;
  for (int r = 0; r < rounds; ++r) {
    proxy.take();
    const auto t1 = Clock::now();
    sync(*app, id);
    ms.push_back(ms_since(t1));
    bytes.push_back(static_cast<double>(proxy.take()));
  }
  f.idle_bytes = median(bytes);
  f.idle_ms = median(ms);
  return f;
}

Figures mbsync_side(const Dovecot& dovecot, CountingProxy& proxy, const std::string& folder, int rounds) {
  TempDir dir;
  const std::string config = mbsync_config(dir, dovecot, proxy.port(), folder);
  Figures f;
  proxy.take();
  f.first_ms = bench::spawn_ms({"mbsync", "-q", "-c", config, "-a"});
  f.first_runs = 1;
  f.first_kb = static_cast<double>(proxy.take()) / 1024.0;
  std::vector<double> bytes, ms;
  for (int r = 0; r < rounds; ++r) {
    proxy.take();
    ms.push_back(bench::spawn_ms({"mbsync", "-q", "-c", config, "-a"}));
    bytes.push_back(static_cast<double>(proxy.take()));
  }
  f.idle_bytes = median(bytes);
  f.idle_ms = median(ms);
  return f;
}

int idle_bench(int rounds) {
  std::vector<int> sizes = {2000, 20000};
  if (const char* big = std::getenv("QUORVANE_BENCH_200K"); big && *big == '1') sizes.push_back(200000);
  Dovecot::Options options;
  options.password = "bench-pass";
  Dovecot dovecot(options);
  CountingProxy proxy(dovecot.port());
  struct Line {
    int size;
    Figures ours, theirs;
  };
  std::vector<Line> lines;
  for (int n : sizes) {
    const std::string folder = "Bulk" + std::to_string(n);
    const auto t0 = Clock::now();
    fill_folder(dovecot, folder, n);
    std::fprintf(stderr, "%s: %d messages made in %.1f s\n", folder.c_str(), n, ms_since(t0) / 1000);
    // The program first: its first SELECT also has Dovecot index the new folder.
    Line line{n, program_side(dovecot, proxy, folder, rounds), mbsync_side(dovecot, proxy, folder, rounds)};
    lines.push_back(line);
  }
  std::printf("\nmedians of %d runs with nothing new; each folder's newest 40 after the sync start date\n", rounds);
  std::printf("%-9s | %-30s | %-30s | %-23s | %-31s\n", "messages", "program: idle bytes, time", "mbsync: idle bytes, time",
              "ratio bytes, time", "first sync: program vs mbsync");
  for (const auto& l : lines) {
    const auto& o = l.ours;
    const auto& t = l.theirs;
    std::printf("%-9d | %10.0f B %10.1f ms      | %10.0f B %10.1f ms      | %6.2fx %6.2fx          | %4d runs %7.1f KiB %7.0f ms vs %7.1f KiB %7.0f ms\n",
                l.size, o.idle_bytes, o.idle_ms, t.idle_bytes, t.idle_ms, t.idle_bytes > 0 ? o.idle_bytes / t.idle_bytes : 0,
                t.idle_ms > 0 ? o.idle_ms / t.idle_ms : 0, o.first_runs, o.first_kb, o.first_ms, t.first_kb, t.first_ms);
  }
  for (std::size_t i = 1; i < lines.size(); ++i)
    std::printf("growth %d -> %d: program bytes %.2fx, time %.2fx; mbsync bytes %.2fx, time %.2fx\n", lines[0].size,
                lines[i].size, lines[i].ours.idle_bytes / lines[0].ours.idle_bytes, lines[i].ours.idle_ms / lines[0].ours.idle_ms,
                lines[i].theirs.idle_bytes / lines[0].theirs.idle_bytes, lines[i].theirs.idle_ms / lines[0].theirs.idle_ms);
  return 0;
}

// Calls `cmd` in a thread of its own and asks email_list_accounts again and again until it
// answers; prints the call's time and the longest wait of the listing.
void longest_wait_during(BridgeProcess& app, const std::string& what, const std::string& cmd, const Json& body) {
  std::atomic<bool> done{false};
  double call_ms = 0;
  std::thread call([&] {
    const auto t1 = Clock::now();
    auto reply = app.invoke(cmd, body, std::chrono::seconds(1800));
    call_ms = ms_since(t1);
    if (!reply.value("ok", false)) {
      std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), reply.dump().substr(0, 400).c_str());
      std::exit(1);
    }
    done = true;
  });
  std::vector<double> waits;
  while (!done) {
    const auto t2 = Clock::now();
    auto listed = app.invoke("email_list_accounts", Json::object(), std::chrono::seconds(1800));
    if (!listed.value("ok", false)) {
      std::fprintf(stderr, "email_list_accounts failed: %s\n", listed.dump().c_str());
      std::exit(1);
    }
    waits.push_back(ms_since(t2));
  }
  call.join();
  const double longest = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
  std::printf("%-40s %10.1f ms; %5zu email_list_accounts meanwhile, median %7.1f ms, longest %8.1f ms\n",
              what.c_str(), call_ms, waits.size(), median(waits), longest);
}

int folders_bench(int count) {
  Dovecot::Options options;
  options.password = "bench-pass";
  Dovecot dovecot(options);
  Json ids = Json::array();
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Case%05d", i);
    ids.push_back(name);
    make_folder(dovecot, name);
  }

  TempDir root;
  auto app = start_program(root);
  const std::string id = commit(*app, dovecot, dovecot.host(), ids, nullptr);
  std::printf("\n");
  longest_wait_during(*app, "first run, " + std::to_string(count) + " selected folders", "email_sync",
                      {{"accountId", id}});
  return 0;
}

int suggestions_bench() {
  TempDir root;
  auto app = start_program(root);
  for (int n : {10000, 100000}) {
    Json pairs = Json::array();
    for (int i = 0; i < n; ++i)
      pairs.push_back(Json::array({"case-" + std::to_string(i), "same client, case number " + std::to_string(i)}));
    const Json body{{"accountId", "bench"}, {"providerMessageId", "INBOX;UIDVALIDITY=1/;UID=1"}, {"suggestions", pairs}};
    longest_wait_during(*app, "email_put_suggestions, " + std::to_string(n) + " pairs", "email_put_suggestions", body);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The figures show before the server's folders are removed, which takes a while at 200,000.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string which = argc > 1 ? argv[1] : "idle";
  if (which == "idle") return idle_bench(argc > 2 ? std::atoi(argv[2]) : 5);
  if (which == "folders") return folders_bench(argc > 2 ? std::atoi(argv[2]) : 5001);
  if (which == "suggestions") return suggestions_bench();
  std::fprintf(stderr, "usage: bench_mail_idle [idle [rounds] | folders [count] | suggestions]\n");
  return 2;
}
