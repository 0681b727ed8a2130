#include "common/seams.hpp"

#include <cstdlib>

namespace common {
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
}  // namespace common
