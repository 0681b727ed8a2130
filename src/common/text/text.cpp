/*
 * Trims, lower-cases, compares and HTML-escapes text. Trimming narrows a view from both ends, and
 * only trim_unicode copies the result. The Unicode functions rely on ICU, while the ASCII ones
 * fold just A to Z and leave other bytes as they are.
 */
#include "common/text/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorvane::common {
namespace {
// ASCII white space has the White_Space property: tab to carriage return, and the blank.
bool ascii_space(uint8_t b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }
}  // namespace

std::string trim_unicode(std::string_view text) { return std::string(trim_unicode_view(text)); }

std::string_view trim_unicode_view(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    if (s[begin] < 0x80) {  // ASCII needs no property lookup
      if (!ascii_space(s[begin])) break;
      ++begin;
      continue;
    }
    int32_t i = begin;
    UChar32 c;
    // Moves i past the whole character; begin follows only once that character proves to be white
    // space.
    U8_NEXT(s, i, len, c);
    // An ill-formed sequence gives a negative c and ends the trimming, so its bytes stay in the
    // result.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = i;
  }
  int32_t end = len;
  // Stops at begin: text of white space alone is used up by the first loop and gives an empty
  // view.
  while (end > begin) {
    if (s[end - 1] < 0x80) {
      if (!ascii_space(s[end - 1])) break;
      --end;
      continue;
    }
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, begin, i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = i;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}
}  // namespace quorvane::common

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvane::common {
std::string lower_unicode(std::string_view text) {
  // ICU lower-cases UTF-16, hence the way there and back. The byte length may change: U+0130 (two
  // bytes) becomes i and U+0307 (three bytes).
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace quorvane::common

namespace quorvane::common {
namespace {
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}
}  // namespace quorvane::common

namespace quorvane::common {
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input character is looked at once, so the & of an added reference is not escaped again.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace quorvane::common
