// The portal's case header page.
#include "citius/detail.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)app_lib::citius::parse_case_header(text);
  (void)app_lib::citius::normalise_action_value(text);
  return 0;
}
