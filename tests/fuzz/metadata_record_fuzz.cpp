// The reader of metadata records (the operation id of a local move written back): whatever
// it accepts is the same operation once written in the record's own form and read again.
#include "desktop_sync/provider/writing/moves.hpp"
#include "desktop_sync/provider/rules.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

using namespace quorvane::desktop_sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto operation = parse_metadata_record(text);
  if (!operation) return 0;
  auto again = parse_metadata_record("\"" + operation->to_string() + "\"");
  if (!again || !(*again == *operation)) __builtin_trap();
  return 0;
}
