/*
 * Flips a check item before building the event payload, so that the desktop and the web views both
 * get the new state; other kinds send only their ids.
 */
#include "shell/desktop/menu_activation.hpp"

#include "common/json.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/loop/app.hpp"

namespace quorvane::shell {

void menu_item_activated(App& app, const std::shared_ptr<MenuNode>& item) {
  if (item->kind == MenuNode::Kind::Check) {
    item->checked = !item->checked;
    if (Desktop* d = app.desktop()) d->menu_changed(Desktop::MenuChange{item, false, {}});
  }
  common::Json payload = {{"id", item->id}, {"rid", item->rid}};
  if (item->kind == MenuNode::Kind::Check) payload["checked"] = item->checked;
  (void)app.emit(kMenuActivatedEvent, payload);
}

}  // namespace quorvane::shell
