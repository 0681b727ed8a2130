#pragma once
// One JSON type for the whole program: members keep the order in which they were added,
// so records are written in their declared order.
#include <nlohmann/json.hpp>

namespace common {
using Json = nlohmann::ordered_json;
}
