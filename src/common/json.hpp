#pragma once
// One JSON type for the whole program: members keep the order in which they were added,
// so records are written in their declared order.
#include "common/json_fwd.hpp"

#include <nlohmann/json.hpp>
