#pragma once
// The application context the shell is built with: identity, the window, the front-end
// origins, the service settings and the access check. It never changes once built.
#include "common/json_fwd.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Quorvane";
  double width = 1440;
  double height = 900;
  std::string url = "index.html";  // an application path; "index.html" loads the front-end location
  bool visible = true;
  bool devtools = true;
  bool drag_drop_enabled = false;
};

// Who called: the window and web view labels and the page address, as the web view tells them.
struct CallOrigin {
  std::string window;
  std::string webview;
  std::string url;
};

// The grants that admitted a call travel with it: [{"scopeId": n or null, "context": ...}].
// The fs and opener services take their scopes from them.
using Grants = common::Json;

// Admits or refuses one call by its command key ("email_sync", "plugin:window|title").
using AccessCheck = std::function<std::expected<Grants, std::string>(const CallOrigin&, std::string_view key)>;

namespace acl {
class Authority;
}

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string frontend_url;     // hosted front-end origin
  std::string dev_url;          // development origin
  bool development_origin = false;  // granted (a development build), and the window may show it
  // "deep-link", "updater": behind a pointer, so that this header needs the JSON type by name only.
  std::shared_ptr<const common::Json> service_settings;
  struct Package {
    std::string name;
    int major = 0, minor = 0, patch = 0;
  } package;
  std::vector<std::string> bundle_icons;        // packaging icon files, in order
  std::vector<std::uint8_t> default_icon_rgba;  // 32 x 32 RGBA
  AccessCheck access_check;                      // empty: every call admitted
  // The access-control authority: its tables, and the scopes the fs and opener services apply.
  std::shared_ptr<const acl::Authority> acl;

  // The service settings: a JSON object, empty when none were given.
  const common::Json& settings() const;
  // The configuration of the window with that label (the last one listed), else the defaults.
  const WindowConfig& window_config(std::string_view label) const {
    static const WindowConfig defaults;
    const WindowConfig* found = &defaults;
    for (const auto& wc : windows)
      if (wc.label == label) found = &wc;
    return *found;
  }
};

}  // namespace quorvane::shell
