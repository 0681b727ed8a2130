#pragma once
// Where the window's top-level page may go and what the window shows instead
// (webkit_navigation.cpp). Loop thread only.
#include "shell/bridge/webkit_view.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::shell {

// Whether the window's top-level page may be `uri`: one of the window's origins, or the
// blank page that holds the program's own page.
bool may_show(const WebKitBackend::View& view, std::string_view uri);

// A link or script that would take the window elsewhere opens with the system's handler
// instead, through the opener and its access check, as the page's own call would.
void hand_to_opener(WebKitBackend::View& view, const std::string& uri);

// The web view's content rules (WebKit's JSON form): every top-level document is stopped on
// its request, before anything is sent, unless it is of one of the origins.
std::string top_frame_rules(const std::vector<std::string>& origins);

// Connects the web view's signals of navigation, loading, certificates, credentials, new
// windows and the web process's end.
void watch_navigation(WebKitBackend::View* view);

// Loads `url` once the rule of top_frame_rules is in place (compiled into `rules_folder`);
// without a folder, at once.
void load_guarded(WebKitBackend::View* view, const std::string& url,
                  const std::optional<std::filesystem::path>& rules_folder);

// The web view goes through the proxy the rest of the program uses: that of the environment
// (no_proxy honoured, loopback direct), its credentials given when it asks for them.
void apply_proxy_settings(WebKitWebsiteDataManager* manager, const common::ProxyEnvironment& env);

// While the program's page is on show: the front end is tried again at once.
void retry_from_program_page(WebKitBackend::View& view);

}  // namespace quorvane::shell
