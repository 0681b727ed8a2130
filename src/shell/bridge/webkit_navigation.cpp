// Where the window's top-level page may go, and what the window shows when the front end
// cannot be shown: the navigation rule, the program's own page and its retries, new
// windows, the ends of the web content process, and the web view's network settings.
#include "shell/bridge/webkit_navigation.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text/text.hpp"
#include "shell/access/page_url.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>

namespace quorvane::shell {
using common::Json;
using namespace std::chrono_literals;
using View = WebKitBackend::View;

namespace {

auto log() { return common::logger("quorvane::shell::webkit"); }

// WebKit's policy error for a load that a content rule stopped before its request left.
constexpr int kBlockedByContentRule = 104;
// The ends of the web content process that make the program's page say so, and the time
// within which they count.
constexpr std::size_t kEndsShown = 3;
constexpr auto kEndsWindow = 300s;
// New windows a page may ask for in a short time; more are not opened.
constexpr std::size_t kNewWindowsAtMost = 5;
constexpr auto kNewWindowsWindow = 10s;
// The name of the compiled rule list in the web view's cache folder.
constexpr const char* kRulesName = "quorvane-top-frame";

std::string current_uri(WebKitWebView* webview) {
  const char* uri = webview ? webkit_web_view_get_uri(webview) : nullptr;
  return uri ? uri : "";
}

std::string request_method(WebKitURIRequest* request) {
  const char* m = request ? webkit_uri_request_get_http_method(request) : nullptr;
  return m ? m : "GET";
}

std::string proxy_name(const View& view, const std::string& uri) {
  auto proxy = common::proxy_for(uri, view.proxy_env);
  return proxy ? proxy->name() : std::string();
}

template <class Clock>
void forget_older(std::deque<typename Clock::time_point>& times, typename Clock::duration window) {
  const auto now = Clock::now();
  while (!times.empty() && now - times.front() > window) times.pop_front();
}

void show_program_page(View& view, WindowFault fault) {
  view.pending_fault.reset();
  view.retry_target = fault.target;
  unsigned delay = 0;
  if (fault.kind == WindowFault::Kind::Crashed) {
    log()->error("{}: the window shows its own page and waits for the user to try {} again", describe(fault),
                 fault.target);
  } else {
    // 5 s, then 10, 20 and 30 s at most between tries.
    delay = std::min(30u, 5u << std::min(view.failed_loads, 3u));
    ++view.failed_loads;
    log()->warn("the front end cannot be reached: the window shows its own page and tries {} again in {} s ({})",
                fault.target, delay, describe(fault));
  }
  view.shown_page = program_page(fault, delay);
  webkit_web_view_load_html(view.webview, view.shown_page.c_str(), nullptr);
}

// What the program's page tries again when the page that failed is not the front end's.
std::string front_end_address(const View& view, const std::string& failed) {
  if (failed != "about:blank" && may_show(view, failed)) return failed;
  if (!view.loading_uri.empty() && view.loading_uri != "about:blank" && may_show(view, view.loading_uri))
    return view.loading_uri;
  if (!view.retry_target.empty()) return view.retry_target;
  return view.location;
}

// Whether a page of the front end is on show (rather than nothing yet, or the program's).
bool front_end_on_show(const View& view) {
  return !view.page_uri.empty() && view.page_uri != "about:blank" && may_show(view, view.page_uri);
}

// A top-level load that the content rule stopped before its request left. The failed
// address is the redirect's start for a redirect, the target for the page's own navigation.
void refused_on_request(View& view, const std::string& failed) {
  auto& navs = view.navigations;
  auto it = std::find_if(navs.rbegin(), navs.rend(), [&](const auto& n) { return !n.redirect && n.uri == failed; });
  if (it == navs.rend()) it = std::find_if(navs.rbegin(), navs.rend(), [](const auto& n) { return n.redirect; });
  if (it == navs.rend()) {
    log()->warn("the window refuses a page of another origin, on the way from {}", failed);
    return;
  }
  const View::Navigation nav = *it;
  navs.erase(std::next(it).base());
  log()->warn("the window refuses a page of another origin: {}", nav.uri);
  if (nav.redirect) {
    // The front end's address sends the window elsewhere. With a page of the front end on
    // show it stays; with none, the program's page says so and tries again.
    if (front_end_on_show(view)) return;
    WindowFault fault;
    fault.kind = WindowFault::Kind::Redirect;
    fault.target = front_end_address(view, failed);
    fault.detail = nav.uri;
    show_program_page(view, std::move(fault));
    return;
  }
  // The page itself sent the window there: the address opens with the system's handler,
  // unless it carried a form's body, which a browser's plain GET would not repeat.
  if (nav.method != "GET") {
    log()->warn("a form sent by {} to {} is not opened elsewhere", nav.method, nav.uri);
    return;
  }
  hand_to_opener(view, nav.uri);
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
  auto* view = static_cast<View*>(data);
  const std::string uri = current_uri(webview);
  if (event == WEBKIT_LOAD_STARTED) {
    view->loading_uri = uri;
    return;
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    if (uri != "about:blank" && may_show(*view, uri)) view->failed_loads = 0;
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  view->page_uri = uri;
  ++view->generation;
  if (uri != "about:blank") {
    view->shown_page.clear();
    view->pending_fault.reset();
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri) return FALSE;
    // Whether it is the top frame's is not known here (frames of other origins inside the
    // page are theirs to load): the content rule refuses a top-level one on its request.
    if (!may_show(*view, uri)) {
      if (view->navigations.size() == 16) view->navigations.pop_front();
      view->navigations.push_back({uri, webkit_navigation_action_is_redirect(action) != FALSE, request_method(request)});
    } else if (!view->shown_page.empty() && view->retry_target == uri) {
      log()->info("the window tries {} again ({})", uri,
                  webkit_navigation_action_is_user_gesture(action) ? "asked by the user" : "by itself");
    }
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
  const std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  if (!may_show(*view, uri)) {
    // The rule on the request stops these first; should one get this far, its answer is
    // still never shown.
    log()->warn("the window refuses a page of another origin: {}", uri);
    webkit_policy_decision_ignore(decision);
    auto it = std::find_if(view->navigations.rbegin(), view->navigations.rend(),
                           [&](const auto& n) { return n.uri == uri; });
    if (it != view->navigations.rend()) {
      const bool redirect = it->redirect;
      view->navigations.erase(std::next(it).base());
      if (!redirect) hand_to_opener(*view, uri);
    }
    return TRUE;
  }
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  const unsigned status = response ? webkit_uri_response_get_status_code(response) : 0;
  if (status < 400) return FALSE;
  // An error answer for the front end's own page is not the front end: the window shows
  // its own page and asks again.
  WindowFault fault;
  fault.kind = WindowFault::Kind::Status;
  fault.target = uri;
  fault.status = static_cast<int>(status);
  fault.proxy = proxy_name(*view, uri);
  if (!fault.proxy.empty() && uri.starts_with("https:")) {
    // Through a proxy, an https answer that carries no header at all is the proxy's to the
    // request for a tunnel, which the network layer hands on by its status alone; any
    // answer from the server through the tunnel has its own head.
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    SoupMessageHeadersIter iter;
    const char *name = nullptr, *value = nullptr;
    bool any = false;
    if (headers) {
      soup_message_headers_iter_init(&iter, headers);
      any = soup_message_headers_iter_next(&iter, &name, &value);
    }
    if (!any) fault.kind = WindowFault::Kind::ProxyAnswer;
  }
  view->pending_fault = std::move(fault);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* view = static_cast<View*>(data);
  const std::string failed = uri ? uri : "";
  log()->warn("page load failed: {}: {}", failed, error ? error->message : "");
  if (view->pending_fault) {
    WindowFault fault = std::move(*view->pending_fault);
    view->pending_fault.reset();
    fault.target = front_end_address(*view, failed);
    show_program_page(*view, std::move(fault));
    return TRUE;
  }
  if (error && error->domain == WEBKIT_POLICY_ERROR && error->code == kBlockedByContentRule) {
    refused_on_request(*view, failed);
    return TRUE;
  }
  // Only a page of the window's origins that the network did not bring replaces the page
  // shown. A load stopped on purpose (by the page, the user or the origin rule), one the web
  // view cannot show (a file type, a scheme), or one of another origin leaves it as it is.
  const bool not_the_network =
      !error || error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
      error->domain == WEBKIT_DOWNLOAD_ERROR ||
      (error->domain == WEBKIT_NETWORK_ERROR &&
       (error->code == WEBKIT_NETWORK_ERROR_CANCELLED || error->code == WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL ||
        error->code == WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST));
  if (not_the_network || failed == "about:blank" || !may_show(*view, failed)) return TRUE;
  WindowFault fault;
  fault.target = failed;
  fault.detail = error->message ? error->message : "";
  fault.proxy = proxy_name(*view, failed);
  // Through a proxy no connection to the front end is made here at all: one that failed
  // was the proxy's.
  fault.kind = fault.proxy.empty() ? WindowFault::Kind::Unreachable : WindowFault::Kind::ProxyUnreachable;
  show_program_page(*view, std::move(fault));
  return TRUE;
}

gboolean on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags flags,
                       gpointer data) {
  auto* view = static_cast<View*>(data);
  const std::string failed = uri ? uri : "";
  if (!may_show(*view, failed)) return FALSE;
  WindowFault fault;
  fault.kind = WindowFault::Kind::Certificate;
  fault.target = failed;
  fault.proxy = proxy_name(*view, failed);
  if (certificate) {
    gchar* issuer = g_tls_certificate_get_issuer_name(certificate);
    if (issuer) fault.detail = issuer;
    g_free(issuer);
  }
  log()->warn("the certificate shown for {} is not trusted (flags {:#x})", failed, static_cast<unsigned>(flags));
  show_program_page(*view, std::move(fault));
  return TRUE;
}

// The proxy's request for credentials: answered with those of its address, once. The
// page's own (a server's 401) is left to the web view.
gboolean on_authenticate(WebKitWebView* webview, WebKitAuthenticationRequest* request, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (!webkit_authentication_request_is_for_proxy(request)) return FALSE;
  const std::string host = common::ascii_lower(webkit_authentication_request_get_host(request)
                                                   ? webkit_authentication_request_get_host(request)
                                                   : "");
  const unsigned port = webkit_authentication_request_get_port(request);
  std::optional<common::Proxy> known;
  for (const char* scheme : {"https", "http"}) {
    auto p = common::proxy_for_scheme(scheme, view->proxy_env);
    if (p && p->port == port && (p->host == host || p->host == "[" + host + "]")) {
      known = std::move(p);
      break;
    }
  }
  const std::string name = known ? known->name() : host + ":" + std::to_string(port);
  const bool has_credentials = known && !known->username.empty();
  if (has_credentials && !webkit_authentication_request_is_retry(request)) {
    WebKitCredential* credential = webkit_credential_new(known->username.c_str(), known->password.c_str(),
                                                         WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
    return TRUE;
  }
  log()->warn("the proxy {} {}", name,
              has_credentials ? "refused the credentials of its address" : "asks for credentials its address does not hold");
  // What the window shows, once the load this held up has ended.
  if (webkit_web_view_is_loading(webview)) {
    WindowFault fault;
    fault.kind = WindowFault::Kind::ProxyCredentials;
    fault.proxy = name;
    fault.had_credentials = has_credentials;
    view->pending_fault = std::move(fault);
  }
  webkit_authentication_request_cancel(request);
  return TRUE;
}

gboolean reload_after_end(gpointer data) {
  auto* view = static_cast<View*>(data);
  view->reload_source = 0;
  if (view->destroyed) return G_SOURCE_REMOVE;
  if (!view->shown_page.empty()) {
    webkit_web_view_load_html(view->webview, view->shown_page.c_str(), nullptr);
  } else {
    webkit_web_view_reload(view->webview);
  }
  return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView* webview, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || view->destroyed) return;
  view->process_ends.push_back(std::chrono::steady_clock::now());
  forget_older<std::chrono::steady_clock>(view->process_ends, kEndsWindow);
  const std::size_t ends = view->process_ends.size();
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit" : "it crashed";
  if (view->reload_source) {
    g_source_remove(view->reload_source);
    view->reload_source = 0;
  }
  if (ends >= kEndsShown) {
    // A page that ends its process at every load would load for ever.
    WindowFault fault;
    fault.kind = WindowFault::Kind::Crashed;
    fault.count = static_cast<unsigned>(ends);
    const std::string uri = current_uri(webview);
    fault.target = uri != "about:blank" && may_show(*view, uri) ? uri : front_end_address(*view, uri);
    log()->error("web content process ended ({}), {} times within {} s", why, ends, kEndsWindow.count());
    show_program_page(*view, std::move(fault));
    return;
  }
  // 2 s, then 4 s: a page that ends its process at once does not reload in a tight loop.
  const unsigned pause_s = 2u << (ends - 1);
  log()->error("web content process ended ({}); the window loads its page again in {} s", why, pause_s);
  view->reload_source = g_timeout_add(pause_s * 1000, reload_after_end, view);
}

// window.open, a form or link aimed at a new window: the program has one window, so the
// address opens with the system's handler (as new-window links do), and the page stays.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* view = static_cast<View*>(data);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  forget_older<std::chrono::steady_clock>(view->new_windows, kNewWindowsWindow);
  if (view->new_windows.size() >= kNewWindowsAtMost) {
    log()->warn("a page asked for more than {} new windows within {} s: {} is not opened", kNewWindowsAtMost,
                kNewWindowsWindow.count(), uri);
    return nullptr;
  }
  view->new_windows.push_back(std::chrono::steady_clock::now());
  const std::string method = request_method(request);
  if (method != "GET") {
    log()->warn("a page asked for a new window with a form sent by {}: {} is not opened", method, uri);
    return nullptr;
  }
  log()->info("a page asked for a new window on {}: it opens with the system's handler", uri);
  hand_to_opener(*view, uri);
  return nullptr;
}

// A URL pattern of a content rule: the origin's addresses, as the web view writes them.
std::string origin_pattern(const std::string& origin) {
  auto parsed = acl::parse_page_url(origin);
  if (!parsed || parsed->host.empty()) return {};
  std::string text = parsed->scheme + "://" + parsed->host;
  if (!parsed->port.empty()) text += ":" + parsed->port;
  std::string pattern = "^";
  for (char c : text) {
    if (std::string_view(".*+?^$()[]{}|\\/").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "/";
}

struct RulesCompiled {
  View* view;
  std::string url;
};

void on_rules_compiled(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RulesCompiled> job(static_cast<RulesCompiled*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  g_object_unref(store);
  View* view = job->view;
  if (view->destroyed) {
    if (filter) webkit_user_content_filter_unref(filter);
    g_clear_error(&error);
    return;
  }
  if (filter) {
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view->webview), filter);
    webkit_user_content_filter_unref(filter);
  } else {
    // The answer of another origin is still refused, but only once its request has gone.
    log()->error("the rule that stops top-level requests to other origins could not be made: {}",
                 error ? error->message : "");
  }
  g_clear_error(&error);
  webkit_web_view_load_uri(view->webview, job->url.c_str());
}

}  // namespace

bool may_show(const View& view, std::string_view uri) {
  if (uri == "about:blank") return true;
  return std::any_of(view.origins.begin(), view.origins.end(),
                     [&](const std::string& origin) { return acl::same_origin(uri, origin); });
}

void hand_to_opener(View& view, const std::string& uri) {
  auto parsed = acl::parse_page_url(uri);
  static constexpr std::array<std::string_view, 4> kSchemes = {"http", "https", "mailto", "tel"};
  if (!parsed || std::find(kSchemes.begin(), kSchemes.end(), parsed->scheme) == kSchemes.end() || !view.app) {
    log()->warn("the window stays on its page: {} is not opened", uri);
    return;
  }
  CallOrigin origin{view.window->label(), view.label, view.page_uri};
  CallBody body{false, std::make_shared<const Json>(Json{{"url", uri}}), {}};
  view.app->handle_call(std::move(origin), "plugin:opener|open_url", std::move(body),
                        Reply([uri](bool ok, const Json& value) {
                          if (!ok)
                            log()->warn("{} was not opened: {}", uri,
                                        value.is_string() ? value.get<std::string>() : value.dump());
                        }));
}

std::string top_frame_rules(const std::vector<std::string>& origins) {
  // Every top-level document is stopped on its request, but for the origins' own.
  Json rules = Json::array();
  rules.push_back({{"trigger", {{"url-filter", ".*"}, {"resource-type", {"document"}}, {"load-context", {"top-frame"}}}},
                   {"action", {{"type", "block"}}}});
  for (const auto& origin : origins) {
    const std::string pattern = origin_pattern(origin);
    if (pattern.empty()) continue;
    rules.push_back({{"trigger", {{"url-filter", pattern}}}, {"action", {{"type", "ignore-previous-rules"}}}});
  }
  return rules.dump();
}

void watch_navigation(View* view) {
  GtkWidget* webview = GTK_WIDGET(view->webview);
  g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), view);
  g_signal_connect(webview, "load-failed", G_CALLBACK(on_load_failed), view);
  g_signal_connect(webview, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), view);
  g_signal_connect(webview, "authenticate", G_CALLBACK(on_authenticate), view);
  g_signal_connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), view);
  g_signal_connect(webview, "create", G_CALLBACK(on_create), view);
  g_signal_connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), view);
}

void load_guarded(View* view, const std::string& url, const std::optional<std::filesystem::path>& rules_folder) {
  if (!rules_folder) {
    log()->error("no folder for the rule that stops top-level requests to other origins");
    webkit_web_view_load_uri(view->webview, url.c_str());
    return;
  }
  const std::string rules = top_frame_rules(view->origins);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(rules_folder->c_str());
  webkit_user_content_filter_store_save(store, kRulesName, source, nullptr, on_rules_compiled,
                                        new RulesCompiled{view, url});
  g_bytes_unref(source);
}

void apply_proxy_settings(WebKitWebsiteDataManager* manager, const common::ProxyEnvironment& env) {
  auto http = common::proxy_for_scheme("http", env);
  auto https = common::proxy_for_scheme("https", env);
  std::string_view no_proxy = env.no_proxy;
  while (!no_proxy.empty() && no_proxy.front() == ' ') no_proxy.remove_prefix(1);
  while (!no_proxy.empty() && no_proxy.back() == ' ') no_proxy.remove_suffix(1);
  if ((!http && !https) || no_proxy == "*") {
    // As the program's other clients: no proxy variable, no proxy (whatever a desktop's own
    // settings say, which they do not read either).
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  // Given without the credentials, which answer the proxy's request for them.
  std::vector<std::string> ignored = common::no_proxy_entries(env.no_proxy);
  for (const char* loopback : {"localhost", "127.0.0.1", "::1"}) ignored.emplace_back(loopback);
  std::vector<const char*> hosts;
  for (const auto& h : ignored) hosts.push_back(h.c_str());
  hosts.push_back(nullptr);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(nullptr, hosts.data());
  if (http) webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http", http->address().c_str());
  if (https) webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", https->address().c_str());
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

void retry_from_program_page(View& view) {
  if (view.shown_page.empty() || view.retry_target.empty() || current_uri(view.webview) != "about:blank") return;
  log()->info("the window tries {} again (brought forward)", view.retry_target);
  webkit_web_view_load_uri(view.webview, view.retry_target.c_str());
}

WebKitBackend::View::~View() {
  if (reload_source) g_source_remove(reload_source);
}

}  // namespace quorvane::shell
