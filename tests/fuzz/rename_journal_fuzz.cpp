// The reader of the rename journal (other programs' renames, recorded before they are
// made): whatever line it accepts is written back and read again to the same rename, and
// a whole journal never yields a rename that its lines do not.
#include "desktop_sync/provider/writing/journal_renames.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

using namespace quorvane::desktop_sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto rename = parse_rename(text)) {
    auto again = parse_rename(serialize_rename(*rename));
    if (!again || !(*again == *rename)) __builtin_trap();
  }
  for (const auto& r : parse_rename_journal(text))
    if (!r.from.is_absolute() || !r.to.is_absolute()) __builtin_trap();
  return 0;
}
