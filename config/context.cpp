/*
 * Fills one application context from constants built into the program and returns it by value.
 * Both URLs must have a scheme and something after it, or the build ends with an exception, so a
 * caller gets a whole context or none.
 */
#include "config/context.hpp"

#include <stdexcept>

namespace config {
using common::Json;

namespace {
void require_absolute_url(const std::string& url, const char* what) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0 || url.size() == scheme_end + 3)
    throw std::runtime_error(std::string("invalid built-in URL for ") + what + ": " + url);
}
}  // namespace

shell::AppContext build_generated_context() {
  shell::AppContext ctx;
  ctx.product_name = "Quorvane";
  ctx.version = "0.7.10";
  ctx.identifier = "tech.tessary.quorvane";
  ctx.windows.push_back(shell::WindowConfig{});
  ctx.dev_url = QUORVANE_DEV_URL;
  ctx.frontend_url = QUORVANE_FRONTEND_URL;
  require_absolute_url(ctx.dev_url, "the development origin");
  require_absolute_url(ctx.frontend_url, "the front-end location");
  ctx.service_settings["deep-link"] = Json{{"desktop", Json{{"schemes", Json::array({"quorvane"})}}}};
  ctx.service_settings["updater"] = Json{{"endpoints", Json::array({QUORVANE_UPDATER_ENDPOINT})}};
  // The same version as the text above, in numbers; change both together.
  ctx.package = {"Quorvane", 0, 7, 10};
  // 32 x 32, fully opaque.
  ctx.default_icon_rgba.resize(32 * 32 * 4);
  for (std::size_t i = 0; i < 32 * 32; ++i) {
    ctx.default_icon_rgba[i * 4 + 0] = 0x1f;
    ctx.default_icon_rgba[i * 4 + 1] = 0x3a;
    ctx.default_icon_rgba[i * 4 + 2] = 0x5f;
    ctx.default_icon_rgba[i * 4 + 3] = 0xff;
  }
  return ctx;
}
}  // namespace config
