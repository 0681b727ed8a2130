#pragma once
#include <string>
#include <string_view>

namespace quorvane::common {

// Appends bytes as the JSON text of a list of byte values ("[1,2,255]"), the form bytes
// travel in, without building a JSON tree of them.
void append_byte_list(std::string& out, std::string_view bytes);

}  // namespace quorvane::common
