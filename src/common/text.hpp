#pragma once
#include <string>
#include <string_view>

namespace common {
// Removes Unicode white space (White_Space property) from both ends of UTF-8 text.
std::string trim_unicode(std::string_view text);
}
