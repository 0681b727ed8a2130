#pragma once
// Menus as the menu service keeps them: a tree of nodes, each also named by a resource id.
// A node has at most one parent; putting it in another menu moves it there, as in a web
// page's document. Loop thread only.
#include "common/json_fwd.hpp"
#include "shell/desktop/accelerator.hpp"
#include "shell/desktop/image.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::shell {

// Deepest nesting of submenus taken, counting the top menu.
inline constexpr std::size_t kMaxMenuDepth = 16;
// Most entries one menu holds.
inline constexpr std::size_t kMaxMenuItems = 1000;
// Most nodes of one menu tree, the top included: depth and width alone would let one call
// describe millions of nodes.
inline constexpr std::size_t kMaxMenuNodes = 10000;

struct MenuNode {
  enum class Kind { Menu, Submenu, Item, Check, Icon, Predefined };
  Kind kind = Kind::Item;
  std::uint64_t rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                       // Check
  std::optional<Accelerator> accelerator;     // Item, Check, Icon
  std::shared_ptr<const Image> icon;          // Icon (and Submenu)
  std::string predefined;                     // Predefined: "separator", "copy", ...
  std::vector<std::shared_ptr<MenuNode>> children;  // Menu, Submenu
  std::weak_ptr<MenuNode> parent;

  bool is_container() const { return kind == Kind::Menu || kind == Kind::Submenu; }
};

std::string_view kind_name(MenuNode::Kind kind);
std::optional<MenuNode::Kind> kind_from_name(std::string_view name);
// The predefined items: their names and default texts ("separator" has none).
std::optional<std::string> predefined_text(std::string_view name);

// Puts the items into `parent` at `position` (0 to the number of entries), in order.
// Refused as a whole, before anything moves, when an item cannot go there (also when the
// tree would pass kMaxMenuNodes).
// `left`, when given, gets the other menus the items were taken out of, once each.
std::expected<void, std::string> insert_items(const std::shared_ptr<MenuNode>& parent, std::size_t position,
                                              const std::vector<std::shared_ptr<MenuNode>>& items,
                                              std::vector<std::shared_ptr<MenuNode>>* left = nullptr);
// The nodes below and with the node.
std::size_t tree_size(const MenuNode& node);
// "a menu holds at most N items in all"
std::string too_many_nodes();

// Takes the node out of its parent, if it has one.
void detach(const std::shared_ptr<MenuNode>& node);
// The first node below `root` (depth first, root excluded) with this id.
std::shared_ptr<MenuNode> find_by_id(const MenuNode& root, std::string_view id);

// {"rid", "id", "kind"}: how replies name a node.
common::Json node_ref(const MenuNode& node);
// The whole tree below and with the node: what a driver needs to show it.
common::Json describe_menu(const MenuNode& node);
// The node's own fields as describe_menu gives them, without its entries.
common::Json describe_node(const MenuNode& node);
// The top of the tree the node is in (the node itself when it is in none).
const MenuNode& root_of(const MenuNode& node);

}  // namespace quorvane::shell
