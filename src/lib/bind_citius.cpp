/*
 * Adds no command body; the table leaves this step unchanged.
 */
#include "lib/dispatch.hpp"

namespace app_lib {
void bind_citius_commands(CommandTable& table) { (void)table; }
}  // namespace app_lib
