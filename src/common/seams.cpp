/*
 * Implements the hooks through which tests steer the program: environment overrides, injected
 * failures and a step log that can end in a kill. Without QUORVANE_TEST_SEAMS, overrides read as
 * unset, injected failures never occur and durable_step does nothing.
 */
#include "common/seams.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace quorvane::common {
std::optional<std::string> test_seam(std::string_view name) {
#if defined(QUORVANE_TEST_SEAMS)
  std::string var = "QUORVANE_TEST_" + std::string(name);
  if (const char* v = std::getenv(var.c_str())) return std::string(v);
  return std::nullopt;
#else
  (void)name;
  return std::nullopt;
#endif
}

bool test_seams_compiled_in() {
#if defined(QUORVANE_TEST_SEAMS)
  return true;
#else
  return false;
#endif
}

#if defined(QUORVANE_TEST_SEAMS)
namespace {
struct Injected {
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, int, std::less<>> left;  // under mu
};
Injected& injected() {
  static Injected i;
  return i;
}
}  // namespace
#endif

bool injected_failure(std::string_view call) {
#if defined(QUORVANE_TEST_SEAMS)
  auto& i = injected();
  std::lock_guard l(i.mu);
  auto it = i.left.find(call);
  if (it == i.left.end() || it->second == 0) return false;
  // A count of 2 fails two calls and then rests at 0; a negative count is never lowered, so it
  // keeps failing.
  if (it->second > 0) --it->second;
  return true;
#else
  (void)call;
  return false;
#endif
}

void inject_failures(std::string_view call, int times) {
#if defined(QUORVANE_TEST_SEAMS)
  auto& i = injected();
  std::lock_guard l(i.mu);
  i.left.insert_or_assign(std::string(call), times);
#else
  (void)call;
  (void)times;
#endif
}

std::optional<std::chrono::milliseconds> test_seam_ms(std::string_view name) {
  auto text = test_seam(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(text->c_str(), &end, 10);
  // The whole text must be a number: "250" passes, while "250x", "0" and "-5" do not. The end ==
  // start test catches empty text, where *end is also '\0'.
  if (!end || *end != '\0' || end == text->c_str() || v <= 0) return std::nullopt;
  return std::chrono::milliseconds(v);
}

std::size_t append_test_step(const std::filesystem::path& file, std::string_view name) {
  // (No common::UniqueFd here: the seams library links after the core, which uses it.)
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } fd{::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC)};
  // The open does not create the file, so a missing one means that steps are not noted.
  if (fd.fd < 0) return 0;
  while (::flock(fd.fd, LOCK_EX) != 0)
    if (errno != EINTR) return 0;
  const std::string line = std::string(name) + "\n";
  if (::write(fd.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 0;
  std::size_t lines = 0;
  char buf[4096];
  // pread counts from the start whatever the descriptor's offset, and the lock keeps other
  // cooperating processes from adding lines meanwhile.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd.fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
    at += n;
  }
  return lines;  // the lock goes with the descriptor
}

void durable_step(std::string_view name) {
#if defined(QUORVANE_TEST_SEAMS)
  static const std::optional<std::string> file = test_seam("STEPS");
  if (!file || file->empty()) return;
  static const std::size_t kill_at = [] {
    auto at = test_seam("KILL_AT_STEP");
    return at ? static_cast<std::size_t>(std::strtoull(at->c_str(), nullptr, 10)) : 0;
  }();
  static std::mutex mu;  // one step at a time, so each kill lands right after its own step
  std::lock_guard l(mu);
  // With two lines in the file and a kill step of 3, the next step brings the count to 3 and kills
  // the process. An unset kill step is 0, which must not match the 0 returned on failure.
  if (append_test_step(*file, name) == kill_at && kill_at > 0) ::kill(::getpid(), SIGKILL);
#else
  (void)name;
#endif
}
}  // namespace quorvane::common
