/*
 * Decodes UTF-8 one character at a time with ICU. Validation and lossy conversion both walk the
 * text through utf8_next and advance by the length it returns, so they agree on where an
 * ill-formed sequence ends.
 */
#include "common/text/utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace quorvane::common {

Utf8Char utf8_next(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // ICU reads at most four bytes from `i`: its offsets stay small whatever the text's size.
  const std::size_t rest = s.size() - i;
  const auto len = static_cast<int32_t>(rest < 4 ? rest : 4);
  int32_t at = 0;
  UChar32 c;
  U8_NEXT(p + i, at, len, c);
  // U8_NEXT has already moved at past the ill-formed bytes, so a caller that adds len makes
  // progress.
  if (c < 0) return {0xFFFD, static_cast<std::size_t>(at), false};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(at), true};
}

bool utf8_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_next(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = utf8_next(bytes, i);
    if (c.valid) {
      out.append(bytes.substr(i, c.len));
    } else {
      // U+FFFD in UTF-8: three bytes even for a single bad one, so the result may outgrow the
      // reservation.
      out += "\xEF\xBF\xBD";
    }
    i += c.len;
  }
  return out;
}

}  // namespace quorvane::common
