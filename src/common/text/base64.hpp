#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::common {
// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64url_encode(std::string_view bytes);
std::expected<std::string, std::string> base64url_decode(std::string_view text);
}  // namespace quorvane::common
