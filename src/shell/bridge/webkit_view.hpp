#pragma once
// One window of the WebKitGTK backend with its web view, shared by the backend's files:
// webkit.cpp (the page's channel, the window's life) and webkit_navigation.cpp (where the
// top-level page may go, and what the window shows when the front end cannot be shown).
// Loop thread only.
#include "common/http/proxy.hpp"
#include "shell/bridge/webkit.hpp"
#include "shell/bridge/webkit_page.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace quorvane::shell {

struct WebKitBackend::View {
  WebKitBackend* backend = nullptr;
  App* app = nullptr;
  Window* window = nullptr;
  std::string label;
  GtkWidget* gtk_window = nullptr;
  GtkWidget* box = nullptr;  // the menu bar (when there is one) above the web view
  WebKitWebView* webview = nullptr;
  // Counts committed page loads: a reply is delivered only to the page that made the call.
  std::uint64_t generation = 0;
  // The address of the page now shown. The web view's own address moves to the next page
  // as soon as a navigation starts, while the old page still runs and can still post, so
  // it is taken when a load commits. Same-page changes (fragment, history.pushState) keep
  // the origin, which is what the grants look at.
  std::string page_uri;
  // The address the window was opened on, and the origins its top-level page may have:
  // that address's, the front end's and (in a development build) the development origin's.
  std::string location;
  std::vector<std::string> origins;
  // The address the top-level load under way started from (before any redirect).
  std::string loading_uri;

  // ---- the program's own page ----
  // Loads of the front end that failed one after another: the page waits longer each time.
  unsigned failed_loads = 0;
  std::string retry_target;  // what the program's own page tries again
  std::string shown_page;    // its HTML while it is on show ("" otherwise)
  // Decided while a load was under way (its answer refused, a proxy's credentials turned
  // down), shown when that load ends in failure.
  std::optional<WindowFault> pending_fault;

  // ---- navigations ----
  // The last targets of navigations outside the origins, however the page or a server made
  // them: a top-level one is refused on its request, and only then is it known to be one.
  struct Navigation {
    std::string uri;
    bool redirect = false;
    std::string method;  // "GET", "POST", …
  };
  std::deque<Navigation> navigations;
  // When new windows were asked for lately (bounded: a script cannot open browser windows
  // without end).
  std::deque<std::chrono::steady_clock::time_point> new_windows;

  // ---- the web content process ----
  // When it ended lately (not on purpose); a reload waits longer after each, and after a
  // few in a short time the program's page says so.
  std::deque<std::chrono::steady_clock::time_point> process_ends;
  unsigned reload_source = 0;  // the pending reload's GLib source (0: none)

  // ---- the network ----
  // The proxy settings the web view was given: those of the rest of the program, read from
  // the environment when the window opened. The proxy's credentials answer its requests.
  common::ProxyEnvironment proxy_env;

  bool destroyed = false;
  ~View();
};

}  // namespace quorvane::shell
