#pragma once
// UTF-8 text: reading it character by character, checking it, and making it valid. An
// ill-formed sequence counts as one character as long as its longest well-formed start
// (at least one byte), the Unicode standard's and the WHATWG Encoding rule.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::common {

struct Utf8Char {
  char32_t value;   // U+FFFD when not valid
  std::size_t len;  // bytes, at least 1
  bool valid;
};

// The character that starts at byte `i` (i < s.size()).
Utf8Char utf8_next(std::string_view s, std::size_t i);

// Whether the text is well-formed UTF-8 (NUL is a character like any other).
bool utf8_valid(std::string_view s);

// Bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorvane::common
