// The reader of a placeholder's state record (an extended attribute of its file).
#include "platform/sync_root/store.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto state = platform::decode_node_state(bytes);
  if (!state) return 0;
  if (platform::encode_node_state(*state) != bytes) __builtin_trap();
  return 0;
}
