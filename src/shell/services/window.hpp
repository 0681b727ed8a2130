#pragma once
// The core "window" and "webview" services: what the web interface may read of its
// window and web view (positions, sizes, monitors, scale factor, theme, title, states),
// and the maximize toggle of the title bar. Answered by the desktop the backend shows.
#include "common/json_fwd.hpp"
#include "shell/loop/app.hpp"
#include "shell/desktop/desktop.hpp"

namespace quorvane::shell {

class WindowService final : public Service {
 public:
  std::string_view name() const override { return "window"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
};

class WebviewService final : public Service {
 public:
  std::string_view name() const override { return "webview"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
};

// The JSON forms of the replies.
common::Json point_json(Point p);
common::Json size_json(Size s);
common::Json monitor_json(const MonitorInfo& m);

}  // namespace quorvane::shell
