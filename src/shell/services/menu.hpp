#pragma once
// The core "menu" service: menus, submenus and their items (plain, check, icon and
// predefined items) named by resource id; shown as a window's menu bar, as a tray icon's
// menu or popped up in a window. A chosen item sends the event "menu://activated".
#include "shell/loop/app.hpp"
#include "shell/desktop/menu_activation.hpp"
#include "shell/desktop/menu_model.hpp"
#include "shell/desktop/resources.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::shell {

class MenuService final : public Service, public ResourceOwner {
 public:
  std::string_view name() const override { return "menu"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
  bool close_resource(App& app, std::uint64_t rid) override;
  // Loop thread only.
  std::shared_ptr<MenuNode> get(std::uint64_t rid) const;

 private:
  std::shared_ptr<MenuNode> add(std::shared_ptr<MenuNode> node);
  std::expected<std::shared_ptr<MenuNode>, std::string> create(App& app, const common::Json& spec,
                                                               std::string_view command, std::size_t depth,
                                                               std::size_t& made);
  // An entry of an item list: the resource id of an existing item, or a new item's description.
  std::expected<std::shared_ptr<MenuNode>, std::string> resolve_item(App& app, const common::Json& entry,
                                                                     std::string_view command, std::size_t depth,
                                                                     std::size_t& made);
  void show_menus(App& app);

  // The commands' steps: handle finds a command's step in its table.
  struct Request;
  std::expected<std::shared_ptr<MenuNode>, std::string> target(Request& r);  // the menu named by "rid"
  std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> item_list(Request& r);
  bool make_menu(Request& r);
  bool make_default_menu(Request& r);
  bool put_items(Request& r, const std::shared_ptr<MenuNode>& node, std::size_t position);
  bool append_items(Request& r);
  bool prepend_items(Request& r);
  bool insert_items_at(Request& r);
  bool remove_item(Request& r);
  bool remove_item_at(Request& r);
  bool read_items(Request& r);
  bool read_item(Request& r);
  bool popup(Request& r);
  std::expected<std::shared_ptr<MenuNode>, std::string> bar_menu(Request& r);
  bool bar_set(Request& r, const std::shared_ptr<MenuNode>& previous);
  bool set_app_menu(Request& r);
  bool set_window_menu(Request& r);
  bool no_menu_bar(Request& r);
  // An item's text, enabled and checked state (read or set), accelerator and icon (set).
  std::expected<std::shared_ptr<MenuNode>, std::string> item(Request& r,
                                                              std::optional<std::string> (*fits)(const MenuNode&));
  bool changed(Request& r, const std::shared_ptr<MenuNode>& node);
  bool item_text(Request& r);
  bool item_enabled(Request& r);
  bool item_checked(Request& r);
  bool set_item_text(Request& r);
  bool set_item_enabled(Request& r);
  bool set_item_checked(Request& r);
  bool set_item_accelerator(Request& r);
  bool set_item_icon(Request& r);

  // Loop thread only (every menu command runs there).
  std::map<std::uint64_t, std::shared_ptr<MenuNode>> nodes_;
  std::shared_ptr<MenuNode> app_menu_;
  std::map<std::string, std::shared_ptr<MenuNode>> window_menus_;
  // Menus that existing items were taken out of while a new menu was made.
  std::vector<std::shared_ptr<MenuNode>> left_behind_;
};

}  // namespace quorvane::shell
