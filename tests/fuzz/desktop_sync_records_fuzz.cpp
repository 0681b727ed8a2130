// The readers of the file service's records and of desktop sync's stored records. The
// first byte picks the reader; the rest is the text.
#include "common/strict_json.hpp"
#include "desktop_sync/client/records.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

using namespace quorvane::desktop_sync;

// Selectors 0 and 1 read the raw text, while 2 to 7 share one JSON parse and stop if it fails.
// Items and write targets must also come back equal after being written and read again. The other
// readers' results are dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: (void)parse_catalogue(text); return 0;
    case 1: (void)parse_session(text); return 0;
    default: break;
  }
  auto tree = common::parse_json(text);
  if (!tree) return 0;
  // A first byte of 10 gives 10 % 8 = 2, the item check.
  switch (data[0] % 8) {
    case 2: {
      auto item = deserialize_item(*tree);
      if (item) {
        auto again = common::parse_json(serialize_item(*item));
        // The order matters: the tree must have parsed before it is read, and the item must have
        // been read before it is compared.
        if (!again || !deserialize_item(*again) || !item_eq(*deserialize_item(*again), *item)) __builtin_trap();
      }
      break;
    }
    case 3: {
      auto target = deserialize_write_target(*tree);
      if (target) {
        auto again = common::parse_json(serialize_write_target_text(*target));
        if (!again) __builtin_trap();
        auto reread = deserialize_write_target(*again);
        if (!reread || *reread != *target) __builtin_trap();
      }
      break;
    }
    case 4: (void)deserialize_stamp(*tree); (void)deserialize_write_result(*tree); break;
    case 5: (void)deserialize_page(*tree); break;
    case 6: (void)deserialize_intent(*tree); break;
    // Only selector 7 gets here, as 0 and 1 have already returned.
    default:
      (void)deserialize_metadata_result(*tree);
      (void)deserialize_folder_result(*tree);
      (void)deserialize_path_response(*tree);
      (void)deserialize_access(*tree);
      (void)deserialize_session_identity(*tree);
      (void)deserialize_download_response(*tree);
      (void)deserialize_listing(*tree);
      break;
  }
  return 0;
}
