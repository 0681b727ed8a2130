#pragma once
// The desktop of the JSON-lines bridge: one fixed screen and window geometry (documented in
// docs/services.md), window states from the window model, tray icons mirrored to the
// driver as "tray" lines, and menus popped up as prompts the driver answers.
#include "common/json_fwd.hpp"
#include "shell/desktop/desktop.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace quorvane::shell {

class HeadlessDesktop final : public Desktop {
 public:
  using LineSink = std::function<void(const common::Json&)>;
  HeadlessDesktop(const App& app, LineSink sink) : app_(app), sink_(std::move(sink)) {}
  ~HeadlessDesktop() override;

  // The screen: one monitor of 1920 x 1080 at scale 1.
  static constexpr std::int64_t kScreenWidth = 1920, kScreenHeight = 1080;

  std::vector<MonitorInfo> monitors() override;
  std::expected<WindowFacts, std::string> window_facts(const Window& window) override;
  std::optional<MonitorInfo> current_monitor(const Window& window) override;
  Point cursor_position() override { return Point{0, 0}; }
  std::expected<void, std::string> toggle_maximize(const Window& window) override;
  std::expected<WebviewFacts, std::string> webview_facts(const Window& window) override;
  std::expected<void, std::string> toggle_devtools(const Window&) override { return {}; }
  void popup(App& app, const Window& window, std::shared_ptr<MenuNode> menu, std::optional<Point> at,
             PopupDone done) override;
  std::expected<void, std::string> set_window_menu(const Window&, std::shared_ptr<MenuNode>) override { return {}; }
  void menu_changed(const MenuChange& change) override;
  std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray(const TrayState& state) override;

  class Tray;

 private:
  const App& app_;
  LineSink sink_;
  std::set<std::string> maximized_;
  std::set<Tray*> trays_;
};

}  // namespace quorvane::shell
