// The reader of a placeholder's record (its state and identity, one extended attribute).
#include "platform/sync_root/store.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = platform::decode_node_record(bytes);
  if (!record) return 0;
  // Only what the writer writes is read: the same bytes come out again.
  if (platform::encode_node_record(*record) != bytes) __builtin_trap();
  return 0;
}
