#pragma once
// What every desktop does when the user chose a menu item: a check item flips (and shows
// it wherever the item is on show), and the event goes to the web views. The item's
// predefined action, if any, is the desktop's own.
#include "shell/desktop/menu_model.hpp"

#include <memory>

namespace quorvane::shell {

class App;

inline constexpr const char* kMenuActivatedEvent = "menu://activated";

void menu_item_activated(App& app, const std::shared_ptr<MenuNode>& item);

}  // namespace quorvane::shell
