#pragma once
// The program's JSON type by name only, for headers that take, return or hold it behind a
// reference: the whole library is read only by the files that build or inspect a value.
#include <nlohmann/json_fwd.hpp>

namespace quorvane::common {
using Json = nlohmann::ordered_json;
}
