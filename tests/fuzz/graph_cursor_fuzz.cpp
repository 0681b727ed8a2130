// What the Graph pass reads back from its own store and from Graph's answers before it
// builds a URL: a stored back-fill cursor, and a message or folder id made into one URL
// path segment (and the printable form it is named by in warnings).
#include "common/http/url.hpp"
#include "email/graph/reads.hpp"
#include "email/graph/sync.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::email;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cursor = parse_backfill_cursor(text)) {
    // A cursor written back reads as the same cursor.
    auto again = parse_backfill_cursor(backfill_cursor_text(*cursor));
    if (!again || !(*again == *cursor)) __builtin_trap();
  }
  if (auto segment = graph_path_segment(text)) {
    // One segment: no separator, query or fragment mark, no dot segment; decodes to the id.
    if (segment->find_first_of("/?#") != std::string::npos || *segment == "." || *segment == "..") __builtin_trap();
    if (common::percent_decode(*segment) != text) __builtin_trap();
  }
  for (char c : printable_graph_id(text)) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) __builtin_trap();
  }
  return 0;
}
