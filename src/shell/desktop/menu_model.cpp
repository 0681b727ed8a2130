/*
 * Keeps menu trees consistent while items move between them, and turns them into JSON for replies.
 * A parent owns its children through shared pointers and they point back weakly, so a tree holds
 * no ownership cycle; insert_items and detach change both links together. insert_items first makes
 * all its checks, using the walks up and down the tree, and only then moves anything. The JSON is
 * built in layers: node_ref, then describe_node, then describe_menu, which adds the entries.
 */
#include "shell/desktop/menu_model.hpp"

#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quorvane::shell {
using common::Json;

namespace {
constexpr std::array<std::pair<MenuNode::Kind, const char*>, 6> kKinds = {{
    {MenuNode::Kind::Menu, "menu"},
    {MenuNode::Kind::Submenu, "submenu"},
    {MenuNode::Kind::Item, "item"},
    {MenuNode::Kind::Check, "check"},
    {MenuNode::Kind::Icon, "icon"},
    {MenuNode::Kind::Predefined, "predefined"},
}};

constexpr std::array<std::pair<const char*, const char*>, 12> kPredefined = {{
    {"separator", ""},
    {"copy", "Copiar"},
    {"cut", "Cortar"},
    {"paste", "Colar"},
    {"select_all", "Selecionar tudo"},
    {"undo", "Anular"},
    {"redo", "Refazer"},
    {"minimize", "Minimizar"},
    {"maximize", "Maximizar"},
    {"fullscreen", "Ecrã completo"},
    {"close_window", "Fechar janela"},
    {"quit", "Sair"},
}};

// Levels of submenus below and with the node.
std::size_t height(const MenuNode& node) {
  // A node without children has height 1, a submenu holding only plain items has 2.
  std::size_t h = 0;
  for (const auto& c : node.children) h = std::max(h, height(*c));
  return h + 1;
}

// Levels above the node, with it.
std::size_t depth(const MenuNode& node) {
  std::size_t d = 1;
  for (auto p = node.parent.lock(); p; p = p->parent.lock()) ++d;
  return d;
}

bool is_ancestor_or_self(const MenuNode* candidate, const std::shared_ptr<MenuNode>& node) {
  for (auto p = node; p; p = p->parent.lock())
    if (p.get() == candidate) return true;
  return false;
}
}  // namespace

const MenuNode& root_of(const MenuNode& node) {
  const MenuNode* top = &node;
  for (auto p = node.parent.lock(); p; p = p->parent.lock()) top = p.get();
  return *top;
}

std::size_t tree_size(const MenuNode& node) {
  std::size_t n = 0;
  // An explicit stack instead of recursion; the order of the visit does not matter for a count.
  std::vector<const MenuNode*> todo{&node};
  while (!todo.empty()) {
    const MenuNode* at = todo.back();
    todo.pop_back();
    ++n;
    for (const auto& c : at->children) todo.push_back(c.get());
  }
  return n;
}

std::string too_many_nodes() { return "a menu holds at most " + std::to_string(kMaxMenuNodes) + " items in all"; }

std::string_view kind_name(MenuNode::Kind kind) {
  for (const auto& [k, name] : kKinds)
    if (k == kind) return name;
  // All six kinds are in kKinds, so a valid kind does not get here; a new kind needs its own entry
  // there or it is reported as an item.
  return "item";
}

std::optional<MenuNode::Kind> kind_from_name(std::string_view name) {
  for (const auto& [k, n] : kKinds)
    if (name == n) return k;
  return std::nullopt;
}

std::optional<std::string> predefined_text(std::string_view name) {
  for (const auto& [n, text] : kPredefined)
    if (name == n) return std::string(text);
  return std::nullopt;
}

std::expected<void, std::string> insert_items(const std::shared_ptr<MenuNode>& parent, std::size_t position,
                                              const std::vector<std::shared_ptr<MenuNode>>& items,
                                              std::vector<std::shared_ptr<MenuNode>>* left) {
  if (!parent->is_container()) return std::unexpected(std::string("only a menu or a submenu holds items"));
  if (position > parent->children.size())
    return std::unexpected("position " + std::to_string(position) + " is past the end of the menu (" +
                           std::to_string(parent->children.size()) + " items)");
  std::size_t incoming = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (item->kind == MenuNode::Kind::Menu)
      return std::unexpected(std::string("a menu cannot be put in another menu: use a submenu"));
    // Putting an item below itself would close a loop of parent links, and the walks up in root_of
    // and depth would not end.
    if (is_ancestor_or_self(item.get(), parent)) return std::unexpected(std::string("a menu cannot contain itself"));
    // A node has a single parent link, so it cannot stand for two entries.
    for (std::size_t j = 0; j < i; ++j)
      if (items[j] == item) return std::unexpected(std::string("the same item is given twice"));
    // The levels down to the parent plus those the item brings: a parent at depth 15 takes a plain
    // item (15 + 1 = 16) but not a submenu with an entry in it (15 + 2 = 17).
    if (depth(*parent) + height(*item) > kMaxMenuDepth)
      return std::unexpected("menus nest at most " + std::to_string(kMaxMenuDepth) + " levels deep");
    // Entries already in this menu only change places, so a full menu can still be reordered.
    if (item->parent.lock() != parent) ++incoming;
  }
  if (parent->children.size() + incoming > kMaxMenuItems)
    return std::unexpected("a menu holds at most " + std::to_string(kMaxMenuItems) + " items");
  // Items from other trees add their nodes to this one; those of this tree only move.
  const MenuNode& root = root_of(*parent);
  // With 9990 nodes here, a submenu with 9 entries from another tree just fits (10 more nodes,
  // 10000 in all); one with 10 entries is refused.
  std::size_t nodes = tree_size(root);
  for (const auto& item : items)
    if (&root_of(*item) != &root) nodes += tree_size(*item);
  if (nodes > kMaxMenuNodes) return std::unexpected(too_many_nodes());
  // Items already in this menu move: the position counts entries as they are before the move.
  std::vector<std::shared_ptr<MenuNode>> before(parent->children.begin(), parent->children.begin() + position);
  std::vector<std::shared_ptr<MenuNode>> after(parent->children.begin() + position, parent->children.end());
  auto drop = [&](std::vector<std::shared_ptr<MenuNode>>& v) {
    std::erase_if(v, [&](const auto& n) {
      for (const auto& it : items)
        if (it == n) return true;
      return false;
    });
  };
  // Moved entries leave both halves and come back between them. With entries A B C D, position 3
  // and item A, the halves A B C and D become B C and D, and the menu ends as B C A D.
  drop(before);
  drop(after);
  for (const auto& item : items) {
    auto from = item->parent.lock();
    // Its old entry is already gone from both halves, and its parent link is still right.
    if (from == parent) continue;
    if (from && left && std::find(left->begin(), left->end(), from) == left->end()) left->push_back(from);
    detach(item);
  }
  parent->children = std::move(before);
  for (const auto& item : items) {
    item->parent = parent;
    parent->children.push_back(item);
  }
  parent->children.insert(parent->children.end(), after.begin(), after.end());
  return {};
}

void detach(const std::shared_ptr<MenuNode>& node) {
  auto parent = node->parent.lock();
  if (!parent) return;
  std::erase(parent->children, node);
  node->parent.reset();
}

std::shared_ptr<MenuNode> find_by_id(const MenuNode& root, std::string_view id) {
  for (const auto& c : root.children) {
    // A node is compared before its own entries, so an outer match wins over a deeper one in the
    // same branch.
    if (c->id == id) return c;
    if (auto found = find_by_id(*c, id)) return found;
  }
  return nullptr;
}

Json node_ref(const MenuNode& node) {
  return Json{{"rid", node.rid}, {"id", node.id}, {"kind", kind_name(node.kind)}};
}

Json describe_node(const MenuNode& node) {
  Json j = node_ref(node);
  if (node.kind == MenuNode::Kind::Predefined) j["item"] = node.predefined;
  // The top menu has no text or enabled state of its own to report.
  if (node.kind != MenuNode::Kind::Menu) {
    j["text"] = node.text;
    j["enabled"] = node.enabled;
  }
  if (node.kind == MenuNode::Kind::Check) j["checked"] = node.checked;
  if (node.accelerator) j["accelerator"] = node.accelerator->text();
  // Only the size is given; the pixels stay out of the reply.
  if (node.icon) j["icon"] = Json{{"width", node.icon->width}, {"height", node.icon->height}};
  return j;
}

Json describe_menu(const MenuNode& node) {
  Json j = describe_node(node);
  if (node.is_container()) {
    Json items = Json::array();
    for (const auto& c : node.children) items.push_back(describe_menu(*c));
    j["items"] = std::move(items);
  }
  return j;
}

}  // namespace quorvane::shell
