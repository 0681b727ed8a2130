/*
 * Converts bytes to hexadecimal text and reads single digits back. The string overload and the
 * SHA-256 function both end in the span version of hex_lower.
 */
#include "common/text/hex.hpp"

namespace quorvane::common {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative, so it cannot be mistaken for a digit's value, 0 to 15.
  return -1;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0x2f gives '2', then 'f'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
}  // namespace quorvane::common

#include <openssl/sha.h>

namespace quorvane::common {
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_lower(std::span<const std::uint8_t>(digest, sizeof digest));
}
}  // namespace quorvane::common
