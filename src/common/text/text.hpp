#pragma once
#include <string>
#include <string_view>

namespace quorvane::common {
// Removes Unicode white space (White_Space property) from both ends of UTF-8 text.
std::string trim_unicode(std::string_view text);
// The same, as a view into `text`.
std::string_view trim_unicode_view(std::string_view text);
}

namespace quorvane::common {
// Only A to Z are lower-cased: for protocol and file-name texts, whatever the locale.
std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);
}  // namespace quorvane::common

namespace quorvane::common {
// The text with &, <, > and " as HTML character references: safe inside an element or a
// quoted attribute.
std::string html_escape(std::string_view text);
}  // namespace quorvane::common

namespace quorvane::common {
// Full Unicode lower-case mapping of UTF-8 text (root locale); invalid sequences become
// U+FFFD first.
std::string lower_unicode(std::string_view text);
}  // namespace quorvane::common

namespace quorvane::common {
// The pieces joined into one new string, sized once. Also where `"literal" + std::string`
// would do: GCC 12 at -O3 warns (-Wrestrict, falsely) inside libstdc++'s operator+ taking
// a character pointer and a temporary string.
template <class... Pieces>
std::string concat(const Pieces&... pieces) {
  const std::string_view views[] = {std::string_view(pieces)...};
  std::size_t size = 0;
  for (auto v : views) size += v.size();
  std::string out;
  out.reserve(size);
  for (auto v : views) out.append(v);
  return out;
}
}  // namespace quorvane::common
