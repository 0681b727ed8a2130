#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::common {
// Two lower-case hexadecimal digits per byte, no separator.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
// The value of one hexadecimal digit of either case; -1 for any other character.
int hex_value(char c);
}  // namespace quorvane::common

namespace quorvane::common {
// The SHA-256 digest of bytes in lower-case hexadecimal (64 digits).
std::string sha256_hex(std::string_view bytes);
}  // namespace quorvane::common
