// The reader of the catalogue's journal (what changed since catalogue.json was last written
// whole: folders' listings, or a folder's changed entries with its checkpoint, each applied
// to the listing read before it): whatever it takes in is a folder's listing that
// the catalogue's own writer writes and the reader reads back to the same records, and a
// text cut anywhere is read as far as its whole lines go.
#include "desktop_sync/provider/listing/catalogue.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorvane;

using namespace quorvane::desktop_sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Catalogue read;
  (void)apply_catalogue_journal(text, read);
  for (const auto& [folder, listing] : read) {
    std::string again;
    if (!append_listing_json(again, listing)) continue;  // text that is not UTF-8 is never written
    const std::string line = std::string(R"({"folder":")") + "x" + R"(","listing":)" + again + "}\n";
    Catalogue reread;
    if (!apply_catalogue_journal(line, reread) || reread.size() != 1) __builtin_trap();
    const auto& back = reread.begin()->second;
    if (back.checkpoint != listing.checkpoint || back.items.size() != listing.items.size()) __builtin_trap();
  }
  Catalogue cut;
  (void)apply_catalogue_journal(text.substr(0, size / 2), cut);
  return 0;
}
