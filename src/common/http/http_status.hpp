#pragma once
#include <string_view>

namespace quorvane::common {
// The standard reason phrase of an HTTP status (RFC 9110 and the IANA registry), or
// "<unknown status code>" for a status that has none.
std::string_view reason_phrase(int status);
}
