// Peak resident memory of the real program while one mail run brings large messages
// from a real Dovecot into its cache, then while it answers email_get_message and
// email_read_attachment of the first of them; and, side by side, mbsync pulling the same
// INBOX from the same Dovecot into an empty Maildir (its peak and its time). Prints the
// figures; asserts nothing.
//
//   bench_mail_memory [messages] [attachment MiB]      (defaults: 5 and 20)
//   bench_mail_memory bodies [MiB...]                  (default: 99 60)
//
// The second form measures one message whose whole size is its body, a text/plain one and
// a text/html one of each size, over both transports: through Dovecot (beside mbsync on
// the same INBOX) and through the Microsoft 365 fake; for each, the run's peak and that of
// email_get_message, above the resident set before it, as a multiple of the message.
//
// QUORVANE_BENCH_BINARY=<path> measures another build of the program in place of this
// tree's (an older one, for a before-and-after figure).
#include "common/text/base64.hpp"
#include "support/dovecot.hpp"
#include "support/fake_graph.hpp"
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
#include <string_view>
#include <utility>
#include <vector>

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
// A message of about `size` bytes that is all body: lines of accented text, or an HTML
// table of as many rows as it takes (the shape of a long report or a newsletter).
std::string body_message(bool html, std::size_t size) {
  std::string m = std::string("From: court@example.test\r\nTo: lawyer@example.test\r\nSubject: ") +
                  (html ? "html" : "text") + " body\r\nMessage-ID: <body-" + (html ? "html" : "text") +
                  "@example.test>\r\nDate: Mon, 11 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/" + (html ? "html" : "plain") + "; charset=utf-8\r\n"
                  "Content-Transfer-Encoding: 8bit\r\n\r\n";
  const std::string line = html ? "<tr><td class=\"c\"><p>Notifica\xC3\xA7\xC3\xA3o do <b>tribunal</b></p></td>"
                                  "<td><a href=\"https://example.test/p?id=1\">processo</a></td></tr>\r\n"
                                : "Notifica\xC3\xA7\xC3\xA3o do tribunal: prazo de dez dias para a contesta\xC3\xA7\xC3\xA3o.\r\n";
  m.reserve(size + 256);
  if (html) m += "<html><body><table>\r\n";
  while (m.size() + line.size() + 32 < size) m += line;
  if (html) m += "</table></body></html>\r\n";
  return m;
}

struct Growth {
  bool ok = false;
  long before_kb = 0, peak_kb = 0;
  double seconds = 0;
  std::size_t reply = 0;  // bytes of the reply's value as JSON
};

// One call of the program, its peak from the resident set before it.
Growth measure(BridgeProcess& app, const std::string& command, const Json& args) {
  reset_peak(app.pid());
  Growth g;
  g.before_kb = status_kb(app.pid(), "VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  const Json r = app.invoke(command, args, std::chrono::minutes(10));
  g.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g.peak_kb = status_kb(app.pid(), "VmHWM");
  g.ok = r.value("ok", false);
  if (!g.ok) std::fprintf(stderr, "%s failed: %s\n", command.c_str(), r.dump().substr(0, 300).c_str());
  g.reply = r.contains("value") ? r.at("value").dump().size() : 0;
  return g;
}

void print_growth(const char* what, const Growth& g, std::size_t raw) {
  std::printf("  %-18s ok %d, growth %7.1f MiB (%5.2f x the message), whole peak %7.1f MiB, %5.1f s", what, g.ok ? 1 : 0,
              (g.peak_kb - g.before_kb) / 1024.0, (g.peak_kb - g.before_kb) * 1024.0 / static_cast<double>(raw),
              g.peak_kb / 1024.0, g.seconds);
  if (g.reply) std::printf(", reply %.1f MiB of JSON", g.reply / 1048576.0);
  std::printf("\n");
}

// The run that brings the one message, then email_get_message of it.
void measure_message(BridgeProcess& app, const std::string& account, std::size_t raw) {
  const Growth run = measure(app, "email_sync", {{"accountId", account}});
  print_growth("email_sync", run, raw);
  const Json page = ok_value(app.invoke("email_list_messages", {{"accountId", account}, {"limit", 1}}));
  if (!page.is_object() || page.value("messages", Json::array()).empty()) return;
  const std::string message = page.at("messages").at(0).value("providerMessageId", "");
  print_growth("email_get_message", measure(app, "email_get_message", {{"accountId", account}, {"providerMessageId", message}}),
               raw);
}

void imap_body(bool html, std::size_t mib) {
  Dovecot::Options options;
  options.password = "bench-pass";
  Dovecot d(options);
  const std::string raw = body_message(html, mib << 20);
  d.append("INBOX", raw, 1710151200);
  std::printf("IMAP, one text/%s message of %.1f MiB\n", html ? "html" : "plain", raw.size() / 1048576.0);
  {
    TempDir root;
    auto app = bench::start_program(root);
    const Json commit = {{"provider", "imap"}, {"address", d.user()}, {"host", d.host()}, {"username", d.user()},
                         {"password", d.password()}, {"folderIds", {"INBOX"}}};
    const std::string id = ok_value(app->invoke("email_commit_mailbox", commit)).value("id", "");
    measure_message(*app, id, raw.size());
  }
  TempDir maildir;
  const auto mb = run_mbsync(d, maildir.path(), 1);
  std::printf("  %-18s whole peak %7.1f MiB (%5.2f x the message), %5.1f s\n", "mbsync, same INBOX",
              mb.peak_rss_kb / 1024.0, mb.peak_rss_kb * 1024.0 / static_cast<double>(raw.size()), mb.ms / 1000.0);
}

void graph_body(bool html, std::size_t mib) {
  FakeGraph graph;
  graph.add_folder("inbox", "Inbox", "", "inbox");
  const std::string raw = body_message(html, mib << 20);
  graph.add_message("inbox", "2024-03-11T10:00:00Z", "body", raw);
  std::printf("Microsoft 365, one text/%s message of %.1f MiB\n", html ? "html" : "plain", raw.size() / 1048576.0);
  TempDir root;
  (void)trusted_test_ca();
  BridgeProcess::Options o;
  o.env = isolated_env(root.path());
  o.env["QUORVANE_TEST_CREDENTIALS"] = "memory";
  const char* path = std::getenv("PATH");
  o.env["PATH"] = fake_browser(root, "code-1").string() + ":" + (path ? path : "/usr/bin:/bin");
  if (const char* other = std::getenv("QUORVANE_BENCH_BINARY"); other && *other) o.binary = other;
  BridgeProcess app(std::move(o));
  if (!app.wait_ready()) {
    std::fprintf(stderr, "the program did not start: %s\n", app.stderr_text().c_str());
    std::exit(1);
  }
  auto begun = ok_value(app.invoke("email_begin_graph", Json::object(), std::chrono::seconds(60)));
  const Json commit = {{"provider", "graph"}, {"pendingId", begun.value("pendingId", "")}, {"address", ""},
                       {"host", ""}, {"username", ""}, {"password", ""}, {"folderIds", {"inbox"}}};
  const std::string id = ok_value(app.invoke("email_commit_mailbox", commit)).value("id", "");
  measure_message(app, id, raw.size());
}

int bodies(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {99, 60};
  for (std::size_t mib : sizes) {
    for (bool html : {false, true}) {
      imap_body(html, mib);
      graph_body(html, mib);
    }
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "bodies") return bodies(argc, argv);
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
