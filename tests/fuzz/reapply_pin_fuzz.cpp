// The reader of a re-apply's pin file.
#include "desktop_sync/recovery.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

using namespace quorvane::desktop_sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pinned = parse_pin_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!pinned) return 0;
  // What was read is what a new pin would hold.
  auto again = parse_pin_text(pinned->to_string());
  if (!again || !(*again == *pinned)) __builtin_trap();
  return 0;
}
