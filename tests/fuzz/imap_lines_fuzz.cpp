// The server's bytes as the IMAP stream reads them beside libetpan (the last line, the
// untagged NO, BAD or BYE of a command), with literals skipped by their announced length:
// bounded whatever the bytes, and the same however the bytes are cut into reads.
#include "email/imap/line_scan.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0];  // the size of each read
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  quorvane::email::ImapLineScanner whole, pieces;
  whole.feed(bytes);
  for (std::size_t at = 0; at < bytes.size(); at += cut + 1) pieces.feed(bytes.substr(at, cut + 1));
  if (whole.last_line() != pieces.last_line() || whole.untagged_failure() != pieces.untagged_failure())
    __builtin_trap();
  if (whole.last_line().size() > 8192 || whole.untagged_failure().size() > 8192) __builtin_trap();
  if (!whole.untagged_failure().empty() && !whole.untagged_failure().starts_with("* ")) __builtin_trap();
  return 0;
}
