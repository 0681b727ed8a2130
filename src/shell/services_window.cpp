/*
 * Answers window and web view commands by reading the desktop's monitors and window facts and
 * turning them into JSON. Both handle methods first test the command name and return false, with
 * no answer sent, for a name they don't serve. For the rest they send one answer, a value or an
 * error text, and return true. Windows are looked up in App by label, with the caller's own label
 * as the default. The code keeps no state between calls apart from a constant table that maps
 * command names to window facts.
 */
#include "shell/services_window.hpp"

#include "shell/service_args.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <map>

namespace shell {
using common::Json;

Json point_json(Point p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(Size s) { return Json{{"width", s.width}, {"height", s.height}}; }
// The name becomes JSON null when the monitor has none, so the key is present either way. The work
// area is nested in the same position and size form as the full area.
Json monitor_json(const MonitorInfo& m) {
  return Json{{"name", m.name ? Json(*m.name) : Json(nullptr)},
              {"position", point_json(m.area.position)},
              {"size", size_json(m.area.size)},
              {"workArea", Json{{"position", point_json(m.work_area.position)}, {"size", size_json(m.work_area.size)}}},
              {"scaleFactor", m.scale_factor}};
}

namespace {
using Result = std::expected<Json, std::string>;

// Turns a null desktop into an error text, so that callers can dereference the pointer once they
// have checked the result.
std::expected<Desktop*, std::string> desktop_of(App& app) {
  if (Desktop* d = app.desktop()) return d;
  return std::unexpected(std::string("no desktop: this backend shows no windows"));
}

// The window a call names by `label`; the calling window when it names none.
std::expected<const Window*, std::string> target_window(App& app, const CommandCall& call, std::string_view command) {
  ServiceArgs args(command, call.body);
  auto label = args.opt_text("label");
  if (!label) return std::unexpected(label.error());
  // A label that is given but matches no window is an error below; it does not fall back to the
  // calling window.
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
  // A missing key and a value of the wrong type get different texts, both starting with the same
  // prefix that names the argument and the command.
  if (!*m) return std::unexpected(refuse + "command " + std::string(command) + " missing required key " + std::string(key));
  if (!(*m)->is_number()) return std::unexpected(refuse + "invalid type, expected a number");
  const double v = (*m)->get<double>();
  // The range check must come before the cast, because converting a double that doesn't fit into
  // an int64 is undefined behaviour. The limit of 1e12 is far inside the int64 range, and NaN and
  // infinity are refused as well.
  if (!std::isfinite(v) || std::fabs(v) > 1e12) return std::unexpected(refuse + "number out of range");
  // Rounds down rather than towards zero, so that points left of or above the origin land on the
  // right pixel: 10.7 gives 10 and -0.5 gives -1, where a plain cast would give 0.
  return static_cast<std::int64_t>(std::floor(v));
}

using FactGetter = std::function<Json(const WindowFacts&)>;
// The table serves twice: is_window_command accepts its keys as commands, and window_command calls
// the getter it finds. A new plain fact therefore needs just one entry here. The string_view keys
// point at literals, so they stay valid for the whole run.
const std::map<std::string_view, FactGetter>& fact_getters() {
  static const std::map<std::string_view, FactGetter> getters = {
      {"title", [](const WindowFacts& f) { return Json(f.title); }},
      {"inner_position", [](const WindowFacts& f) { return point_json(f.inner_position); }},
      {"outer_position", [](const WindowFacts& f) { return point_json(f.outer_position); }},
      {"inner_size", [](const WindowFacts& f) { return size_json(f.inner_size); }},
      {"outer_size", [](const WindowFacts& f) { return size_json(f.outer_size); }},
      {"scale_factor", [](const WindowFacts& f) { return Json(f.scale_factor); }},
      {"theme", [](const WindowFacts& f) { return Json(f.theme); }},
      {"is_fullscreen", [](const WindowFacts& f) { return Json(f.fullscreen); }},
      {"is_minimized", [](const WindowFacts& f) { return Json(f.minimized); }},
      {"is_maximized", [](const WindowFacts& f) { return Json(f.maximized); }},
      {"is_focused", [](const WindowFacts& f) { return Json(f.focused); }},
      {"is_decorated", [](const WindowFacts& f) { return Json(f.decorated); }},
      {"is_resizable", [](const WindowFacts& f) { return Json(f.resizable); }},
      {"is_maximizable", [](const WindowFacts& f) { return Json(f.maximizable); }},
      {"is_minimizable", [](const WindowFacts& f) { return Json(f.minimizable); }},
      {"is_closable", [](const WindowFacts& f) { return Json(f.closable); }},
      {"is_visible", [](const WindowFacts& f) { return Json(f.visible); }},
      {"is_enabled", [](const WindowFacts& f) { return Json(f.enabled); }},
      {"is_always_on_top", [](const WindowFacts& f) { return Json(f.always_on_top); }},
  };
  return getters;
}

// Commands about the whole desktop come first and ignore any label. From target_window on, a
// command needs an existing window, so moving a branch across that line changes which calls fail.
Result window_command(App& app, std::string_view command, CommandCall& call) {
  auto desktop = desktop_of(app);
  if (!desktop) return std::unexpected(desktop.error());
  Desktop& d = **desktop;
  if (command == "get_all_windows") {
    Json labels = Json::array();
    // Walks the configured windows and keeps those that App can find now, so the labels come in
    // configuration order.
    for (const auto& wc : app.context().windows)
      if (app.get_window(wc.label)) labels.push_back(wc.label);
    return labels;
  }
  if (command == "available_monitors") {
    Json list = Json::array();
    for (const auto& m : d.monitors()) list.push_back(monitor_json(m));
    return list;
  }
  if (command == "primary_monitor") {
    for (const auto& m : d.monitors())
      if (m.primary) return monitor_json(m);
    // Finding no monitor is a success whose value is JSON null, not an error.
    return nullptr;
  }
  if (command == "monitor_from_point") {
    ServiceArgs args(command, call.body);
    auto x = coordinate(args, command, "x");
    if (!x) return std::unexpected(x.error());
    auto y = coordinate(args, command, "y");
    if (!y) return std::unexpected(y.error());
    // The first monitor whose full area contains the point wins, with the work area playing no
    // part.
    for (const auto& m : d.monitors())
      if (m.area.contains(Point{*x, *y})) return monitor_json(m);
    return nullptr;
  }
  if (command == "cursor_position") return point_json(d.cursor_position());
  // Concepts of other platforms' windows: a Linux window has neither.
  if (command == "activity_name" || command == "scene_identifier")
    return std::unexpected(std::string(command) + " is not supported on this platform");

  auto window = target_window(app, call, command);
  if (!window) return std::unexpected(window.error());
  if (command == "current_monitor") {
    auto m = d.current_monitor(**window);
    return m ? monitor_json(*m) : Json(nullptr);
  }
  if (command == "internal_toggle_maximize") {
    auto facts = d.window_facts(**window);
    if (!facts) return std::unexpected(facts.error());
    // As the title bar's button: nothing happens to a window that cannot be maximized.
    if (facts->resizable && facts->maximizable) {
      if (auto r = d.toggle_maximize(**window); !r) return std::unexpected(r.error());
    }
    return nullptr;
  }
  auto getter = fact_getters().find(command);
  // For calls that come through handle this lookup succeeds, since is_window_command passes only
  // names answered above or present in the table.
  if (getter == fact_getters().end()) return std::unexpected(std::string());
  auto facts = d.window_facts(**window);
  if (!facts) return std::unexpected(facts.error());
  return getter->second(*facts);
}

// Must agree with the branches of window_command: a branch added there but not listed here is
// never reached, because handle turns the command away first. Commands from the fact table need no
// entry in the list.
bool is_window_command(std::string_view command) {
  static const std::string_view others[] = {"get_all_windows", "available_monitors", "primary_monitor",
                                            "monitor_from_point", "cursor_position", "activity_name",
                                            "scene_identifier", "current_monitor", "internal_toggle_maximize"};
  for (auto c : others)
    if (c == command) return true;
  return fact_getters().contains(command);
}
}  // namespace

// Returning true means the call has been answered, even when the answer is an error.
bool WindowService::handle(App& app, std::string_view command, CommandCall& call) {
  if (!is_window_command(command)) return false;
  auto r = window_command(app, command, call);
  call.reply.answer(r);
  return true;
}

bool WebviewService::handle(App& app, std::string_view command, CommandCall& call) {
  if (command != "get_all_webviews" && command != "webview_position" && command != "webview_size" &&
      command != "internal_toggle_devtools")
    return false;
  // Sends the answer and yields true, so each exit below can answer and leave in one return
  // statement.
  auto reply = [&](Result r) {
    call.reply.answer(r);
    return true;
  };
  // Answered before the desktop is fetched, so this list also works on a backend without one,
  // unlike get_all_windows.
  if (command == "get_all_webviews") {
    // Each window holds one web view of the same label.
    Json list = Json::array();
    for (const auto& wc : app.context().windows)
      if (app.get_window(wc.label)) list.push_back(Json{{"label", wc.label}, {"windowLabel", wc.label}});
    return reply(list);
  }
  auto desktop = desktop_of(app);
  if (!desktop) return reply(std::unexpected(desktop.error()));
  ServiceArgs args(command, call.body);
  auto label = args.opt_text("label");
  if (!label) return reply(std::unexpected(label.error()));
  // The default is the calling web view's label, which can be looked up as a window because the
  // two share one label.
  const std::string name = label->value_or(call.origin.webview);
  const Window* window = app.get_window(name);
  if (!window) return reply(std::unexpected("webview not found: " + name));
  if (command == "internal_toggle_devtools") {
    // Starts as false, so a window without an entry in the configuration is refused too. Otherwise
    // the devtools setting of the entry with this label decides.
    bool allowed = false;
    for (const auto& wc : app.context().windows)
      if (wc.label == name) allowed = wc.devtools;
    if (!allowed) return reply(std::unexpected("developer tools are turned off for webview " + name));
    auto r = (*desktop)->toggle_devtools(*window);
    return reply(r ? Result(nullptr) : Result(std::unexpected(r.error())));
  }
  auto facts = (*desktop)->webview_facts(*window);
  if (!facts) return reply(std::unexpected(facts.error()));
  // The name test at the top leaves just webview_position and webview_size here, so anything but
  // the first means the size.
  return reply(command == "webview_position" ? point_json(facts->position) : size_json(facts->size));
}

}  // namespace shell
