// The key-value store of the real program (quorvane-test on its JSON-lines bridge) as its
// number of keys grows, side by side in one run: `load` of a file of N keys laid over N
// defaults, then `reset` and `clear`, for N and 8 N keys. The cost should grow with the keys
// (about 8 times), not with their square (about 64 times). QUORVANE_BENCH_BINARY names
// another build of the program to measure in place of this tree's.
#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quorvane;

namespace {
using namespace testsupport;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Figures {
  double load = 0, reset = 0, clear = 0;
};

Figures run(std::size_t keys) {
  TempDir root;
  Json file = Json::object(), defaults = Json::object();
  for (std::size_t i = 0; i < keys; ++i) {
    file["k" + std::to_string(i)] = i;
    defaults["d" + std::to_string(i)] = i;
  }
  write_text(root.path() / "home/.local/share/tech.tessary.quorvane/s.json", file.dump());
  BridgeProcess::Options o;
  o.env = isolated_env(root.path());
  if (const char* b = std::getenv("QUORVANE_BENCH_BINARY")) o.binary = b;
  BridgeProcess p(o);
  if (!p.wait_ready()) std::abort();
  const auto limit = std::chrono::minutes(10);
  Figures f;
  auto t0 = Clock::now();
  Json rid = p.invoke("plugin:store|load", {{"path", "s.json"}, {"options", {{"defaults", defaults}, {"autoSave", false}}}},
                      limit)["value"];
  f.load = ms_since(t0);
  t0 = Clock::now();
  p.invoke("plugin:store|reset", {{"rid", rid}}, limit);
  f.reset = ms_since(t0);
  t0 = Clock::now();
  p.invoke("plugin:store|clear", {{"rid", rid}}, limit);
  f.clear = ms_since(t0);
  return f;
}
}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const Figures small = run(n), large = run(8 * n);
  std::printf("%-8s %12s %12s %8s\n", "", (std::to_string(n) + " keys").c_str(), (std::to_string(8 * n) + " keys").c_str(),
              "ratio");
  auto row = [](const char* what, double a, double b) { std::printf("%-8s %9.1f ms %9.1f ms %7.1fx\n", what, a, b, b / a); };
  row("load", small.load, large.load);
  row("reset", small.reset, large.reset);
  row("clear", small.clear, large.clear);
}
