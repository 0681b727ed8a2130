/*
 * Writes each byte's decimal digits by hand into the caller's string, after a single reservation.
 */
#include "common/text/byte_list.hpp"

namespace quorvane::common {

void append_byte_list(std::string& out, std::string_view bytes) {
  // Two brackets, and at most three digits and a comma per byte.
  out.reserve(out.size() + 2 + 4 * bytes.size());
  out += '[';
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    unsigned v = static_cast<unsigned char>(bytes[i]);
    std::size_t n = 0;
    if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
    // Tests v, not the digit, so 205 keeps its middle zero.
    if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
    digits[n++] = static_cast<char>('0' + v % 10);
    out.append(digits, n);
  }
  out += ']';
}

}  // namespace quorvane::common
