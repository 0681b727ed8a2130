#include "lib/dispatch.hpp"

namespace app_lib {
void bind_email_commands(CommandTable& table) { (void)table; }
}  // namespace app_lib
