/*
 * Returns a sample file's contents, its path taken relative to QUORVANE_FIXTURES_DIR.
 */
#include "support/fixtures.hpp"

#include "support/temp_dir.hpp"
#include "test_paths.hpp"

using namespace quorvane;

namespace quorvane::testsupport {
std::string fixture(const std::string& path) {
  return read_text(std::string(QUORVANE_FIXTURES_DIR) + "/" + path);
}
}  // namespace quorvane::testsupport
