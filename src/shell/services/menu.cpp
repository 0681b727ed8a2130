/*
 * Answers commands that build, change and show trees of menu nodes, each node known by a resource
 * id. A command is looked up in a static table and run as a step with a Request, which bundles the
 * call with its parsed arguments. Steps find their node through `nodes_`, read or change it, and
 * answer the call. New nodes are built and attached first and registered in `nodes_` last, so a
 * refused description leaves no ids behind there. After a change to a live tree the desktop, if
 * there is one, is told which node or container changed, and menu bars are pushed to the windows
 * again.
 */
#include "shell/services/menu.hpp"

#include "common/json.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"
#include "shell/services/image.hpp"

#include <cmath>
#include <utility>

namespace quorvane::shell {
using common::Json;

namespace {
using Result = std::expected<Json, std::string>;
// Counted in bytes of the string, not in characters: in UTF-8, 128 two-byte letters already fill
// an id. A text of exactly the limit is accepted.
constexpr std::size_t kMaxIdBytes = 256;
// Applies both when an item is created and when set_text changes it, so neither way gets round the
// other's bound.
constexpr std::size_t kMaxTextBytes = 4096;

// Gives argument errors one shape: key `icon` of command `new` reads "invalid args `icon` for
// command `new`: " and then the cause.
std::string refusal(std::string_view command, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + cause;
}

// `opt_unsigned` has two layers: the outer error is a malformed value, an empty inner optional a
// missing key. Both become an error here, so callers get a plain number or a message.
std::expected<std::uint64_t, std::string> rid_arg(const ServiceArgs& args, std::string_view command,
                                                  std::string_view key = "rid") {
  auto v = args.opt_unsigned(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(refusal(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  return **v;
}

// For flags the command cannot do without. Where a default exists, as in an item's description,
// `bool_field` is used instead and a missing flag is no error.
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
  // A missing key and an explicit null both give an empty optional, not an error. The caller
  // decides what that means: `create` falls back to a default, while set_text refuses it.
  auto it = spec.find(std::string(key));
  if (it == spec.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(refusal(command, key, "invalid type, expected a string"));
  // Bound by reference so that the length is checked before the string is copied; an oversized
  // text is refused without a copy.
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > max) return std::unexpected(refusal(command, key, "longer than " + std::to_string(max) + " bytes"));
  return std::optional<std::string>(s);
}

// Strict about type: 0, 1 or "true" are refused rather than converted. Missing and null give an
// empty optional, as in `text_field`.
std::expected<std::optional<bool>, std::string> bool_field(const Json& spec, std::string_view command,
                                                           std::string_view key) {
  auto it = spec.find(std::string(key));
  if (it == spec.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) return std::unexpected(refusal(command, key, "invalid type, expected a boolean"));
  return std::optional<bool>(it->get<bool>());
}

// Reads a JSON number as a resource id. Parsed text stores 7 as unsigned, but a value made from a
// signed C++ integer is not, so both forms are taken. The unsigned form is tested first because an
// id above the signed 64-bit range would not survive the second branch. -1, 7.0 and "7" give
// nothing.
std::optional<std::uint64_t> natural(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Every node of the subtree, the node first.
void walk(const std::shared_ptr<MenuNode>& node, std::vector<std::shared_ptr<MenuNode>>& out) {
  // The shared pointers in `out` keep the nodes alive, so a caller may drop them from other places
  // while it goes through the list.
  out.push_back(node);
  for (const auto& c : node->children) walk(c, out);
}

// The node's own fields changed.
void node_changed(App& app, const std::shared_ptr<MenuNode>& node) {
  // Without a desktop the change still stands in the tree; only the notification is skipped.
  if (Desktop* d = app.desktop()) d->menu_changed(Desktop::MenuChange{node, false, {}});
}
// The container's entries changed; `added` are new to it.
void entries_changed(App& app, const std::shared_ptr<MenuNode>& container,
                     std::vector<std::shared_ptr<MenuNode>> added = {}) {
  if (Desktop* d = app.desktop()) d->menu_changed(Desktop::MenuChange{container, true, std::move(added)});
}

// Has three outcomes: an empty pointer when no icon is given, the image, or an error for a bad or
// unknown id. Callers must not take the empty pointer for a failure; set_icon relies on it to
// clear an icon.
std::expected<std::shared_ptr<const Image>, std::string> icon_field(App& app, const Json& spec, std::string_view command) {
  auto it = spec.find("icon");
  if (it == spec.end() || it->is_null()) return std::shared_ptr<const Image>{};
  auto rid = natural(*it);
  if (!rid) return std::unexpected(refusal(command, "icon", "invalid type, expected the resource id of an image"));
  auto* images = app.service<ImageService>();
  // An absent image service and an unknown id give the same answer. The pointer shares ownership,
  // so a node keeps its image even after the image's own id is closed.
  auto image = images ? images->get(*rid) : nullptr;
  if (!image) return std::unexpected("image " + std::to_string(*rid) + " not found");
  return image;
}
}  // namespace

// Null for an unknown id; the steps turn that into their own error text.
std::shared_ptr<MenuNode> MenuService::get(std::uint64_t rid) const {
  auto it = nodes_.find(rid);
  return it == nodes_.end() ? nullptr : it->second;
}

// Registers a node with all that hangs below it, so items nested in a description can be named by
// id at once. Called only when the tree is complete and accepted. Returns its argument so that the
// call can be used inside a reply.
std::shared_ptr<MenuNode> MenuService::add(std::shared_ptr<MenuNode> node) {
  std::vector<std::shared_ptr<MenuNode>> all;
  walk(node, all);
  // Nodes that are already registered, such as existing items moved into a new menu, keep their
  // entry.
  for (const auto& n : all) nodes_.try_emplace(n->rid, n);
  return node;
}

// Closing a node closes the nodes below it too: they would otherwise stay, each kept by
// its own id, long after the menu that held them is gone.
bool MenuService::close_resource(App&, std::uint64_t rid) {
  auto it = nodes_.find(rid);
  if (it == nodes_.end()) return false;
  std::vector<std::shared_ptr<MenuNode>> below;
  // The subtree is collected before anything is erased: erasing the node's own entry invalidates
  // `it`, and the list keeps the nodes alive until the loop ends.
  walk(it->second, below);
  for (const auto& n : below) nodes_.erase(n->rid);
  return true;
}

// One node from its description; its new items are created with it. Nothing is kept
// until the caller adds the result.
std::expected<std::shared_ptr<MenuNode>, std::string> MenuService::create(App& app, const Json& spec,
                                                                          std::string_view command, std::size_t depth,
                                                                          std::size_t& made) {
  // Also catches what `resolve_item` could not read as an id, such as -1, 1.5 or a string, which
  // is why the message mentions a resource id.
  if (!spec.is_object()) return std::unexpected(refusal(command, "items", "invalid type, expected a resource id or an item"));
  // The depth is checked before the node is made and before its items are visited, which also
  // bounds the recursion between `create` and `resolve_item`.
  if (depth > kMaxMenuDepth) return std::unexpected("menus nest at most " + std::to_string(kMaxMenuDepth) + " levels deep");
  // Counted as they are made, so that a call describing too many stops before it builds them.
  if (++made > kMaxMenuNodes) return std::unexpected(too_many_nodes());
  auto node = std::make_shared<MenuNode>();
  // With no `kind` the node keeps the default that MenuNode starts with.
  auto kind_text = text_field(spec, command, "kind", 32);
  if (!kind_text) return std::unexpected(kind_text.error());
  if (*kind_text) {
    auto kind = kind_from_name(**kind_text);
    if (!kind)
      return std::unexpected(refusal(command, "kind",
                                     "unknown kind \"" + **kind_text +
                                         "\" (menu, submenu, item, check, icon or predefined expected)"));
    node->kind = *kind;
  }
  // Must come before the id is read, because the number serves as the default id.
  node->rid = next_resource_id();
  auto id = text_field(spec, command, "id", kMaxIdBytes);
  if (!id) return std::unexpected(id.error());
  // An item described without an id, given resource id 12, gets the id "12". The default applies
  // only to a missing or null id; an explicit "" passes through and is refused next.
  node->id = id->value_or(std::to_string(node->rid));
  if (node->id.empty()) return std::unexpected(refusal(command, "id", "an id cannot be empty"));
  auto text = text_field(spec, command, "text", kMaxTextBytes);
  if (!text) return std::unexpected(text.error());
  // A predefined item must name a known `item`, and its standard text is used unless the
  // description has a text of its own. Other kinds start with an empty text.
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
  // `checked` must be a boolean or absent for every kind, but only a check item keeps it; on the
  // others the state is false whatever was asked.
  node->checked = node->kind == MenuNode::Kind::Check && checked->value_or(false);
  auto accel = text_field(spec, command, "accelerator", 256);
  if (!accel) return std::unexpected(accel.error());
  // Parsed at creation, so a malformed accelerator refuses the item instead of surfacing when the
  // menu is shown.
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
    // Only reached when `items` is present and not null, so an ordinary item may carry `items:
    // null` without being refused.
    if (!node->is_container()) return std::unexpected(refusal(command, "items", "only a menu or a submenu holds items"));
    if (!items->is_array()) return std::unexpected(refusal(command, "items", "invalid type, expected a list"));
    std::vector<std::shared_ptr<MenuNode>> children;
    for (const auto& entry : *items) {
      // Items lie one level deeper than their container: with a new menu at depth 1, its submenu
      // is at 2 and that submenu's items at 3. `made` is passed by reference, so all branches draw
      // on one count.
      auto child = resolve_item(app, entry, command, depth + 1, made);
      if (!child) return child;
      children.push_back(*child);
    }
    // Attached only after every entry has resolved. Existing items may be taken from other menus
    // here; those menus are gathered in `left_behind_`, since the recursion has no other way to
    // hand them to the step that notifies the desktop.
    if (auto r = insert_items(node, 0, children, &left_behind_); !r) return std::unexpected(r.error());
  }
  return node;
}

std::expected<std::shared_ptr<MenuNode>, std::string> MenuService::resolve_item(App& app, const Json& entry,
                                                                              std::string_view command, std::size_t depth,
                                                                              std::size_t& made) {
  // A number means an existing node, which is neither counted in `made` nor checked against
  // `depth` here. Anything else is treated as the description of a new one.
  if (auto rid = natural(entry)) {
    auto existing = get(*rid);
    if (!existing) return std::unexpected("menu item " + std::to_string(*rid) + " not found");
    return existing;
  }
  return create(app, entry, command, depth, made);
}

void MenuService::show_menus(App& app) {
  Desktop* d = app.desktop();
  if (!d) return;
  for (const auto& wc : app.context().windows) {
    const Window* w = app.get_window(wc.label);
    if (!w) continue;
    // Looked up with `find`, not `[]`: an empty entry made by the lookup would from then on hide
    // the app menu from that window. A window's own menu wins over the app menu.
    auto it = window_menus_.find(wc.label);
    (void)d->set_window_menu(*w, it != window_menus_.end() ? it->second : app_menu_);
  }
}

// One command's call as the steps below see it.
struct MenuService::Request {
  App& app;
  std::string_view command;
  CommandCall& call;
  ServiceArgs args;

  // Returns true so that a step can answer and leave in one statement. `handle` does not look at
  // the step's result.
  bool done(Result r) {
    call.reply.answer(r);
    return true;
  }
  bool fail(const std::string& e) { return done(std::unexpected(e)); }
};

// False means only that the command is not in the table, and the call is then left unanswered. A
// command that is found gives true even when its step answers with an error.
bool MenuService::handle(App& app, std::string_view command, CommandCall& call) {
  using Step = bool (MenuService::*)(Request&);
// Turns each row of the command list into a table entry: the name as a string, its lane, scope and
// paths, and the member function that carries it out.
#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &MenuService::handler},
  static constexpr ServiceCommand<Step> kCommands[] = {QUORVANE_MENU_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
  const auto* row = find_command(kCommands, command);
  if (!row) return false;
  // `row` points into the static table, so it and `row->name` stay valid however late the lambda
  // runs. The Request is built inside from `c`, the call as the lane hands it over, not from
  // `call`.
  run_in_lane(app, *row, name(), call, [this, &app, row](CommandCall& c) {
    Request r{app, row->name, c, ServiceArgs(row->name, c.body)};
    (this->*row->handler)(r);
  });
  return true;
}

// The usual first stage of a step: turns the call's `rid` into a node, or into the error to answer
// with.
std::expected<std::shared_ptr<MenuNode>, std::string> MenuService::target(Request& r) {
  auto rid = rid_arg(r.args, r.command);
  if (!rid) return std::unexpected(rid.error());
  auto node = get(*rid);
  if (!node) return std::unexpected("menu item " + std::to_string(*rid) + " not found");
  return node;
}

// The items of append, prepend and insert: resource ids or new items, one or a list.
std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> MenuService::item_list(Request& r) {
  auto m = r.args.member("items");
  if (!m) return std::unexpected(m.error());
  if (!*m)
    return std::unexpected(
        refusal(r.command, "items", "command " + std::string(r.command) + " missing required key items"));
  // A single entry is wrapped, so 5 is handled as [5] and one description as a list of one.
  Json list = (*m)->is_array() ? **m : Json::array({**m});
  std::vector<std::shared_ptr<MenuNode>> out;
  // One count for the whole call: many small items in a list reach the limit just as one large
  // tree does.
  std::size_t made = 0;
  for (const auto& entry : list) {
    // Starts at depth 2 because the entries go into a container, which stands for level 1.
    auto item = resolve_item(r.app, entry, r.command, 2, made);
    if (!item) return std::unexpected(item.error());
    out.push_back(*item);
  }
  return out;
}

// new: a menu or item from the call's options.
bool MenuService::make_menu(Request& r) {
  static const Json kNoOptions = Json::object();
  // Stays on the empty object when the call's body is not one, so `new` without options still
  // makes a node with the defaults.
  const Json* spec = &kNoOptions;  // the call's options are not copied
  if (r.call.body.is_bytes) return r.fail(refusal(r.command, "kind", "expected a map of the item's options"));
  if (r.call.body.value().is_object()) spec = &r.call.body.value();
  std::size_t made = 0;
  auto node = create(r.app, *spec, r.command, 1, made);
  // Items taken into the new menu left the menus they were in.
  for (const auto& left : std::exchange(left_behind_, {})) entries_changed(r.app, left);
  // Checked only after the loop above: items may already have left their menus by the time a later
  // part of the description is refused, and those menus need redrawing all the same.
  if (!node) return r.fail(node.error());
  return r.done(node_ref(*add(*node)));
}

// create_default: the usual File, Edit, View and Window menus.
bool MenuService::make_default_menu(Request& r) {
  // Builds plain descriptions, so the default menus go through the same `create` as those of a
  // page, with the same checks, ids and standard texts.
  auto sub = [](const char* text, std::vector<const char*> predefined) {
    Json items = Json::array();
    for (const char* p : predefined) items.push_back(Json{{"kind", "predefined"}, {"item", p}});
    return Json{{"kind", "submenu"}, {"text", text}, {"items", items}};
  };
  const Json defaults = {{"kind", "menu"},
                         {"items", Json::array({sub("Ficheiro", {"close_window", "quit"}),
                                                sub("Editar", {"undo", "redo", "separator", "cut", "copy", "paste",
                                                               "select_all"}),
                                                sub("Ver", {"fullscreen"}),
                                                sub("Janela", {"minimize", "maximize", "separator", "close_window"})})}};
  std::size_t made = 0;
  auto node = create(r.app, defaults, r.command, 1, made);
  if (!node) return r.fail(node.error());
  return r.done(node_ref(*add(*node)));
}

// append, prepend and insert: the call's items into the menu at `position`.
bool MenuService::put_items(Request& r, const std::shared_ptr<MenuNode>& node, std::size_t position) {
  auto items = item_list(r);
  if (!items) return r.fail(items.error());
  // Worked out before the insertion, which gives the items their new parent. Items already in this
  // menu are only moved: appending b and a new c to a menu holding a and b reports c alone as
  // added.
  std::vector<std::shared_ptr<MenuNode>> added;
  for (const auto& item : *items)
    if (item->parent.lock() != node) added.push_back(item);
  std::vector<std::shared_ptr<MenuNode>> left;
  if (auto inserted = insert_items(node, position, *items, &left); !inserted) return r.fail(inserted.error());
  // Comes after the insertion, so items of a refused one are not registered.
  for (const auto& item : *items) add(item);
  // Menus that lost items are told before the one that gained them.
  for (const auto& from : left) entries_changed(r.app, from);
  entries_changed(r.app, node, std::move(added));
  return r.done(nullptr);
}

bool MenuService::append_items(Request& r) {
  auto node = target(r);
  if (!node) return r.fail(node.error());
  return put_items(r, *node, (*node)->children.size());
}

bool MenuService::prepend_items(Request& r) {
  auto node = target(r);
  if (!node) return r.fail(node.error());
  return put_items(r, *node, 0);
}

// insert: at "position" (past the end: at the end).
bool MenuService::insert_items_at(Request& r) {
  auto node = target(r);
  if (!node) return r.fail(node.error());
  auto pos = r.args.opt_unsigned("position");
  if (!pos) return r.fail(pos.error());
  if (!*pos) return r.fail(refusal(r.command, "position", "command insert missing required key position"));
  // Bounded before the cast: where `size_t` has 32 bits, position 4294967296 would otherwise wrap
  // to 0 and insert at the front.
  return put_items(r, *node, static_cast<std::size_t>(std::min<std::uint64_t>(**pos, SIZE_MAX)));
}

// remove: the item named by "item".
bool MenuService::remove_item(Request& r) {
  auto node = target(r);
  if (!node) return r.fail(node.error());
  auto item_rid = rid_arg(r.args, r.command, "item");
  if (!item_rid) return r.fail(item_rid.error());
  auto item = get(*item_rid);
  // An item deeper in the tree, or in another menu, is refused too: its direct parent must be the
  // menu named.
  if (!item || item->parent.lock() != *node)
    return r.fail("menu item " + std::to_string(*item_rid) + " is not in menu " + std::to_string((*node)->rid));
  detach(item);
  entries_changed(r.app, *node);
  return r.done(nullptr);
}

// remove_at: the item at "position"; nothing beyond the last.
bool MenuService::remove_item_at(Request& r) {
  auto node = target(r);
  if (!node) return r.fail(node.error());
  auto pos = r.args.opt_unsigned("position");
  if (!pos) return r.fail(pos.error());
  if (!*pos) return r.fail(refusal(r.command, "position", "command remove_at missing required key position"));
  // Answers null rather than an error: with three items, positions 0 to 2 remove one and 3 removes
  // nothing.
  if (**pos >= (*node)->children.size()) return r.done(nullptr);
  // A copy of the pointer, not a reference into `children`: the item has to outlive its place in
  // the list, since the reply still describes it.
  auto item = (*node)->children[static_cast<std::size_t>(**pos)];
  detach(item);
  entries_changed(r.app, *node);
  return r.done(node_ref(*item));
}

// items: all of them.
bool MenuService::read_items(Request& r) {
  auto node = target(r);
  if (!node) return r.fail(node.error());
  Json list = Json::array();
  // Direct items only; a submenu appears as one entry and is read by a call of its own.
  for (const auto& c : (*node)->children) list.push_back(node_ref(*c));
  return r.done(list);
}

// get: the one with that "id", at any depth.
bool MenuService::read_item(Request& r) {
  auto node = target(r);
  if (!node) return r.fail(node.error());
  auto id = r.args.text("id");
  if (!id) return r.fail(id.error());
  auto found = find_by_id(**node, *id);
  // No match is an answer of null, not an error.
  return r.done(found ? node_ref(*found) : Json(nullptr));
}

// Checks everything first and then hands over to the desktop. The call is answered later, from the
// callback: the chosen item's id, null when nothing was chosen, or the error.
bool MenuService::popup(Request& r) {
  auto node = target(r);
  if (!node) return r.fail(node.error());
  if (!(*node)->is_container()) return r.fail("only a menu or a submenu pops up");
  Desktop* d = r.app.desktop();
  if (!d) return r.fail("no desktop: this backend shows no windows");
  auto label = r.args.opt_text("window");
  if (!label) return r.fail(label.error());
  const std::string wl = label->value_or(r.call.origin.window);
  const Window* w = r.app.get_window(wl);
  if (!w) return r.fail("window not found: " + wl);
  // Left empty when `at` is missing or null, and passed on that way, so the desktop gets no
  // position rather than 0, 0.
  std::optional<Point> at;
  auto pos = r.args.member("at");
  if (!pos) return r.fail(pos.error());
  if (*pos && !(*pos)->is_null()) {
    const Json& p = **pos;
    auto coord = [&](const char* k) -> std::optional<std::int64_t> {
      auto it = p.is_object() ? p.find(k) : p.end();
      if (it == p.end() || !it->is_number()) return std::nullopt;
      const double v = it->get<double>();
      // Must precede the cast: converting a NaN or a double beyond the integer's range is
      // undefined behaviour.
      if (!std::isfinite(v) || std::fabs(v) > 1e9) return std::nullopt;
      // Rounds down rather than toward zero, so positions left of or above the origin behave like
      // the others: 12.7 gives 12 and -0.5 gives -1.
      return static_cast<std::int64_t>(std::floor(v));
    };
    auto x = coord("x"), y = coord("y");
    if (!x || !y) return r.fail(refusal(r.command, "at", "expected {x, y} in physical pixels"));
    at = Point{*x, *y};
  }
  // The Request ends with this step, so the callback carries its own copy of the reply and must
  // not capture `r`.
  Reply reply = r.call.reply;
  d->popup(r.app, *w, *node, at, [reply](std::expected<std::optional<std::string>, std::string> chosen) {
    if (!chosen) reply.err(chosen.error());
    else if (*chosen) reply.ok(**chosen);
    else reply.ok(nullptr);
  });
  // Nothing has been answered by this step itself at this point; that is the callback's part.
  return true;
}

// The menu named by "rid", if it is one that can become a menu bar.
std::expected<std::shared_ptr<MenuNode>, std::string> MenuService::bar_menu(Request& r) {
  auto node = target(r);
  if (!node) return std::unexpected(node.error());
  // Narrower than `is_container`: a submenu can pop up but cannot be a bar.
  if ((*node)->kind != MenuNode::Kind::Menu) return std::unexpected(std::string("only a menu (kind menu) becomes a menu bar"));
  return node;
}

// The menus show their new bar; the call answers the bar it replaced.
bool MenuService::bar_set(Request& r, const std::shared_ptr<MenuNode>& previous) {
  // The caller has already stored the new menu, so this pass over the windows picks it up.
  show_menus(r.app);
  return r.done(previous ? node_ref(*previous) : Json(nullptr));
}

bool MenuService::set_app_menu(Request& r) {
  auto node = bar_menu(r);
  if (!node) return r.fail(node.error());
  // Stores the new menu and yields the old one in one go, before `bar_set` runs.
  return bar_set(r, std::exchange(app_menu_, *node));
}

// set_as_window_menu: of the window named by "window", else the caller's.
bool MenuService::set_window_menu(Request& r) {
  auto node = bar_menu(r);
  if (!node) return r.fail(node.error());
  auto label = r.args.opt_text("window");
  if (!label) return r.fail(label.error());
  const std::string wl = label->value_or(r.call.origin.window);
  // Checked before `window_menus_[wl]` below, which would create an entry for a label that names
  // no window.
  if (!r.app.get_window(wl)) return r.fail("window not found: " + wl);
  return bar_set(r, std::exchange(window_menus_[wl], *node));
}

// Menus of the macOS application menu bar: there is no such bar here, so the menu named is
// accepted and nothing changes.
bool MenuService::no_menu_bar(Request& r) {
  // The menu must still exist, so a wrong id fails here as it does in the other commands.
  auto node = target(r);
  if (!node) return r.fail(node.error());
  return r.done(nullptr);
}

namespace {
// What an item must be for a command on its text, states, accelerator or icon; the
// refusal when it is not.
std::optional<std::string> has_text(const MenuNode& n) {
  // Guards the enabled state as well as the text.
  if (n.kind == MenuNode::Kind::Menu) return "a menu has no text and no state";
  return std::nullopt;
}
std::optional<std::string> checkable(const MenuNode& n) {
  if (n.kind != MenuNode::Kind::Check) return "only a check item is checked";
  return std::nullopt;
}
std::optional<std::string> has_accelerator(const MenuNode& n) {
  // Leaves the item, check and icon kinds.
  if (n.kind == MenuNode::Kind::Menu || n.kind == MenuNode::Kind::Submenu || n.kind == MenuNode::Kind::Predefined)
    return "only an item, a check item or an icon item has an accelerator";
  return std::nullopt;
}
std::optional<std::string> has_icon(const MenuNode& n) {
  if (n.kind != MenuNode::Kind::Icon && n.kind != MenuNode::Kind::Submenu)
    return "only an icon item or a submenu has an icon";
  return std::nullopt;
}
}  // namespace

// The item named by "rid", if it is what `fits` asks.
std::expected<std::shared_ptr<MenuNode>, std::string> MenuService::item(
    Request& r, std::optional<std::string> (*fits)(const MenuNode&)) {
  auto node = target(r);
  if (!node) return std::unexpected(node.error());
  // An empty result from `fits` means the node qualifies; a text is the reason it does not.
  if (auto refused = fits(**node)) return std::unexpected(*refused);
  return node;
}

// A change of the item's text, state, accelerator or icon, shown where the item is.
bool MenuService::changed(Request& r, const std::shared_ptr<MenuNode>& node) {
  node_changed(r.app, node);
  return r.done(nullptr);
}

bool MenuService::item_text(Request& r) {
  auto node = item(r, has_text);
  return node ? r.done((*node)->text) : r.fail(node.error());
}

bool MenuService::item_enabled(Request& r) {
  auto node = item(r, has_text);
  return node ? r.done((*node)->enabled) : r.fail(node.error());
}

bool MenuService::item_checked(Request& r) {
  auto node = item(r, checkable);
  return node ? r.done((*node)->checked) : r.fail(node.error());
}

bool MenuService::set_item_text(Request& r) {
  auto node = item(r, has_text);
  if (!node) return r.fail(node.error());
  // A body of raw bytes is read as an empty object, so it ends in the missing-key refusal below.
  Json spec = r.call.body.is_bytes ? Json::object() : r.call.body.value();
  auto text = spec.is_object() ? text_field(spec, r.command, "text", kMaxTextBytes)
                               : std::expected<std::optional<std::string>, std::string>(std::optional<std::string>{});
  if (!text) return r.fail(text.error());
  // Missing and null are refused, but "" is a valid text and clears the label.
  if (!*text) return r.fail(refusal(r.command, "text", "command set_text missing required key text"));
  (*node)->text = **text;
  return changed(r, *node);
}

bool MenuService::set_item_enabled(Request& r) {
  auto node = item(r, has_text);
  if (!node) return r.fail(node.error());
  auto v = flag_arg(r.args, r.command, "enabled");
  if (!v) return r.fail(v.error());
  (*node)->enabled = *v;
  return changed(r, *node);
}

bool MenuService::set_item_checked(Request& r) {
  auto node = item(r, checkable);
  if (!node) return r.fail(node.error());
  auto v = flag_arg(r.args, r.command, "checked");
  if (!v) return r.fail(v.error());
  (*node)->checked = *v;
  return changed(r, *node);
}

bool MenuService::set_item_accelerator(Request& r) {
  auto node = item(r, has_accelerator);
  if (!node) return r.fail(node.error());
  auto text = r.args.opt_text("accelerator");
  if (!text) return r.fail(text.error());
  // A call without an accelerator removes the one the item has.
  if (!*text) {
    (*node)->accelerator.reset();
  } else {
    // Parsed into a local first, so a refused text leaves the item's present accelerator in place.
    auto parsed = parse_accelerator(**text);
    if (!parsed) return r.fail(refusal(r.command, "accelerator", parsed.error()));
    (*node)->accelerator = std::move(*parsed);
  }
  return changed(r, *node);
}

bool MenuService::set_item_icon(Request& r) {
  auto node = item(r, has_icon);
  if (!node) return r.fail(node.error());
  Json spec = r.call.body.is_bytes ? Json::object() : r.call.body.value();
  // A missing or null `icon` yields an empty pointer, which takes the icon off the item; an
  // unknown image id fails before the node is touched.
  auto icon = icon_field(r.app, spec.is_object() ? spec : Json::object(), r.command);
  if (!icon) return r.fail(icon.error());
  (*node)->icon = std::move(*icon);
  return changed(r, *node);
}

}  // namespace quorvane::shell
