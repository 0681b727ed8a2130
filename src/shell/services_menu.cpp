/*
 * Keeps trees of menu nodes, reachable by resource id through nodes_, and carries out the commands
 * that build, change, query and show them. A call's JSON becomes nodes in create and resolve_item,
 * insert_items links them, and add registers them only after the linking has succeeded. Changes to
 * existing nodes are then passed to the desktop, if there is one, either as a change of a node's
 * own fields or as a change of a container's entries. The menu bars live in app_menu_ and
 * window_menus_, from which show_menus gives each window its bar.
 */
#include "shell/services_menu.hpp"

#include "shell/desktop.hpp"
#include "shell/service_args.hpp"
#include "shell/services_image.hpp"

#include <cmath>
#include <utility>

namespace shell {
using common::Json;

namespace {
using Result = std::expected<Json, std::string>;
// Both limits count bytes, not characters: 128 letters of two UTF-8 bytes each fill an id.
constexpr std::size_t kMaxIdBytes = 256;
constexpr std::size_t kMaxTextBytes = 4096;

std::string refusal(std::string_view command, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + cause;
}

// Turns an absent key, which opt_unsigned reports as an empty optional, into an error, so the
// caller gets a plain number. The remove command passes "item" as the key to read its second id.
std::expected<std::uint64_t, std::string> rid_arg(const ServiceArgs& args, std::string_view command,
                                                  std::string_view key = "rid") {
  auto v = args.opt_unsigned(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(refusal(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  return **v;
}

// Takes only true and false: a number such as 1 is refused, and so is an absent key. The setters
// use it because they have no default to fall back on.
std::expected<bool, std::string> flag_arg(const ServiceArgs& args, std::string_view command, std::string_view key) {
  auto m = args.member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(refusal(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  if (!(*m)->is_boolean()) return std::unexpected(refusal(command, key, "invalid type, expected a boolean"));
  return (*m)->get<bool>();
}

// A bounded text of an item.
std::expected<std::optional<std::string>, std::string> text_field(const Json& spec, std::string_view command,
                                                                  std::string_view key, std::size_t max) {
  auto it = spec.find(std::string(key));
  // Absent and null both mean "not given" and leave the default to the caller. An empty string
  // counts as given.
  if (it == spec.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(refusal(command, key, "invalid type, expected a string"));
  const auto& s = it->get_ref<const std::string&>();
  // The limit is inclusive: a text of exactly max bytes passes.
  if (s.size() > max) return std::unexpected(refusal(command, key, "longer than " + std::to_string(max) + " bytes"));
  return std::optional<std::string>(s);
}

// Unlike flag_arg, treats an absent or null key as an empty optional and not as an error, so that
// create can tell an omitted `enabled`, which becomes true, from an explicit false.
std::expected<std::optional<bool>, std::string> bool_field(const Json& spec, std::string_view command,
                                                           std::string_view key) {
  auto it = spec.find(std::string(key));
  if (it == spec.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) return std::unexpected(refusal(command, key, "invalid type, expected a boolean"));
  return std::optional<bool>(it->get<bool>());
}

// The JSON library holds integers as signed or unsigned, and both forms are accepted here. So 7
// passes either way, while -1, 7.0 and "7" give nothing.
std::optional<std::uint64_t> natural(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Every node of the subtree, the node first.
void walk(const std::shared_ptr<MenuNode>& node, std::vector<std::shared_ptr<MenuNode>>& out) {
  out.push_back(node);
  for (const auto& c : node->children) walk(c, out);
}

// The node's own fields changed.
void node_changed(App& app, const std::shared_ptr<MenuNode>& node) {
  // Without a desktop only the node itself changes and nobody is told; the same holds for
  // entries_changed.
  if (Desktop* d = app.desktop()) d->menu_changed(Desktop::MenuChange{node, false, {}});
}
// The container's entries changed; `added` are new to it.
void entries_changed(App& app, const std::shared_ptr<MenuNode>& container,
                     std::vector<std::shared_ptr<MenuNode>> added = {}) {
  if (Desktop* d = app.desktop()) d->menu_changed(Desktop::MenuChange{container, true, std::move(added)});
}

// An absent or null icon is a success with a null pointer, which lets set_icon clear an icon. A
// missing image service is answered like an unknown id, as "not found".
std::expected<std::shared_ptr<const Image>, std::string> icon_field(App& app, const Json& spec, std::string_view command) {
  auto it = spec.find("icon");
  if (it == spec.end() || it->is_null()) return std::shared_ptr<const Image>{};
  auto rid = natural(*it);
  if (!rid) return std::unexpected(refusal(command, "icon", "invalid type, expected the resource id of an image"));
  auto* images = app.service<ImageService>();
  auto image = images ? images->get(*rid) : nullptr;
  if (!image) return std::unexpected("image " + std::to_string(*rid) + " not found");
  return image;
}
}  // namespace

std::shared_ptr<MenuNode> MenuService::get(std::uint64_t rid) const {
  auto it = nodes_.find(rid);
  return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<MenuNode> MenuService::add(std::shared_ptr<MenuNode> node) {
  std::vector<std::shared_ptr<MenuNode>> all;
  walk(node, all);
  // try_emplace leaves nodes that are already registered as they are, so an existing item may pass
  // through here again. Appending item 5 and a new submenu with two new items adds three entries.
  for (const auto& n : all) nodes_.try_emplace(n->rid, n);
  return node;
}

// Closing a node closes the nodes below it too: they would otherwise stay, each kept by
// its own id, long after the menu that held them is gone.
bool MenuService::close_resource(App&, std::uint64_t rid) {
  auto it = nodes_.find(rid);
  if (it == nodes_.end()) return false;
  // The subtree is listed in full before the first erase, because that erase removes the very
  // entry that `it` points to.
  std::vector<std::shared_ptr<MenuNode>> below;
  walk(it->second, below);
  for (const auto& n : below) nodes_.erase(n->rid);
  return true;
}

// One node from its description; its new items are created with it. Nothing is kept
// until the caller adds the result.
std::expected<std::shared_ptr<MenuNode>, std::string> MenuService::create(App& app, const Json& spec,
                                                                          std::string_view command, std::size_t depth,
                                                                          std::size_t& made) {
  if (!spec.is_object()) return std::unexpected(refusal(command, "items", "invalid type, expected a resource id or an item"));
  // The node that "new" describes has depth 1, and each level of `items` below it adds one.
  if (depth > kMaxMenuDepth) return std::unexpected("menus nest at most " + std::to_string(kMaxMenuDepth) + " levels deep");
  // Counted as they are made, so that a call describing too many stops before it builds them.
  if (++made > kMaxMenuNodes) return std::unexpected(too_many_nodes());
  auto node = std::make_shared<MenuNode>();
  auto kind_text = text_field(spec, command, "kind", 32);
  if (!kind_text) return std::unexpected(kind_text.error());
  // Without a kind the node keeps the default that MenuNode itself sets.
  if (*kind_text) {
    auto kind = kind_from_name(**kind_text);
    if (!kind)
      return std::unexpected(refusal(command, "kind",
                                     "unknown kind \"" + **kind_text +
                                         "\" (menu, submenu, item, check, icon or predefined expected)"));
    node->kind = *kind;
  }
  // Drawn before the id is read, because the resource id in decimal is the default id: a node with
  // rid 12 and no `id` gets "12".
  node->rid = next_resource_id();
  auto id = text_field(spec, command, "id", kMaxIdBytes);
  if (!id) return std::unexpected(id.error());
  node->id = id->value_or(std::to_string(node->rid));
  // Only an id given as an empty string ends here, since the default always has at least one
  // digit.
  if (node->id.empty()) return std::unexpected(refusal(command, "id", "an id cannot be empty"));
  auto text = text_field(spec, command, "text", kMaxTextBytes);
  if (!text) return std::unexpected(text.error());
  // Only this kind reads `item`, and needs it. A caller's text wins over the default one, even
  // when it is empty.
  if (node->kind == MenuNode::Kind::Predefined) {
    auto item = text_field(spec, command, "item", 32);
    if (!item) return std::unexpected(item.error());
    if (!*item) return std::unexpected(refusal(command, "item", "a predefined item needs `item`"));
    auto default_text = predefined_text(**item);
    if (!default_text) return std::unexpected(refusal(command, "item", "unknown predefined item \"" + **item + "\""));
    node->predefined = **item;
    node->text = text->value_or(*default_text);
  } else {
    node->text = text->value_or("");
  }
  auto enabled = bool_field(spec, command, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  node->enabled = enabled->value_or(true);
  auto checked = bool_field(spec, command, "checked");
  if (!checked) return std::unexpected(checked.error());
  // A wrong type for `checked` is refused for every kind, but the value is kept for check items
  // alone: a plain item described with checked true still ends up false.
  node->checked = node->kind == MenuNode::Kind::Check && checked->value_or(false);
  auto accel = text_field(spec, command, "accelerator", 256);
  if (!accel) return std::unexpected(accel.error());
  if (*accel) {
    auto parsed = parse_accelerator(**accel);
    if (!parsed) return std::unexpected(refusal(command, "accelerator", parsed.error()));
    node->accelerator = std::move(*parsed);
  }
  auto icon = icon_field(app, spec, command);
  if (!icon) return std::unexpected(icon.error());
  node->icon = std::move(*icon);

  auto items = spec.find("items");
  if (items != spec.end() && !items->is_null()) {
    // The kind is tested before the list is looked at, so even an empty list is refused on a plain
    // item.
    if (!node->is_container()) return std::unexpected(refusal(command, "items", "only a menu or a submenu holds items"));
    if (!items->is_array()) return std::unexpected(refusal(command, "items", "invalid type, expected a list"));
    std::vector<std::shared_ptr<MenuNode>> children;
    for (const auto& entry : *items) {
      // The same counter runs through the whole recursion, so a submenu with three new items adds
      // four to it. An existing item named by its id adds nothing here.
      auto child = resolve_item(app, entry, command, depth + 1, made);
      if (!child) return child;
      children.push_back(*child);
    }
    // Linked only after the whole list has resolved, so a bad entry leaves the existing items
    // named at this level where they were. The menus that lose items are collected in left_behind_
    // for the "new" command to report.
    if (auto r = insert_items(node, 0, children, &left_behind_); !r) return std::unexpected(r.error());
  }
  return node;
}

std::expected<std::shared_ptr<MenuNode>, std::string> MenuService::resolve_item(App& app, const Json& entry,
                                                                              std::string_view command, std::size_t depth,
                                                                              std::size_t& made) {
  // A natural number names an existing node and anything else goes to create, which refuses what
  // is not an object. So -1 and "7" get the same type error, while an unused 7 is "not found".
  if (auto rid = natural(entry)) {
    auto existing = get(*rid);
    if (!existing) return std::unexpected("menu item " + std::to_string(*rid) + " not found");
    return existing;
  }
  return create(app, entry, command, depth, made);
}

// Sets the bar again on each configured window that exists now, not just on the one that changed.
// A window with its own entry in window_menus_ uses that, and the others share app_menu_, which
// may still be null.
void MenuService::show_menus(App& app) {
  Desktop* d = app.desktop();
  if (!d) return;
  for (const auto& wc : app.context().windows) {
    const Window* w = app.get_window(wc.label);
    if (!w) continue;
    auto it = window_menus_.find(wc.label);
    (void)d->set_window_menu(*w, it != window_menus_.end() ? it->second : app_menu_);
  }
}

bool MenuService::handle(App& app, std::string_view command, CommandCall& call) {
  ServiceArgs args(command, call.body);
  // Lets a branch answer and leave in one return; the true says that the command was taken.
  auto done = [&](Result r) {
    call.reply.answer(r);
    return true;
  };
  auto fail = [&](const std::string& e) { return done(std::unexpected(e)); };
  auto target = [&]() -> std::expected<std::shared_ptr<MenuNode>, std::string> {
    auto rid = rid_arg(args, command);
    if (!rid) return std::unexpected(rid.error());
    auto node = get(*rid);
    if (!node) return std::unexpected("menu item " + std::to_string(*rid) + " not found");
    return node;
  };
  // The items of append, prepend and insert: resource ids or new items, one or a list.
  auto item_list = [&]() -> std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> {
    auto m = args.member("items");
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(refusal(command, "items", "command " + std::string(command) + " missing required key items"));
    // A single entry is wrapped in a list, so `items` of 7 and of [7] mean the same.
    Json list = (*m)->is_array() ? **m : Json::array({**m});
    std::vector<std::shared_ptr<MenuNode>> out;
    std::size_t made = 0;
    for (const auto& entry : list) {
      // New items start at depth 2, the level create gives to the children of a new menu. The
      // counter is shared by all entries, so the node limit holds for the call and not for each
      // entry.
      auto item = resolve_item(app, entry, command, 2, made);
      if (!item) return std::unexpected(item.error());
      out.push_back(*item);
    }
    return out;
  };

  if (command == "new") {
    if (call.body.is_bytes) return fail(refusal(command, "kind", "expected a map of the item's options"));
    // A body that is not an object, such as null, counts as no options. The static object lets
    // both branches of the conditional be references, so that spec can refer to the body itself.
    static const Json kNoOptions = Json::object();
    const Json& spec = call.body.value.is_object() ? call.body.value : kNoOptions;  // not copied
    std::size_t made = 0;
    auto node = create(app, spec, command, 1, made);
    // Items taken into the new menu left the menus they were in.
    for (const auto& left : std::exchange(left_behind_, {})) entries_changed(app, left);
    // Answered only after those reports, because an inner submenu may already have taken items
    // from another menu when a later entry fails.
    if (!node) return fail(node.error());
    return done(node_ref(*add(*node)));
  }
  if (command == "create_default") {
    auto sub = [](const char* text, std::vector<const char*> predefined) {
      Json items = Json::array();
      for (const char* p : predefined) items.push_back(Json{{"kind", "predefined"}, {"item", p}});
      return Json{{"kind", "submenu"}, {"text", text}, {"items", items}};
    };
    // The default bar is written as the JSON a caller could have sent and goes through the same
    // create, so predefined items get their usual texts. It makes 19 nodes: the menu, four
    // submenus and 14 items. All of them are new, so no other menu loses an item.
    Json spec = {{"kind", "menu"},
                 {"items", Json::array({sub("File", {"close_window", "quit"}),
                                        sub("Edit", {"undo", "redo", "separator", "cut", "copy", "paste", "select_all"}),
                                        sub("View", {"fullscreen"}),
                                        sub("Window", {"minimize", "maximize", "separator", "close_window"})})}};
    std::size_t made = 0;
    auto node = create(app, spec, command, 1, made);
    if (!node) return fail(node.error());
    return done(node_ref(*add(*node)));
  }

  // Looked up for all the remaining commands, but its error is held back until the command is
  // recognised. An unknown command must reach the final return unanswered, whatever its rid.
  auto node = target();
  if (command == "append" || command == "prepend" || command == "insert") {
    if (!node) return fail(node.error());
    // The current number of children is the position after the last one, which is what append
    // needs; insert replaces it below.
    std::size_t position = command == "prepend" ? 0 : (*node)->children.size();
    if (command == "insert") {
      auto pos = args.opt_unsigned("position");
      if (!pos) return fail(pos.error());
      if (!*pos) return fail(refusal(command, "position", "command insert missing required key position"));
      // Where size_t has 32 bits, a plain cast would wrap a huge position round to a small one.
      position = static_cast<std::size_t>(std::min<std::uint64_t>(**pos, SIZE_MAX));
    }
    auto items = item_list();
    if (!items) return fail(items.error());
    // Has to be worked out before insert_items, after which the items have this node as their
    // parent. If the node holds A and the call inserts A and a new C, only C is listed.
    std::vector<std::shared_ptr<MenuNode>> added;
    for (const auto& item : *items)
      if (item->parent.lock() != *node) added.push_back(item);
    std::vector<std::shared_ptr<MenuNode>> left;
    // On a refusal nothing has been registered yet, so items made for this call go away with the
    // list.
    if (auto r = insert_items(*node, position, *items, &left); !r) return fail(r.error());
    for (const auto& item : *items) add(item);
    // The menus that lost items are reported before the one that gained them, so a moved item is
    // seen to leave before it arrives.
    for (const auto& from : left) entries_changed(app, from);
    entries_changed(app, *node, std::move(added));
    return done(nullptr);
  }
  if (command == "remove") {
    if (!node) return fail(node.error());
    auto item_rid = rid_arg(args, command, "item");
    if (!item_rid) return fail(item_rid.error());
    auto item = get(*item_rid);
    // Only a direct child can be removed: an item inside a submenu of this node has that submenu
    // as its parent and is refused.
    if (!item || item->parent.lock() != *node)
      return fail("menu item " + std::to_string(*item_rid) + " is not in menu " + std::to_string((*node)->rid));
    detach(item);
    entries_changed(app, *node);
    return done(nullptr);
  }
  if (command == "remove_at") {
    if (!node) return fail(node.error());
    auto pos = args.opt_unsigned("position");
    if (!pos) return fail(pos.error());
    if (!*pos) return fail(refusal(command, "position", "command remove_at missing required key position"));
    // A position past the end is no error: with three children, position 3 answers null and
    // changes nothing.
    if (**pos >= (*node)->children.size()) return done(nullptr);
    // Held by a pointer of its own, since detach takes the entry out of children and the reply
    // still needs the item.
    auto item = (*node)->children[static_cast<std::size_t>(**pos)];
    detach(item);
    entries_changed(app, *node);
    return done(node_ref(*item));
  }
  if (command == "items") {
    if (!node) return fail(node.error());
    Json list = Json::array();
    for (const auto& c : (*node)->children) list.push_back(node_ref(*c));
    return done(list);
  }
  if (command == "get") {
    if (!node) return fail(node.error());
    auto id = args.text("id");
    if (!id) return fail(id.error());
    auto found = find_by_id(**node, *id);
    // An id that matches nothing is answered with null, whereas an unknown rid is an error.
    return done(found ? node_ref(*found) : Json(nullptr));
  }
  if (command == "popup") {
    if (!node) return fail(node.error());
    if (!(*node)->is_container()) return fail("only a menu or a submenu pops up");
    Desktop* d = app.desktop();
    if (!d) return fail("no desktop: this backend shows no windows");
    auto label = args.opt_text("window");
    if (!label) return fail(label.error());
    // Without a label the menu pops up in the window that sent the call.
    const std::string wl = label->value_or(call.origin.window);
    const Window* w = app.get_window(wl);
    if (!w) return fail("window not found: " + wl);
    std::optional<Point> at;
    auto pos = args.member("at");
    if (!pos) return fail(pos.error());
    if (*pos && !(*pos)->is_null()) {
      const Json& p = **pos;
      // Gives nothing for a missing, non-numeric or huge coordinate; the bound keeps the cast to
      // an integer in range. Rounding goes down on both sides of zero, so 10.7 becomes 10 and -0.5
      // becomes -1.
      auto coord = [&](const char* k) -> std::optional<std::int64_t> {
        auto it = p.is_object() ? p.find(k) : p.end();
        if (it == p.end() || !it->is_number()) return std::nullopt;
        const double v = it->get<double>();
        if (!std::isfinite(v) || std::fabs(v) > 1e9) return std::nullopt;
        return static_cast<std::int64_t>(std::floor(v));
      };
      auto x = coord("x"), y = coord("y");
      if (!x || !y) return fail(refusal(command, "at", "expected {x, y} in physical pixels"));
      at = Point{*x, *y};
    }
    // Copied into the callback, because the choice may come after this method has returned and
    // `call` is only a reference. The true below therefore means "taken", with the answer left to
    // the callback.
    Reply reply = call.reply;
    d->popup(app, *w, *node, at, [reply](std::expected<std::optional<std::string>, std::string> chosen) {
      // Three outcomes: an error, the chosen text, or null when nothing was chosen.
      if (!chosen) reply.err(chosen.error());
      else if (*chosen) reply.ok(**chosen);
      else reply.ok(nullptr);
    });
    return true;
  }
  if (command == "set_as_app_menu" || command == "set_as_window_menu") {
    if (!node) return fail(node.error());
    if ((*node)->kind != MenuNode::Kind::Menu) return fail("only a menu (kind menu) becomes a menu bar");
    std::shared_ptr<MenuNode> previous;
    if (command == "set_as_app_menu") {
      previous = std::exchange(app_menu_, *node);
    } else {
      auto label = args.opt_text("window");
      if (!label) return fail(label.error());
      const std::string wl = label->value_or(call.origin.window);
      // Tested before window_menus_[wl], because indexing the map adds an entry for whatever name
      // it is given.
      if (!app.get_window(wl)) return fail("window not found: " + wl);
      // Null if the window had no bar of its own, even when it was showing app_menu_ until now.
      previous = std::exchange(window_menus_[wl], *node);
    }
    show_menus(app);
    return done(previous ? node_ref(*previous) : Json(nullptr));
  }
  // Menus of the macOS application menu bar: there is no such bar here.
  if (command == "set_as_windows_menu_for_nsapp" || command == "set_as_help_menu_for_nsapp") {
    if (!node) return fail(node.error());
    return done(nullptr);
  }
  // Getter and setter are paired so that one kind rule covers both.
  const bool text_cmd = command == "text" || command == "set_text";
  const bool enabled_cmd = command == "is_enabled" || command == "set_enabled";
  const bool checked_cmd = command == "is_checked" || command == "set_checked";
  if (text_cmd || enabled_cmd || checked_cmd || command == "set_accelerator" || command == "set_icon") {
    if (!node) return fail(node.error());
    MenuNode& n = **node;
    if ((text_cmd || enabled_cmd) && n.kind == MenuNode::Kind::Menu) return fail("a menu has no text and no state");
    if (checked_cmd && n.kind != MenuNode::Kind::Check) return fail("only a check item is checked");
    if (command == "set_accelerator" &&
        (n.kind == MenuNode::Kind::Menu || n.kind == MenuNode::Kind::Submenu || n.kind == MenuNode::Kind::Predefined))
      return fail("only an item, a check item or an icon item has an accelerator");
    if (command == "set_icon" && n.kind != MenuNode::Kind::Icon && n.kind != MenuNode::Kind::Submenu)
      return fail("only an icon item or a submenu has an icon");
    // The getters leave here, before anything is changed or reported.
    if (command == "text") return done(n.text);
    if (command == "is_enabled") return done(n.enabled);
    if (command == "is_checked") return done(n.checked);
    if (command == "set_text") {
      // A body of raw bytes becomes an empty object and so ends in the missing-key answer below.
      Json spec = call.body.is_bytes ? Json::object() : call.body.value;
      auto text = spec.is_object() ? text_field(spec, command, "text", kMaxTextBytes)
                                   : std::expected<std::optional<std::string>, std::string>(std::optional<std::string>{});
      if (!text) return fail(text.error());
      if (!*text) return fail(refusal(command, "text", "command set_text missing required key text"));
      n.text = **text;
    } else if (command == "set_enabled") {
      auto v = flag_arg(args, command, "enabled");
      if (!v) return fail(v.error());
      n.enabled = *v;
    } else if (command == "set_checked") {
      auto v = flag_arg(args, command, "checked");
      if (!v) return fail(v.error());
      n.checked = *v;
    } else if (command == "set_accelerator") {
      auto text = args.opt_text("accelerator");
      if (!text) return fail(text.error());
      // No accelerator in the call removes the present one. A text that does not parse leaves it
      // as it was, since the assignment comes last.
      if (!*text) {
        n.accelerator.reset();
      } else {
        auto parsed = parse_accelerator(**text);
        if (!parsed) return fail(refusal(command, "accelerator", parsed.error()));
        n.accelerator = std::move(*parsed);
      }
    } else {  // set_icon
      Json spec = call.body.is_bytes ? Json::object() : call.body.value;
      auto icon = icon_field(app, spec.is_object() ? spec : Json::object(), command);
      if (!icon) return fail(icon.error());
      n.icon = std::move(*icon);
    }
    // Reached only after a setter has succeeded: the getters and the failures have returned
    // already.
    node_changed(app, *node);
    return done(nullptr);
  }
  return false;
}

// Flips a check item, then tells the web interface through an event which item was activated. The
// flip comes first, so the event carries the new state: activating an unchecked item sends checked
// true.
void menu_item_activated(App& app, MenuNode& item) {
  if (item.kind == MenuNode::Kind::Check) {
    item.checked = !item.checked;
    // node_changed needs the shared pointer, but only a reference is at hand, so the node is
    // looked up by its rid. The comparison makes sure that the entry found is this very item; if
    // it is not, the report is skipped and the event still goes out.
    if (auto* menus = app.service<MenuService>())
      if (auto node = menus->get(item.rid); node.get() == &item) node_changed(app, node);
  }
  Json payload = {{"id", item.id}, {"rid", item.rid}};
  if (item.kind == MenuNode::Kind::Check) payload["checked"] = item.checked;
  (void)app.emit(kMenuActivatedEvent, payload);
}

}  // namespace shell
