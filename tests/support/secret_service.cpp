/*
 * Starts a Python helper that serves a private bus and steers it through the gdbus command. The
 * constructor learns the process id and the bus address from the helper's output; later requests
 * go through call(), which needs that address, and the destructor ends the process by its id.
 * Arguments travel as GVariant text, and counts are parsed out of the printed reply.
 */
#include "support/secret_service.hpp"

#include "support/command.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <sstream>

using namespace quorvane;

namespace quorvane::testsupport {

FakeSecretService::FakeSecretService() {
  // The system interpreter: the D-Bus bindings are its packages.
  auto r = run_command(
      {"/usr/bin/python3", QUORVANE_SOURCE_DIR "/tests/support/secret_service_fake.py", dir_.path().string()});
  std::istringstream in(r.out);
  in >> pid_ >> address_;
  // Output that does not begin with a number leaves pid_ at 0 or -1, so this check catches it as
  // well.
  if (!r.ok() || pid_ <= 0 || address_.empty()) {
    ADD_FAILURE() << "the fake Secret Service did not start: " << r.err;
    pid_ = -1;
  }
}

FakeSecretService::~FakeSecretService() {
  // kill() with an id of 0 or below would signal a whole group of processes instead of one.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Not our child (it went to the background): wait until it has gone.
  (void)eventually([&] { return ::kill(pid_, 0) != 0; });
}

// A failed call is recorded as a test failure but does not throw: the caller still gets whatever
// was printed.
std::string FakeSecretService::call(const std::string& method, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"gdbus", "call", "--address", address_, "--dest", "org.freedesktop.secrets",
                                   "--object-path", "/org/freedesktop/secrets", "--method",
                                   "tech.tessary.quorvane.TestKeyring." + method};
  for (const auto& a : args) argv.push_back(a);
  auto r = run_command(argv);
  EXPECT_TRUE(r.ok()) << method << ": " << r.err;
  return r.out;
}

void FakeSecretService::set_locked(bool locked) { call("SetLocked", {locked ? "true" : "false"}); }
// The answer is put between the quotes unescaped, so it must contain no quote or backslash.
void FakeSecretService::set_prompt_answer(const std::string& answer) { call("SetPromptAnswer", {"'" + answer + "'"}); }
void FakeSecretService::lock_after_reads(int reads) { call("LockAfterReads", {std::to_string(reads)}); }

std::pair<int, int> FakeSecretService::counts() {
  const std::string out = call("Counts");  // "(2, 3)"
  // The -1 stays if the reply does not parse, which keeps a failed call apart from a count of
  // zero.
  int prompts = -1, reads = -1;
  std::sscanf(out.c_str(), " (%d, %d)", &prompts, &reads);
  return {prompts, reads};
}

void FakeSecretService::put_entry(const std::string& service, const std::string& user, const std::string& secret) {
  // Arguments in GVariant text.
  auto quote = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      // Keeps the text from ending its own quotes: it's becomes 'it\'s'.
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  };
  call("PutItem", {"{'xdg:schema': 'tech.tessary.quorvane.Credential', 'service': " + quote(service) +
                       ", 'username': " + quote(user) + "}",
                   quote(secret)});
}

int FakeSecretService::item_count() {
  const std::string out = call("ItemCount");  // "(1,)"
  int n = -1;
  std::sscanf(out.c_str(), " (%d", &n);
  return n;
}

}  // namespace quorvane::testsupport
