// One line of the JSON-lines bridge, whole or cut for its length.
#include "shell/bridge/jsonl_line.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)shell::read_bridge_line(text, false);
  (void)shell::read_bridge_line(text, true);
  return 0;
}
