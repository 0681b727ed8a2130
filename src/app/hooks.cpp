/*
 * Ties the shell's start-up, window-close and second-launch events to the main window, desktop
 * sync and deep links. The two argument helpers decide what a launch asks for: staying in the
 * background, or opening links. Desktop sync state is optional throughout.
 */
#include "app/hooks.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "desktop_sync/mod.hpp"
#include "shell/services/startup.hpp"

namespace quorvane {

bool has_background_arg(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == kBackgroundArg) return true;
  return false;
}

// The prefix match is case-sensitive, and duplicates are kept.
std::vector<std::string> forwarded_links(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (a.starts_with(kDeepLinkPrefix)) out.push_back(a);
  return out;
}

std::expected<void, std::string> setup_hook(shell::App& app) {
  if (auto ds = app.state<desktop_sync::DesktopSync>()) desktop_sync::start_desktop_sync(*ds, app);
  if (has_background_arg(app.args())) {
    if (auto* w = app.get_window("main")) (void)w->hide();
  }
  // A failed registration becomes the result of setup; without the service, setup succeeds.
  if (auto* dl = app.service<shell::DeepLinkService>()) return dl->register_all(app);
  return {};
}

// While desktop sync is active, closing a window only hides it, so sync goes on; otherwise the
// close proceeds.
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  auto ds = app.state<desktop_sync::DesktopSync>();
  if (!ds || !desktop_sync::is_desktop_sync_active(*ds)) return;
  event.prevent_close();
  (void)window.hide();
}

namespace {
void show_and_forward(shell::App& app, const std::vector<std::string>& args) {
  if (auto* w = app.get_window("main")) {
    (void)w->show();
    (void)w->set_focus();
  }
  auto links = forwarded_links(args);
  // No event is sent for a launch without links.
  if (links.empty()) return;
  (void)app.emit(kDeepLinkEvent, common::Json(links));
}
}  // namespace

void single_instance_callback(shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
  (void)cwd;
  const bool background = has_background_arg(args);
  // A background launch forwards nothing, even if its arguments include links.
  if (!background) show_and_forward(app, args);
  // Said once it is handled, so that what it changed (or did not) can be looked at then.
  common::logger("quorvane::shell")
      ->info("A later launch was handed over ({})", background ? "in the background: nothing changed" : "shown");
}

}  // namespace quorvane
