#pragma once
// Test seams: named overrides that only the test build of the program honours.
// In the shipped program every seam answers "not set", whatever the environment holds.
#include <optional>
#include <string>
#include <string_view>

namespace common {
// Reads QUORVANE_TEST_<name> from the environment in the test build; nullopt otherwise.
std::optional<std::string> test_seam(std::string_view name);
bool test_seams_compiled_in();
}  // namespace common
