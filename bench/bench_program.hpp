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

inline std::unique_ptr<testsupport::BridgeProcess> start_program(const testsupport::TempDir& root) {
  (void)testsupport::trusted_test_ca();  // sets QUORVANE_TEST_EXTRA_CA, which the program inherits
  testsupport::BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root.path());
  o.env["QUORVANE_TEST_CREDENTIALS"] = "memory";
  if (const char* other = std::getenv("QUORVANE_BENCH_BINARY"); other && *other) o.binary = other;
  auto app = std::make_unique<testsupport::BridgeProcess>(std::move(o));
  if (!app->wait_ready()) {
    std::fprintf(stderr, "the program did not start: %s\n", app->stderr_text().c_str());
    std::exit(1);
  }
  return app;
}

}  // namespace bench
