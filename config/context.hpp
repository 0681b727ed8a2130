#pragma once
#include "shell/context.hpp"

namespace config {
// The built-in application context. Throws only when a built-in text does not parse,
// which ends the context thread and start-up.
shell::AppContext build_generated_context();
}
