/*
 * Gives a whole test process one CA, publishes its certificate path in the environment, and caches
 * the server certificates it signs.
 */
#include "support/trusted_ca.hpp"

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

using namespace quorvane;

namespace quorvane::testsupport {
namespace {
std::mutex mu;
}

const TestCa& trusted_test_ca() {
  static TempDir* dir = new TempDir();  // kept for the whole process
  static TestCa* ca = [] {
    auto* c = new TestCa(dir->path() / "ca");
    ::setenv("QUORVANE_TEST_EXTRA_CA", c->ca_cert().c_str(), 1);
    return c;
  }();
  return *ca;
}

ServerCert trusted_server_cert(const std::string& name) {
  const TestCa& ca = trusted_test_ca();
  // Held while issuing too, so two threads asking for one name cannot write the same files at
  // once.
  std::lock_guard l(mu);
  static std::map<std::string, ServerCert> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  ServerCert cert = ca.issue(name, {"localhost"}, {"127.0.0.1"});
  made.emplace(name, cert);
  return cert;
}
}  // namespace quorvane::testsupport
