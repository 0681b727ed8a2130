#pragma once
// Test seams: named overrides that only the test build of the program honours.
// In the shipped program every seam answers "not set", whatever the environment holds.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::common {
// Reads QUORVANE_TEST_<name> from the environment in the test build; nullopt otherwise.
std::optional<std::string> test_seam(std::string_view name);
bool test_seams_compiled_in();
// A seam holding a positive count of milliseconds; nullopt when unset or not such a count.
std::optional<std::chrono::milliseconds> test_seam_ms(std::string_view name);

// A durable step of writing a local change back (a journal record written, its folder
// flushed, a placeholder converted, the catalogue saved, ...). The crash tests of the test
// build count these: when the file that QUORVANE_TEST_STEPS names exists, the step's name
// is added to it as one line, and the process kills itself (SIGKILL) once the file holds as
// many lines as QUORVANE_TEST_KILL_AT_STEP says. Nothing at all in the shipped program.
void durable_step(std::string_view name);
// The same after a step that returns a result: noted only when it succeeded.
template <class Result>
Result durable_step_after(Result&& result, std::string_view name) {
  if (result) durable_step(name);
  return std::forward<Result>(result);
}
// A failure the test build puts in place of one named call's result: a test says how many
// of the call's next runs fail (inject_failures; a negative count: every run, until set
// again), and the call asks before it runs. The shipped program never fails a call so.
bool injected_failure(std::string_view call);
void inject_failures(std::string_view call, int times);
// Adds one line to the steps file under an exclusive lock, so that several processes may
// note steps in one file; returns the number of lines it then holds, or 0 when the file
// does not exist or cannot be written.
std::size_t append_test_step(const std::filesystem::path& file, std::string_view name);
}  // namespace quorvane::common
