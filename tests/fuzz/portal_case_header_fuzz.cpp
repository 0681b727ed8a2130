// The portal's case header page.
#include "citius/pages/detail.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

// Passes the whole input, which may be empty, to two parsers in turn and checks neither result,
// only that they return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvane::citius::parse_case_header(text);
  (void)quorvane::citius::normalise_action_value(text);
  return 0;
}
