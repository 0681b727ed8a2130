// The portal's party tree and party details pages.
#include "citius/pages/parties.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvane::citius::parse_party_tree(text);
  (void)quorvane::citius::parse_party_details(text);
  return 0;
}
