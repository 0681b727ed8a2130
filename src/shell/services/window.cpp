/*
 * Answers questions about windows, web views and monitors, and carries out the toggles for
 * maximizing and developer tools. Each service finds the command in its own table and runs the
 * row's handler in the row's lane, and the value or error the handler returns becomes the reply.
 * Window handlers are given the desktop; web view handlers that need it fetch it through
 * webview_target. Facts are asked of the desktop anew on each call and turned into JSON by the
 * small functions at the top.
 */
#include "shell/services/window.hpp"

#include "common/json.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"

#include <cmath>
#include <limits>

namespace quorvane::shell {
using common::Json;

Json point_json(Point p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(Size s) { return Json{{"width", s.width}, {"height", s.height}}; }
// A monitor without a name is sent with name null, so the key is there in either case.
Json monitor_json(const MonitorInfo& m) {
  return Json{{"name", m.name ? Json(*m.name) : Json(nullptr)},
              {"position", point_json(m.area.position)},
              {"size", size_json(m.area.size)},
              {"workArea", Json{{"position", point_json(m.work_area.position)}, {"size", size_json(m.work_area.size)}}},
              {"scaleFactor", m.scale_factor}};
}

namespace {
using Result = std::expected<Json, std::string>;

// Turns the null desktop of a backend without windows into an error text, so that handlers can
// rely on having one.
std::expected<Desktop*, std::string> desktop_of(App& app) {
  if (Desktop* d = app.desktop()) return d;
  return std::unexpected(std::string("no desktop: this backend shows no windows"));
}

// The window a call names by `label`; the calling window when it names none.
std::expected<const Window*, std::string> target_window(App& app, const CommandCall& call, std::string_view command) {
  ServiceArgs args(command, call.body);
  auto label = args.opt_text("label");
  if (!label) return std::unexpected(label.error());
  // The label falls back to the window the call came from, so a page can ask about itself without
  // knowing its own label.
  const std::string name = label->value_or(call.origin.window);
  const Window* w = app.get_window(name);
  if (!w) return std::unexpected("window not found: " + name);
  return w;
}

// A whole number of physical pixels from a coordinate of the call.
std::expected<std::int64_t, std::string> coordinate(const ServiceArgs& args, std::string_view command,
                                                    std::string_view key) {
  auto m = args.member(key);
  if (!m) return std::unexpected(m.error());
  const std::string refuse = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  if (!*m) return std::unexpected(refuse + "command " + std::string(command) + " missing required key " + std::string(key));
  if (!(*m)->is_number()) return std::unexpected(refuse + "invalid type, expected a number");
  const double v = (*m)->get<double>();
  // The limit also keeps the conversion below within 64 bits; converting a double that does not
  // fit is undefined in C++.
  if (!std::isfinite(v) || std::fabs(v) > 1e12) return std::unexpected(refuse + "number out of range");
  // Rounds down rather than toward zero: -0.5 becomes -1, which lies left of a monitor starting at
  // 0, where plain truncation would give 0 and place the point on it.
  return static_cast<std::int64_t>(std::floor(v));
}

// What the fact commands read of a window.
Json title(const WindowFacts& f) { return Json(f.title); }
// The functions from title to is_always_on_top share one signature, because each can then be the
// template argument of `fact` below.
Json inner_position(const WindowFacts& f) { return point_json(f.inner_position); }
Json outer_position(const WindowFacts& f) { return point_json(f.outer_position); }
Json inner_size(const WindowFacts& f) { return size_json(f.inner_size); }
Json outer_size(const WindowFacts& f) { return size_json(f.outer_size); }
Json scale_factor(const WindowFacts& f) { return Json(f.scale_factor); }
Json theme(const WindowFacts& f) { return Json(f.theme); }
Json is_fullscreen(const WindowFacts& f) { return Json(f.fullscreen); }
Json is_minimized(const WindowFacts& f) { return Json(f.minimized); }
Json is_maximized(const WindowFacts& f) { return Json(f.maximized); }
Json is_focused(const WindowFacts& f) { return Json(f.focused); }
Json is_decorated(const WindowFacts& f) { return Json(f.decorated); }
Json is_resizable(const WindowFacts& f) { return Json(f.resizable); }
Json is_maximizable(const WindowFacts& f) { return Json(f.maximizable); }
Json is_minimizable(const WindowFacts& f) { return Json(f.minimizable); }
Json is_closable(const WindowFacts& f) { return Json(f.closable); }
Json is_visible(const WindowFacts& f) { return Json(f.visible); }
Json is_enabled(const WindowFacts& f) { return Json(f.enabled); }
Json is_always_on_top(const WindowFacts& f) { return Json(f.always_on_top); }

// Makes a table handler out of one reader. Get is fixed at compile time, so each instance is a
// plain function of the type the table holds, and call.name supplies the command name for error
// texts.
template <Json (*Get)(const WindowFacts&)>
Result fact(App& app, Desktop& d, CommandCall& call) {
  auto window = target_window(app, call, call.name);
  if (!window) return std::unexpected(window.error());
  auto facts = d.window_facts(**window);
  if (!facts) return std::unexpected(facts.error());
  return Get(*facts);
}

// Goes through the configured windows in their order and lists the labels for which a window
// exists now. A window whose label is not in the configuration would not appear.
Result all_windows(App& app, Desktop&, CommandCall&) {
  Json labels = Json::array();
  for (const auto& wc : app.context().windows)
    if (app.get_window(wc.label)) labels.push_back(wc.label);
  return labels;
}

Result available_monitors(App&, Desktop& d, CommandCall&) {
  Json list = Json::array();
  for (const auto& m : d.monitors()) list.push_back(monitor_json(m));
  return list;
}

// Gives the first monitor marked primary, or null when none is; having no primary monitor is not
// an error.
Result primary_monitor(App&, Desktop& d, CommandCall&) {
  for (const auto& m : d.monitors())
    if (m.primary) return monitor_json(m);
  return nullptr;
}

// Both coordinates are rounded down first. Where areas overlap, as with mirrored screens, the
// first monitor in the desktop's order wins; a point on no monitor gives null.
Result monitor_from_point(App&, Desktop& d, CommandCall& call) {
  ServiceArgs args("monitor_from_point", call.body);
  auto x = coordinate(args, "monitor_from_point", "x");
  if (!x) return std::unexpected(x.error());
  auto y = coordinate(args, "monitor_from_point", "y");
  if (!y) return std::unexpected(y.error());
  for (const auto& m : d.monitors())
    if (m.area.contains(Point{*x, *y})) return monitor_json(m);
  return nullptr;
}

Result cursor_position(App&, Desktop& d, CommandCall&) { return point_json(d.cursor_position()); }

// Concepts of other platforms' windows: a Linux window has neither.
Result not_on_linux(App&, Desktop&, CommandCall& call) {
  return std::unexpected(call.name + " is not supported on this platform");
}

// Null means that the desktop names no monitor for the window, which is different from the error
// for an unknown label.
Result current_monitor(App& app, Desktop& d, CommandCall& call) {
  auto window = target_window(app, call, "current_monitor");
  if (!window) return std::unexpected(window.error());
  auto m = d.current_monitor(**window);
  return m ? monitor_json(*m) : Json(nullptr);
}

// The facts are read first to decide whether to act. The caller gets null whether the window was
// toggled or left alone, so the reply does not tell which happened.
Result toggle_maximize(App& app, Desktop& d, CommandCall& call) {
  auto window = target_window(app, call, "internal_toggle_maximize");
  if (!window) return std::unexpected(window.error());
  auto facts = d.window_facts(**window);
  if (!facts) return std::unexpected(facts.error());
  // As the title bar's button: nothing happens to a window that cannot be maximized.
  if (facts->resizable && facts->maximizable) {
    if (auto r = d.toggle_maximize(**window); !r) return std::unexpected(r.error());
  }
  return nullptr;
}

#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &handler},
// Handlers in this table receive a Desktop reference, which WindowService::handle obtains before
// it calls them.
constexpr ServiceCommand<Result (*)(App&, Desktop&, CommandCall&)> kWindowCommands[] = {
    QUORVANE_WINDOW_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW

// A web view command's desktop and web view: the one named by `label`, else the caller's.
struct WebviewTarget {
  // The two references are borrowed, so a target is meant to be used within the call that made it
  // and not stored.
  Desktop& desktop;
  const Window& window;
  std::string label;
};
// Differs from target_window in falling back to the calling web view and in its error text. The
// lookup still goes through get_window, since a web view carries its window's label.
std::expected<WebviewTarget, std::string> webview_target(App& app, const CommandCall& call) {
  auto desktop = desktop_of(app);
  if (!desktop) return std::unexpected(desktop.error());
  ServiceArgs args(call.name, call.body);
  auto label = args.opt_text("label");
  if (!label) return std::unexpected(label.error());
  const std::string name = label->value_or(call.origin.webview);
  const Window* window = app.get_window(name);
  if (!window) return std::unexpected("webview not found: " + name);
  return WebviewTarget{**desktop, *window, name};
}

// Each window holds one web view of the same label.
Result all_webviews(App& app, const CommandCall&) {
  // Needs no desktop, so it answers even where the backend shows no windows.
  Json list = Json::array();
  for (const auto& wc : app.context().windows)
    if (app.get_window(wc.label)) list.push_back(Json{{"label", wc.label}, {"windowLabel", wc.label}});
  return list;
}

Result toggle_devtools(App& app, const CommandCall& call) {
  auto t = webview_target(app, call);
  if (!t) return std::unexpected(t.error());
  // Starts as refused: only a configured window with this label and devtools set allows it, so a
  // label missing from the configuration is refused too.
  bool allowed = false;
  for (const auto& wc : app.context().windows)
    if (wc.label == t->label) allowed = wc.devtools;
  if (!allowed) return std::unexpected("developer tools are turned off for webview " + t->label);
  auto r = t->desktop.toggle_devtools(t->window);
  // Success carries no value of its own, so null is sent in its place.
  return r ? Result(nullptr) : Result(std::unexpected(r.error()));
}

// Uses the web view's own facts, not the window's; webview_size does the same for the size.
Result webview_position(App& app, const CommandCall& call) {
  auto t = webview_target(app, call);
  if (!t) return std::unexpected(t.error());
  auto facts = t->desktop.webview_facts(t->window);
  if (!facts) return std::unexpected(facts.error());
  return point_json(facts->position);
}

Result webview_size(App& app, const CommandCall& call) {
  auto t = webview_target(app, call);
  if (!t) return std::unexpected(t.error());
  auto facts = t->desktop.webview_facts(t->window);
  if (!facts) return std::unexpected(facts.error());
  return size_json(facts->size);
}

#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &handler},
constexpr ServiceCommand<Result (*)(App&, const CommandCall&)> kWebviewCommands[] = {
    QUORVANE_WEBVIEW_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
}  // namespace

bool WindowService::handle(App& app, std::string_view command, CommandCall& call) {
  const auto* row = find_command(kWindowCommands, command);
  if (!row) return false;
  run_in_lane(app, *row, name(), call, [&app, row](CommandCall& c) {
    // Looked up when the work runs, not when it is queued. Without a desktop, each command of this
    // table gets the same error.
    auto desktop = desktop_of(app);
    c.reply.answer(desktop ? row->handler(app, **desktop, c) : Result(std::unexpected(desktop.error())));
  });
  return true;
}

bool WebviewService::handle(App& app, std::string_view command, CommandCall& call) {
  const auto* row = find_command(kWebviewCommands, command);
  if (!row) return false;
  // No desktop is looked up here, unlike in WindowService, because some of these handlers do
  // without one.
  run_in_lane(app, *row, name(), call, [&app, row](CommandCall& c) { c.reply.answer(row->handler(app, c)); });
  return true;
}

}  // namespace quorvane::shell
