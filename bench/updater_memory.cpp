// The memory of the real program (quorvane-test on its JSON-lines bridge) over many updater
// `check` calls of one large release manifest (the notes of many releases): resident memory
// after the first check and after the last, side by side. Each check answers the manifest,
// and keeps only what a download needs, so the two should be close. Arguments: the number
// of checks (300) and the manifest's size in KiB (900). QUORVANE_BENCH_BINARY names another
// build of the program to measure in place of this tree's.
#include "common/text/base64.hpp"
#include "support/bridge_process.hpp"
#include "support/graph_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/trusted_ca.hpp"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace quorvane;

namespace {
using namespace testsupport;

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  const int checks = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::size_t kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 900;
  trusted_test_ca();
  TempDir root;
  run_checked("minisign -G -W -p " + (root.path() / "k.pub").string() + " -s " + (root.path() / "k.sec").string() +
              " </dev/null");
  utsname u{};
  ::uname(&u);
  Json notes = Json::array();
  std::size_t size = 0;
  for (int i = 0; size < kib * 1024; ++i) {
    std::string line = "Versão 0.7." + std::to_string(i) + ": correções da sincronização e do correio. ";
    line += std::string(200, 'x');
    size += line.size();
    notes.push_back(line);
  }
  const std::string manifest =
      Json{{"version", "0.7.11"},
           {"notes", notes.dump()},
           {"platforms", {{std::string("linux-") + u.machine, {{"url", "https://127.0.0.1:1/quorvane"}, {"signature", "x"}}}}}}
          .dump();
  GraphServer server;
  server.set_handler([&](const RecordedRequest&) { return PeerReply{.body = manifest}; });
  BridgeProcess::Options o;
  o.env = isolated_env(root.path());
  o.env["QUORVANE_TEST_UPDATER_ENDPOINT"] = server.origin() + "/releases/latest.json";
  o.env["QUORVANE_TEST_UPDATER_PUBKEY"] = common::base64_encode(read_text(root.path() / "k.pub"));
  if (const char* b = std::getenv("QUORVANE_BENCH_BINARY")) o.binary = b;
  BridgeProcess p(o);
  if (!p.wait_ready()) std::abort();
  long first = 0;
  for (int i = 0; i < checks; ++i) {
    auto r = p.invoke("plugin:updater|check", Json::object(), std::chrono::seconds(60));
    if (r["ok"] != true) {
      std::fprintf(stderr, "check failed: %s\n", r.dump().c_str());
      return 1;
    }
    if (i == 0) first = rss_kib(p.pid());
  }
  const long last = rss_kib(p.pid());
  std::printf("manifest %zu KiB, %d checks: resident %ld MiB after the first, %ld MiB after the last (%.2fx)\n",
              manifest.size() / 1024, checks, first / 1024, last / 1024, static_cast<double>(last) / first);
  return 0;
}
