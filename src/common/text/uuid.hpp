#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::common {
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
  // Lower-case hyphenated form.
  std::string to_string() const;
  static Uuid random_v4();
};

// Accepts the simple, hyphenated, braced and URN forms; the error is the reason text
// (without the "UUID parsing failed: " lead).
std::expected<Uuid, std::string> parse_uuid(std::string_view text);
}  // namespace quorvane::common
