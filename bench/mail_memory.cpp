// Peak resident memory of the real program while one mail run brings large messages
// from a real Dovecot into its cache, then while it answers email_get_message and
// email_read_attachment of the first of them; and, side by side, mbsync pulling the same
// INBOX from the same Dovecot into an empty Maildir (its peak and its time). Prints the
// figures; asserts nothing.
//
//   bench_mail_memory [messages] [attachment MiB]      (defaults: 5 and 20)
//
// QUORVANE_BENCH_BINARY=<path> measures another build of the program in place of this
// tree's (an older one, for a before-and-after figure).
#include "common/text/base64.hpp"
#include "support/dovecot.hpp"
#include "support/mail_bridge.hpp"
#include "support/trusted_ca.hpp"
#include "bench_program.hpp"
#include "spawn_timed.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>

using namespace quorvane;

namespace {
using namespace testsupport;

// Starts a new peak: VmHWM falls back to the resident set (Linux 4.0 and later).
void reset_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A message with one attachment of `size` pseudo-random bytes, base64 in 76-column lines.
std::string large_message(int n, std::size_t size) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(n) + 1);
  std::string payload(size, '\0');
  for (auto& c : payload) c = static_cast<char>(rng());
  std::string b64 = common::base64_encode(payload);
  std::string body;
  body.reserve(b64.size() + b64.size() / 38 + 16);
  for (std::size_t i = 0; i < b64.size(); i += 76) body.append(b64, i, 76).append("\r\n");
  return "From: sender@example.test\r\nTo: lawyer@example.test\r\nSubject: large " + std::to_string(n) +
         "\r\nMessage-ID: <large-" + std::to_string(n) +
         "@example.test>\r\nDate: Mon, 11 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
         "See the file.\r\n--b\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         body + "--b--\r\n";
}
// mbsync pulling INBOX into an empty Maildir under `dir`, with fsync as the program's
// SQLite writes; ends the bench when it fails or brings fewer messages than asked.
bench::SpawnFigures run_mbsync(const Dovecot& d, const std::filesystem::path& dir, int messages) {
  const auto config = dir / "mbsyncrc";
  const auto mail = dir / "mail";
  std::filesystem::create_directories(mail);
  std::ofstream(config) << "FSync yes\n\n"
                           "IMAPAccount bench\nHost localhost\nPort " + std::to_string(d.port()) + "\n"
                           "User " + d.user() + "\nPass " + d.password() + "\nSSLType IMAPS\n"
                           "CertificateFile " + trusted_test_ca().ca_cert().string() + "\n\n"
                           "IMAPStore far\nAccount bench\n\n"
                           "MaildirStore near\nPath " + mail.string() + "/\nInbox " + (mail / "INBOX").string() + "\n\n"
                           "Channel bench\nFar :far:\nNear :near:\nPatterns INBOX\nCreate Near\nSync Pull\n"
                           "SyncState *\n";
  auto figures = bench::spawn_measured({"mbsync", "-q", "-c", config.string(), "-a"});
  int got = 0;
  for (const char* sub : {"new", "cur"})
    if (std::filesystem::is_directory(mail / "INBOX" / sub))
      for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(mail / "INBOX" / sub)) ++got;
  if (got != messages) {
    std::fprintf(stderr, "mbsync brought %d of %d messages\n", got, messages);
    std::exit(1);
  }
  return figures;
}
}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  Dovecot::Options options;
  options.password = "bench-pass";  // mbsync's configuration takes it as one plain word
  Dovecot d(options);
  std::size_t raw_total = 0;
  for (int i = 0; i < messages; ++i) {
    std::string raw = large_message(i, mib << 20);
    raw_total += raw.size();
    d.append("INBOX", raw, 1710151200 + i);
  }
  TempDir root;
  auto app = bench::start_program(root);
  const Json commit = {{"provider", "imap"}, {"address", d.user()}, {"host", d.host()}, {"username", d.user()},
                       {"password", d.password()}, {"folderIds", {"INBOX"}}};
  const std::string id = ok_value(app->invoke("email_commit_mailbox", commit)).value("id", "");
  const long before = status_kb(app->pid(), "VmHWM");
  const auto start = std::chrono::steady_clock::now();
  const Json reply = app->invoke("email_sync", {{"accountId", id}}, std::chrono::minutes(10));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = status_kb(app->pid(), "VmHWM");
  const long stored = count_rows(root, "attachments", id);
  std::printf("messages: %d, attachment: %zu MiB each, raw total: %.1f MiB\n", messages, mib, raw_total / 1048576.0);
  std::printf("sync answer: %s, attachments stored: %ld, time: %.1f s\n", reply.dump().c_str(), stored, secs);
  std::printf("peak RSS before the run: %.1f MiB, after: %.1f MiB, growth: %.1f MiB (%.2f x raw total)\n",
              before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, (peak - before) * 1024.0 / raw_total);
  if (!reply.value("ok", false)) return 1;

  // The same INBOX through mbsync, beside the run: a whole process's peak against the
  // program's whole peak (its start and the mailbox's commit included).
  TempDir maildir;
  const auto mb = run_mbsync(d, maildir.path(), messages);
  std::printf("mbsync (same INBOX, empty Maildir): time: %.1f s, peak RSS: %.1f MiB (%.2f x raw total)\n",
              mb.ms / 1000.0, mb.peak_rss_kb / 1024.0, mb.peak_rss_kb * 1024.0 / raw_total);
  std::printf("program against mbsync: peak %.1f MiB against %.1f MiB (%.2f x), time %.1f s against %.1f s (%.2f x)\n",
              peak / 1024.0, mb.peak_rss_kb / 1024.0, static_cast<double>(peak) / mb.peak_rss_kb, secs,
              mb.ms / 1000.0, secs * 1000.0 / mb.ms);

  // Each reading command alone: its peak from the resident set before it.
  const Json page = ok_value(app->invoke("email_list_messages", {{"accountId", id}, {"limit", 1}}));
  const std::string message = page.at("messages").at(0).value("providerMessageId", "");
  const std::pair<std::string, Json> reads[] = {
      {"email_get_message", {{"accountId", id}, {"providerMessageId", message}}},
      {"email_read_attachment", {{"accountId", id}, {"providerMessageId", message}, {"ordinal", 0}}}};
  const double one_raw = static_cast<double>(raw_total) / messages;
  for (const auto& [command, args] : reads) {
    reset_peak(app->pid());
    const long rss = status_kb(app->pid(), "VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    const Json r = app->invoke(command, args, std::chrono::minutes(10));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long top = status_kb(app->pid(), "VmHWM");
    const std::size_t text = r.contains("value") ? r.at("value").dump().size() : 0;
    std::printf("%s: ok %d, reply value %.1f MiB of JSON, time: %.1f s, resident before: %.1f MiB, peak: %.1f MiB, "
                "growth: %.1f MiB (%.2f x the message)\n",
                command.c_str(), r.value("ok", false) ? 1 : 0, text / 1048576.0, s, rss / 1024.0, top / 1024.0,
                (top - rss) / 1024.0, (top - rss) * 1024.0 / one_raw);
  }
  return 0;
}
