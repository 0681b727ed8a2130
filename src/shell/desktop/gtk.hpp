#pragma once
// The desktop of the real window: window facts read from GTK and GDK, menus as GTK menus
// (menu bars, pop-ups), status icons through StatusNotifier (libayatana-appindicator).
// Loop thread (GTK's main thread) only.
#include "shell/desktop/desktop.hpp"

#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <optional>
#include <set>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GObject GObject;
typedef void* gpointer;

namespace quorvane::shell {

class GtkDesktop final : public Desktop {
 public:
  // The GTK objects of a window that is still open.
  struct Target {
    GtkWidget* window = nullptr;  // the top-level GtkWindow
    GtkWidget* box = nullptr;     // the vertical box holding the menu bar and the web view
    WebKitWebView* webview = nullptr;
  };
  using Lookup = std::function<std::optional<Target>(const std::string& label)>;
  GtkDesktop(App& app, Lookup lookup);
  ~GtkDesktop() override;

  std::vector<MonitorInfo> monitors() override;
  std::expected<WindowFacts, std::string> window_facts(const Window& window) override;
  std::optional<MonitorInfo> current_monitor(const Window& window) override;
  Point cursor_position() override;
  std::expected<void, std::string> toggle_maximize(const Window& window) override;
  std::expected<WebviewFacts, std::string> webview_facts(const Window& window) override;
  std::expected<void, std::string> toggle_devtools(const Window& window) override;
  void popup(App& app, const Window& window, std::shared_ptr<MenuNode> menu, std::optional<Point> at,
             PopupDone done) override;
  std::expected<void, std::string> set_window_menu(const Window& window, std::shared_ptr<MenuNode> menu) override;
  void menu_changed(const MenuChange& change) override;
  std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray(const TrayState& state) override;

  // ---- for the menus and trays this desktop built ----
  App& app() { return app_; }
  std::optional<Target> target(const std::string& label) const { return lookup_(label); }
  // A GTK menu of the node's items; activating one runs `menu_item_activated`, with the
  // predefined actions acting on window `label`. A tracked menu follows changes of its
  // nodes for as long as it is on show.
  GtkWidget* build_menu(const std::shared_ptr<MenuNode>& container, const std::string& label, GtkAccelGroup* accel,
                        std::function<void(const std::string& id)> chosen, bool tracked);
  struct TrayHandle;
  void add_tray(TrayHandle* t) { trays_.insert(t); }
  void remove_tray(TrayHandle* t) { trays_.erase(t); }

 private:
  // What the items of one menu on show are made with.
  struct MenuContext {
    std::string label;                                // the window the predefined actions act on
    GtkAccelGroup* accel = nullptr;                   // a menu bar's accelerators
    std::function<void(const std::string&)> chosen;  // a pop-up's report of the item chosen
    bool tracked = false;
  };
  // A widget on show for a node: an item for its fields, or a menu shell for its entries.
  struct Tracker;
  struct Shown {
    GtkWidget* widget = nullptr;
    std::weak_ptr<MenuNode> node;
    bool shell = false;
    MenuContext ctx;
    Tracker* tracker = nullptr;
  };
  GtkWidget* make_item(const std::shared_ptr<MenuNode>& child, const MenuContext& ctx);
  void fill_shell(GtkWidget* shell, const std::shared_ptr<MenuNode>& container, const MenuContext& ctx);
  void track(const std::shared_ptr<MenuNode>& node, GtkWidget* widget, const MenuContext& ctx, bool shell);
  static void forget(gpointer data, GObject* gone);
  bool tracked_widget(const Shown& s) const;
  void apply_changes();
  void refill(const Shown& s, const std::shared_ptr<MenuNode>& container);
  void update_item(const Shown& s, const std::shared_ptr<MenuNode>& node);
  struct MenuBar {
    std::shared_ptr<MenuNode> menu;
    GtkWidget* bar = nullptr;
    GtkAccelGroup* accel = nullptr;
  };
  void clear_bar(const std::string& label, MenuBar& bar);
  void fill_bar(const std::string& label, MenuBar& bar);

  App& app_;
  Lookup lookup_;
  std::map<std::string, MenuBar> bars_;
  std::set<TrayHandle*> trays_;
  std::multimap<const MenuNode*, Shown> shown_;
  std::vector<MenuChange> pending_;
  unsigned change_source_ = 0;
  std::uint64_t tray_serial_ = 0;
};

}  // namespace quorvane::shell
