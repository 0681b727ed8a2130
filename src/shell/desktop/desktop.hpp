#pragma once
// What the window, webview, menu and tray services ask of whatever shows the windows: the
// real GTK desktop under the WebKit backend, a fixed headless screen under the JSON-lines
// bridge. Loop thread only.
#include "shell/desktop/image.hpp"
#include "shell/desktop/menu_model.hpp"
#include "shell/loop/window.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::shell {

class App;

// Positions and sizes are physical pixels (logical pixels times the scale factor).
struct Point {
  std::int64_t x = 0, y = 0;
};
struct Size {
  std::int64_t width = 0, height = 0;
};
struct Rect {
  Point position;
  Size size;
  bool contains(Point p) const {
    return p.x >= position.x && p.y >= position.y && p.x < position.x + size.width && p.y < position.y + size.height;
  }
};

struct MonitorInfo {
  std::optional<std::string> name;
  Rect area;
  Rect work_area;
  double scale_factor = 1;
  bool primary = false;
};

// One window as it is now.
struct WindowFacts {
  std::string title;
  Point inner_position, outer_position;
  Size inner_size, outer_size;
  double scale_factor = 1;
  bool fullscreen = false, minimized = false, maximized = false, focused = false, decorated = true,
       resizable = true, maximizable = true, minimizable = true, closable = true, visible = true, enabled = true,
       always_on_top = false;
  std::string theme = "light";  // "light" or "dark"
};

// The web view inside its window: position relative to the window's content, and size.
struct WebviewFacts {
  Point position;
  Size size;
};

// A status icon as the tray service keeps it.
struct TrayState {
  std::string id;
  std::shared_ptr<const Image> icon;
  std::shared_ptr<MenuNode> menu;
  std::optional<std::string> title;    // text beside the icon
  std::optional<std::string> tooltip;  // what the tray shows on hover
  bool visible = true;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
  std::filesystem::path icon_dir;  // where icon files for the tray host are written
};

// A status icon shown by the desktop; removed when destroyed.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::expected<void, std::string> update(const TrayState& state) = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The one screen: shared by every window.
  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual std::expected<WindowFacts, std::string> window_facts(const Window& window) = 0;
  // The monitor the window is on; nothing when it is on none.
  virtual std::optional<MonitorInfo> current_monitor(const Window& window) = 0;
  virtual Point cursor_position() = 0;
  virtual std::expected<void, std::string> toggle_maximize(const Window& window) = 0;
  virtual std::expected<WebviewFacts, std::string> webview_facts(const Window& window) = 0;
  virtual std::expected<void, std::string> toggle_devtools(const Window& window) = 0;

  // Shows the menu at `at` (physical pixels within the window's content) or at the
  // pointer; `done` gets the id of the item chosen, or nothing when the menu was dismissed.
  using PopupDone = std::function<void(std::expected<std::optional<std::string>, std::string>)>;
  virtual void popup(App& app, const Window& window, std::shared_ptr<MenuNode> menu, std::optional<Point> at,
                     PopupDone done) = 0;
  // The window's menu bar; null removes it.
  virtual std::expected<void, std::string> set_window_menu(const Window& window, std::shared_ptr<MenuNode> menu) = 0;
  // What changed in a menu: the node's own fields (text, state, accelerator, icon), or,
  // with `entries`, the entries of the menu or submenu `node` (added, removed or moved;
  // `added` holds those new to it, each with what is below it). Menus on show (menu bars,
  // tray menus) change that much and no more.
  struct MenuChange {
    std::shared_ptr<MenuNode> node;
    bool entries = false;
    std::vector<std::shared_ptr<MenuNode>> added;
  };
  virtual void menu_changed(const MenuChange& change) = 0;

  virtual std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray(const TrayState& state) = 0;
};

}  // namespace quorvane::shell
