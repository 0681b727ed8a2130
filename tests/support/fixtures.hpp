#pragma once
// The sample pages and messages the tests read from tests/fixtures.
#include <string>

namespace quorvane::testsupport {
// The bytes of tests/fixtures/{path} (for example "citius/parties.html"); empty when the
// file cannot be read.
std::string fixture(const std::string& path);
}  // namespace quorvane::testsupport
