/*
 * Simulates a desktop by computing window geometry from each window's config and writing tray
 * state as JSON lines to a sink. Maximizing is just a label in a set, which the window facts and,
 * through them, the webview facts consult. Trays register themselves with the desktop through raw
 * pointers, so either side tells the other when it is destroyed. Menu changes are offered to the
 * registered trays, and the one whose menu holds the changed node reports it. Pop-ups go out as
 * prompts and finish when the answer arrives.
 */
#include "shell/desktop/headless.hpp"

#include "common/json.hpp"
#include "shell/desktop/menu_activation.hpp"
#include "shell/loop/app.hpp"

#include <algorithm>

namespace quorvane::shell {
using common::Json;

namespace {
MonitorInfo the_monitor() {
  MonitorInfo m;
  m.name = "headless";
  m.area = Rect{{0, 0}, {HeadlessDesktop::kScreenWidth, HeadlessDesktop::kScreenHeight}};
  m.work_area = m.area;
  m.scale_factor = 1;
  m.primary = true;
  return m;
}

// A tray's line: everything but its menu, which goes only when it is set or replaced (a
// menu holds up to 10000 items: a title's change does not resend them).
Json tray_line(const TrayState& s, bool with_menu) {
  Json line{{"type", "tray"},
            {"id", s.id},
            {"visible", s.visible},
            {"title", s.title ? Json(*s.title) : Json(nullptr)},
            {"tooltip", s.tooltip ? Json(*s.tooltip) : Json(nullptr)},
            {"icon", s.icon ? Json{{"width", s.icon->width}, {"height", s.icon->height}} : Json(nullptr)},
            {"iconAsTemplate", s.icon_as_template},
            {"menuOnLeftClick", s.menu_on_left_click}};
  // A missing "menu" key means the menu is unchanged, while an explicit null means the tray has
  // none.
  if (with_menu) line["menu"] = s.menu ? describe_menu(*s.menu) : Json(nullptr);
  return line;
}
}  // namespace

class HeadlessDesktop::Tray final : public TrayIcon {
 public:
  Tray(HeadlessDesktop& desktop, std::string id) : desktop_(&desktop), id_(std::move(id)) { desktop_->trays_.insert(this); }
  ~Tray() override {
    if (!desktop_) return;  // the desktop went first
    desktop_->trays_.erase(this);
    desktop_->sink_(Json{{"type", "tray"}, {"id", id_}, {"removed", true}});
  }
  void desktop_gone() { desktop_ = nullptr; }
  std::expected<void, std::string> update(const TrayState& state) override {
    // Menus are compared by pointer, before menu_ is overwritten below. The first update counts as
    // a new menu even when it is null, so a later title change with the same menu goes out without
    // it.
    const bool new_menu = !shown_ || state.menu != menu_;
    if (!desktop_) return {};
    desktop_->sink_(tray_line(state, new_menu));
    menu_ = state.menu;
    shown_ = true;
    return {};
  }
  // A change in this tray's menu, as much of it as changed.
  void menu_changed(const MenuChange& change) {
    // The changed node may sit deep in a submenu, so its root is what is matched against this
    // tray's menu. The caller has already ruled out a null node.
    if (!desktop_ || !menu_ || &root_of(*change.node) != menu_.get()) return;
    if (!change.entries) {
      desktop_->sink_(Json{{"type", "tray"}, {"id", id_}, {"menuItem", describe_node(*change.node)}});
      return;
    }
    // The entries in their order: those new to the menu whole, the others by reference.
    Json items = Json::array();
    for (const auto& c : change.node->children) {
      const bool added = std::find(change.added.begin(), change.added.end(), c) != change.added.end();
      items.push_back(added ? describe_menu(*c) : node_ref(*c));
    }
    desktop_->sink_(Json{{"type", "tray"},
                         {"id", id_},
                         {"menuItems", {{"rid", change.node->rid}, {"items", std::move(items)}}}});
  }

 private:
  HeadlessDesktop* desktop_;
  std::string id_;
  std::shared_ptr<MenuNode> menu_;
  bool shown_ = false;
};

std::vector<MonitorInfo> HeadlessDesktop::monitors() { return {the_monitor()}; }

std::optional<MonitorInfo> HeadlessDesktop::current_monitor(const Window&) { return the_monitor(); }

std::expected<WindowFacts, std::string> HeadlessDesktop::window_facts(const Window& window) {
  const WindowConfig* config = &app_.context().window_config(window.label());
  WindowFacts f;
  f.title = config->title;
  f.maximized = maximized_.contains(window.label());
  // A maximized window keeps the default position and takes the whole screen as its size.
  if (f.maximized) {
    f.inner_size = Size{kScreenWidth, kScreenHeight};
  } else {
    // Centred on the screen, without a frame: inner and outer are the same.
    f.inner_size = Size{static_cast<std::int64_t>(config->width), static_cast<std::int64_t>(config->height)};
    // An 800 x 600 window lands at (560, 240); one wider than the screen gets a negative x, such
    // as -40 for a width of 2000.
    f.inner_position = Point{(kScreenWidth - f.inner_size.width) / 2, (kScreenHeight - f.inner_size.height) / 2};
  }
  f.outer_position = f.inner_position;
  f.outer_size = f.inner_size;
  f.visible = window.visible();
  f.focused = window.focused();
  return f;
}

std::expected<void, std::string> HeadlessDesktop::toggle_maximize(const Window& window) {
  // erase returns 0 when the label was not in the set, and only then is it inserted, so each call
  // flips the state.
  if (!maximized_.erase(window.label())) maximized_.insert(window.label());
  return {};
}

std::expected<WebviewFacts, std::string> HeadlessDesktop::webview_facts(const Window& window) {
  auto facts = window_facts(window);
  if (!facts) return std::unexpected(facts.error());
  return WebviewFacts{Point{0, 0}, facts->inner_size};
}

// The driver plays the user: a prompt line shows it the menu, and its answer names the
// item chosen (its id) or is null for a menu dismissed.
void HeadlessDesktop::popup(App& app, const Window& window, std::shared_ptr<MenuNode> menu, std::optional<Point> at,
                            PopupDone done) {
  Json args = {{"window", window.label()},
               {"at", at ? Json{{"x", at->x}, {"y", at->y}} : Json(nullptr)},
               {"menu", describe_menu(*menu)}};
  // The callback holds the menu by shared_ptr so it outlives the wait, but app only by reference.
  // The answer is looked up in the menu as it stands on arrival, not as it was described. Each
  // path through the callback calls done once.
  app.prompt("menu", "popup", std::move(args), [&app, menu, done = std::move(done)](PromptAnswer answer) {
    if (!answer) return done(std::unexpected(answer.error()));
    if (answer->is_null()) return done(std::optional<std::string>{});
    if (!answer->is_string())
      return done(std::unexpected(std::string("the answer to a menu must be the id of an item, or null")));
    const std::string id = answer->get<std::string>();
    auto item = find_by_id(*menu, id);
    // Submenus and separators carry no choice; other predefined items can be chosen.
    if (!item || item->is_container() || (item->kind == MenuNode::Kind::Predefined && item->predefined == "separator"))
      return done(std::unexpected("the menu has no item " + id + " to choose"));
    if (!item->enabled) return done(std::unexpected("menu item " + id + " is disabled"));
    // The item's activation runs before done reports the choice.
    menu_item_activated(app, item);
    done(std::optional<std::string>(id));
  });
}

std::expected<std::unique_ptr<TrayIcon>, std::string> HeadlessDesktop::create_tray(const TrayState& state) {
  // The caller owns the tray; the desktop keeps only the raw pointer the constructor registered.
  // The update that follows sends the first line, menu included.
  auto tray = std::make_unique<Tray>(*this, state.id);
  (void)tray->update(state);
  return tray;
}

HeadlessDesktop::~HeadlessDesktop() {
  // Clears each tray's back pointer, so a tray that outlives the desktop does not touch the set or
  // the sink when it is updated or destroyed.
  for (Tray* t : trays_) t->desktop_gone();
}

void HeadlessDesktop::menu_changed(const MenuChange& change) {
  // The trays dereference the node without checking it.
  if (!change.node) return;
  for (Tray* t : trays_) t->menu_changed(change);
}

}  // namespace quorvane::shell
