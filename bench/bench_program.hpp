// The program a bench measures: the test build of this tree, or the one
// QUORVANE_BENCH_BINARY names (an older build, for a before-and-after figure).
#pragma once

#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace bench {

inline std::unique_ptr<quorvane::testsupport::BridgeProcess> start_program(const quorvane::testsupport::TempDir& root) {
  (void)quorvane::testsupport::trusted_test_ca();  // sets QUORVANE_TEST_EXTRA_CA, which the program inherits
  quorvane::testsupport::BridgeProcess::Options o;
  o.env = quorvane::testsupport::isolated_env(root.path());
  o.env["QUORVANE_TEST_CREDENTIALS"] = "memory";
  if (const char* other = std::getenv("QUORVANE_BENCH_BINARY"); other && *other) o.binary = other;
  auto app = std::make_unique<quorvane::testsupport::BridgeProcess>(std::move(o));
  if (!app->wait_ready()) {
    std::fprintf(stderr, "the program did not start: %s\n", app->stderr_text().c_str());
    std::exit(1);
  }
  return app;
}

}  // namespace bench
