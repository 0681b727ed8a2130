#pragma once
// Keyboard shortcuts of menu items, as the web interface writes them: modifiers and one
// key joined by "+" ("CmdOrCtrl+Shift+S", "Alt+F4", "Ctrl+Plus"), letters in any case.
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::shell {

struct Accelerator {
  bool ctrl = false, alt = false, shift = false, super = false;
  std::string key;      // the key as shown: "S", "F5", "Enter", "Plus"
  std::string keyname;  // the GDK key name: "s", "F5", "Return", "plus"
  // The canonical form: "Ctrl+Alt+Shift+Super+Key", modifiers in that order.
  std::string text() const;
};

// Parses one accelerator; "CmdOrCtrl" and "Command" mean Ctrl and Super here.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace quorvane::shell
