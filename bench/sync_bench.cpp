// A mail synchronisation of the real program against mbsync (isync), side by side from
// one real Dovecot on 127.0.0.1 over TLS, both writing with fsync (SQLite's defaults in
// the program, FSync yes in mbsync):
//  - the first run of a new mailbox whose INBOX holds 40 messages (the program's run takes
//    the newest 40), against mbsync pulling the same INBOX into an empty Maildir;
//  - a run with nothing new, in the running program, against a run of mbsync;
//  - the program's start-up to ready, and its resident memory once idle after the runs.
// Rounds alternate between the two, each from scratch (a new program and cache, a new
// Maildir); medians are printed. QUORVANE_BENCH_BINARY names another build of the program
// to measure in place of this tree's (for a before-and-after figure).
#include "support/dovecot.hpp"
#include "support/mail_bridge.hpp"
#include "support/trusted_ca.hpp"
#include "bench_program.hpp"
#include "spawn_timed.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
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

std::string text(int n) {
  std::string b;
  while (b.size() < 12000) b += "Linha " + std::to_string(n) + " do processo, prazo de contestacao e audiencia.\r\n";
  return b;
}

// About 12 KiB of text; every fourth message also carries a document of about 48 KiB.
std::string message(int n) {
  if (n % 4 != 0) return test_message("Processo " + std::to_string(n), text(n));
  std::string pdf;
  while (pdf.size() < 48000) pdf += "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFIvRmlsdGVyIC9GbGF0ZURlY29kZT4+\r\n";
  return "From: Tribunal <citius@example.test>\r\nTo: lawyer@example.test\r\nSubject: Notificacao " +
         std::to_string(n) + "\r\nMessage-ID: <n" + std::to_string(n) +
         "@example.test>\r\nDate: Tue, 03 Dec 2024 14:05:09 -0300\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         text(n) + "\r\n--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=peca.pdf\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + pdf + "--b--\r\n";
}

using bench::start_program;

double vm_rss_mib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// One mbsync run over `config`; its wall time, process start included.
double mbsync_ms(const std::filesystem::path& config) { return bench::spawn_ms({"mbsync", "-q", "-c", config.string(), "-a"}); }

void row(const char* what, double ours, double theirs, const char* theirs_name) {
  std::printf("%-44s %9.1f ms   %-24s %9.1f ms   ratio %5.2fx\n", what, ours, theirs_name, theirs,
              theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  Dovecot::Options options;
  options.password = "bench-pass";
  Dovecot dovecot(options);
  for (int i = 0; i < 40; ++i)
    dovecot.append("INBOX", message(i), 1710061200 + i * 60);

  std::vector<double> startup, first, idle, rss, mb_first, mb_idle;
  for (int r = 0; r < rounds; ++r) {
    {
      TempDir root;
      const auto t0 = Clock::now();
      auto app = start_program(root);
      startup.push_back(ms_since(t0));
      auto view = ok_value(app->invoke("email_commit_mailbox",
                                       Json{{"provider", "imap"}, {"address", dovecot.user()}, {"host", dovecot.host()},
                                            {"username", dovecot.user()}, {"password", dovecot.password()},
                                            {"folderIds", Json::array({"INBOX"})}}));
      const std::string id = view.value("id", "");
      auto t1 = Clock::now();
      auto reply = app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(120));
      first.push_back(ms_since(t1));
      if (!reply.value("ok", false) || count_rows(root, "messages", id) != 40) {
        std::fprintf(stderr, "the first run failed: %s\n", reply.dump().c_str());
        return 1;
      }
      for (int i = 0; i < 3; ++i) {
        t1 = Clock::now();
        (void)ok_value(app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(60)));
        idle.push_back(ms_since(t1));
      }
      rss.push_back(vm_rss_mib(app->pid()));
    }
    {
      TempDir dir;
      const auto config = dir.path() / "mbsyncrc";
      std::filesystem::create_directories(dir.path() / "mail");
      std::ofstream(config) << "FSync yes\n\n"
                               "IMAPAccount bench\nHost localhost\nPort " + std::to_string(dovecot.port()) + "\n"
                               "User " + dovecot.user() + "\nPass " + dovecot.password() + "\nSSLType IMAPS\n"
                               "CertificateFile " + trusted_test_ca().ca_cert().string() + "\n\n"
                               "IMAPStore far\nAccount bench\n\n"
                               "MaildirStore near\nPath " + (dir.path() / "mail").string() + "/\nInbox " +
                               (dir.path() / "mail" / "INBOX").string() + "\n\n"
                               "Channel bench\nFar :far:\nNear :near:\nPatterns INBOX\nCreate Near\nSync Pull\n"
                               "SyncState *\n";
      mb_first.push_back(mbsync_ms(config));
      for (int i = 0; i < 3; ++i) mb_idle.push_back(mbsync_ms(config));
    }
  }

  std::printf("\n%d rounds, medians; INBOX: 40 messages of about 12 KiB, 10 of them with a 48 KiB document\n", rounds);
  row("first run, 40 new (email_sync)", median(first), median(mb_first), "mbsync, empty Maildir");
  row("run with nothing new, running program", median(idle), median(mb_idle), "mbsync run");
  std::printf("%-44s %9.1f ms\n", "start-up to ready (quorvane-test, bridge)", median(startup));
  std::printf("%-44s %9.1f MiB\n", "resident memory, idle after the runs", median(rss));
  return 0;
}
