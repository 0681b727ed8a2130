// Menu accelerators as the web interface writes them ("CmdOrCtrl+Shift+S"); a parsed one
// must read back the same from its canonical form.
#include "shell/desktop/accelerator.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto acc = shell::parse_accelerator(text);
  if (acc) {
    auto again = shell::parse_accelerator(acc->text());
    if (!again || again->text() != acc->text() || again->keyname != acc->keyname) std::abort();
  }
  return 0;
}
