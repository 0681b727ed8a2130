// The byte ranges of a partial file that are on disk.
#include "platform/sync_root/store_internal.hpp"

#include <algorithm>

namespace quorvane::platform::store_detail {

void add_range(Ranges& ranges, std::uint64_t b, std::uint64_t e) {
  if (b >= e) return;
  Ranges out;
  bool placed = false;
  for (auto [rb, re] : ranges) {
    if (re < b) {
      out.emplace_back(rb, re);
    } else if (e < rb) {
      if (!placed) out.emplace_back(b, e), placed = true;
      out.emplace_back(rb, re);
    } else {
      b = std::min(b, rb);
      e = std::max(e, re);
    }
  }
  if (!placed) out.emplace_back(b, e);
  std::sort(out.begin(), out.end());
  // More ranges than the record keeps: the last ones count as missing and are fetched again.
  if (out.size() > kMaxPresentRanges) out.resize(kMaxPresentRanges);
  ranges = std::move(out);
}

bool covered(const Ranges& ranges, std::uint64_t b, std::uint64_t e) {
  if (b >= e) return true;
  for (auto [rb, re] : ranges)
    if (rb <= b && e <= re) return true;
  return false;
}

void remove_range(Ranges& ranges, std::uint64_t b, std::uint64_t e) {
  if (b >= e) return;
  Ranges out;
  for (auto [rb, re] : ranges) {
    if (re <= b || e <= rb) {
      out.emplace_back(rb, re);
      continue;
    }
    if (rb < b) out.emplace_back(rb, b);
    if (e < re) out.emplace_back(e, re);
  }
  ranges = std::move(out);
}

void trim_ranges(Ranges& ranges, std::uint64_t size) {
  Ranges out;
  for (auto [b, e] : ranges) {
    if (b >= size) continue;
    out.emplace_back(b, std::min(e, size));
  }
  ranges = std::move(out);
}

}  // namespace quorvane::platform::store_detail
