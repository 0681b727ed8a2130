#pragma once
#include "shell/loop/app.hpp"

#include <expected>
#include <string>
#include <vector>

namespace quorvane {
inline constexpr std::string_view kBackgroundArg = "--background";
inline constexpr std::string_view kDeepLinkPrefix = "quorvane://";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

std::expected<void, std::string> setup_hook(shell::App& app);
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);
void single_instance_callback(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// The arguments of a second launch that are forwarded as links, in order.
std::vector<std::string> forwarded_links(const std::vector<std::string>& args);
bool has_background_arg(const std::vector<std::string>& args);
}  // namespace quorvane
