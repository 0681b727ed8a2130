// The portal credentials and preferences as the credential store hands them back.
#include "citius/credentials.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = quorvane::citius::parse_citius_credentials(text)) {
    auto again = quorvane::citius::serialize_citius_credentials(*c);
    if (again && !quorvane::citius::parse_citius_credentials(*again)) __builtin_trap();
  }
  (void)quorvane::citius::parse_citius_preferences(text);
  return 0;
}
