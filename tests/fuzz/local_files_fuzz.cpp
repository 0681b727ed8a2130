// The reader of the record of files that stay local: whatever it accepts is written back
// and read again to the same files, and never holds more than it may.
#include "desktop_sync/provider/writing/local_files.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

using namespace quorvane::desktop_sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto files = parse_local_files(text);
  if (!files) return 0;
  if (files->size() > kMaxLocalFiles) __builtin_trap();
  auto again = parse_local_files(serialize_local_files(*files));
  if (!again || *again != *files) __builtin_trap();
  return 0;
}
