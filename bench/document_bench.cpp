// One large court document (100 MB by default) from the portal of our own on 127.0.0.1 over
// HTTPS: the program's download (download_act_document: the request through the signed-in
// portal client, the checks of its start and end, the body streamed into a temporary file,
// flushed and named) against curl fetching the same URL into a file in the same folder, side
// by side in one run, rounds alternating which goes first. Each side runs in a process of
// its own: this program again ("fetch" mode: a client, the sign-in, then the download) and
// curl. Printed: the download's time (curl's own transfer time, without its start), each
// process's peak resident set, and the growth of the program's during the download itself.
// The program flushes each document to the disk before naming it; curl's time is also shown
// with its file flushed after it ended.
//
//   bench_document [MiB] [rounds]
#include "citius/client.hpp"
#include "citius/credentials.hpp"
#include "citius/pages/historico.hpp"
#include "citius/login.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_portal_cases.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quorvane;

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace quorvane::citius;
using Clock = std::chrono::steady_clock;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}

// The program's side, in a process of its own: argv = fetch, user, password, folder.
int fetch(char** argv) {
  auto client = new_citius_client();
  if (!client) return std::fprintf(stderr, "client: %s\n", client.error().message.c_str()), 1;
  if (auto in = login(*client, CitiusCredentials{argv[2], argv[3]}); !in)
    return std::fprintf(stderr, "login: %s\n", in.error().message.c_str()), 1;
  // The peak so far is set back to what is resident now, so the growth is the download's.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = status_kib("VmRSS:");
  const DocumentTarget target{argv[4], {}};
  const auto t0 = Clock::now();
  auto path = download_act_document(*client, "BIG", "44712391", target, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!path) return std::fprintf(stderr, "download: %s\n", path.error().message.c_str()), 1;
  std::printf("%.1f %ld\n", ms, status_kib("VmHWM:") - before);
  return 0;
}

struct Run {
  std::string out;
  long max_rss_kib = 0;
};

// Runs argv with its output captured; its peak resident set from the kernel's accounting.
Run run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Run r;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  r.max_rss_kib = usage.ru_maxrss;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "fetch") return fetch(argv);
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t size = mib << 20;

  testsupport::FakePortalCases cases;
  testsupport::PortalModel model;
  testsupport::FakePopup popup;
  popup.attachments = {testsupport::FakeAttachment{
      "A", "Anexo", {testsupport::FakeDocument{"BIG", "", "", 200, "application/pdf", size}}, 0}};
  model.popups["W"] = popup;
  cases.set_model(model);
  testsupport::FakePortal portal(cases.options());
  portal.export_env();
  const auto b = portal.behaviour();
  const std::string url = portal.base_url() + "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=BIG";
  const std::string cookie = testsupport::FakePortal::auth_cookie_name() + "=" + portal.open_session();
  testsupport::TempDir dir;
  const std::string self = fs::canonical("/proc/self/exe").string();

  std::vector<double> ours_ms, curl_ms, curl_flushed_ms, ours_peak, ours_growth, curl_peak;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool ours = (side + r) % 2 == 0;
      for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
      if (ours) {
        Run run_ = run({self, "fetch", b.username, b.password, dir.path().string()});
        double ms = 0;
        long growth = 0;
        std::sscanf(run_.out.c_str(), "%lf %ld", &ms, &growth);
        ours_ms.push_back(ms);
        ours_growth.push_back(static_cast<double>(growth) / 1024);
        ours_peak.push_back(static_cast<double>(run_.max_rss_kib) / 1024);
      } else {
        Run run_ = run({"curl", "-sS", "--cacert", portal.ca_cert().string(), "-b", cookie, "-o",
                        (dir.path() / "curl.pdf").string(), "-w", "%{time_total} %{size_download}", url});
        double seconds = 0;
        unsigned long long got = 0;
        std::sscanf(run_.out.c_str(), "%lf %llu", &seconds, &got);
        if (got != size) {
          std::fprintf(stderr, "curl got %llu of %llu bytes\n", got, static_cast<unsigned long long>(size));
          return 1;
        }
        curl_ms.push_back(seconds * 1000);
        curl_peak.push_back(static_cast<double>(run_.max_rss_kib) / 1024);
        // The program flushes each document before naming it; curl does not.
        const auto t0 = Clock::now();
        const int fd = ::open((dir.path() / "curl.pdf").c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
        curl_flushed_ms.push_back(curl_ms.back() + std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
  }
  std::printf("document of %llu MiB, %d rounds, medians\n", static_cast<unsigned long long>(mib), rounds);
  std::printf("  download time: program %.0f ms, curl %.0f ms (%.2fx); curl with its file flushed after %.0f ms (%.2fx)\n",
              median(ours_ms), median(curl_ms), median(ours_ms) / median(curl_ms), median(curl_flushed_ms),
              median(ours_ms) / median(curl_flushed_ms));
  std::printf("  peak resident set: program %.1f MiB (%.1f MiB grown during the download), curl %.1f MiB\n",
              median(ours_peak), median(ours_growth), median(curl_peak));
  return 0;
}
