#include "support/fixtures.hpp"

#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace testsupport {
std::string fixture(const std::string& path) {
  return read_text(std::string(QUORVANE_FIXTURES_DIR) + "/" + path);
}
}  // namespace testsupport
