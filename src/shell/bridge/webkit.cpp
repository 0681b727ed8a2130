#include "shell/bridge/webkit.hpp"

#include "common/text/hex.hpp"
#include "common/log.hpp"
#include "common/strict_json.hpp"
#include "common/text/text.hpp"
#include "shell/bridge/channel_json.hpp"
#include "shell/desktop/gtk.hpp"
#include "shell/access/page_url.hpp"

#include <gtk/gtk.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <limits>

namespace quorvane::shell {
using common::Json;

namespace {
// The page's channel: window.webkit.messageHandlers.quorvane.
constexpr const char* kChannel = "quorvane";
// Largest id a page number can carry without losing precision.
constexpr std::uint64_t kMaxSafeId = (std::uint64_t{1} << 53) - 1;
// Of a message the reader refused, the beginning is searched for its id.
constexpr std::size_t kKeptOfLongMessage = std::size_t{64} << 10;

auto log() { return common::logger("quorvane::shell::webkit"); }

// Non-ASCII escaped: the text is spliced into script source, where U+2028 and U+2029
// are line ends for older engines.
std::string js_literal(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

bool same_key(std::string_view given, std::string_view key) {
  return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

// Posted work runs through GTK's main loop; quit ends gtk_main.
class GtkLoopDriver final : public LoopDriver {
 public:
  void schedule(std::function<void()> work) override {
    auto* heap = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  void run() override { gtk_main(); }
  void stop() override {
    auto quit = [](gpointer) -> gboolean {
      if (gtk_main_level() > 0) gtk_main_quit();
      return G_SOURCE_REMOVE;
    };
    if (g_main_context_is_owner(g_main_context_default())) {
      quit(nullptr);
    } else {
      g_idle_add(quit, nullptr);
    }
  }
};

std::string random_key() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return common::hex_lower(bytes);
}

constexpr const char* kInitScript = R"JS((function () {
  "use strict";
  if (window.__QUORVANE__) return;
  var KEY = @KEY@;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.quorvane;
  if (!channel) return;
  // Taken now, before the page's own scripts could replace them.
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var toBase64 = window.btoa.bind(window);
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();

  function base64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return toBase64(s);
  }

  // invoke(command key, arguments): a promise of the JSON result; rejected with the error text.
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var msg = { key: KEY, id: id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer) {
        msg.bodyBase64 = base64(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        msg.bodyBase64 = base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        msg.body = args === undefined ? {} : args;
      }
      var text;
      try {
        text = stringify(msg);
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      post(text);
    });
  }

  // listen(event name, handler({event, payload})): returns the function that stops it.
  function listen(name, handler) {
    var set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    set.add(handler);
    return function () { set.delete(handler); };
  }

  Object.defineProperty(window, "__QUORVANE_IPC__", {
    value: Object.freeze({
      reply: function (id, ok, value) {
        var p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        (ok ? p.resolve : p.reject)(value);
      },
      event: function (name, payload) {
        var set = listeners.get(name);
        if (!set) return;
        Array.from(set).forEach(function (h) {
          try { h({ event: name, payload: payload }); } catch (e) { console.error(e); }
        });
      }
    })
  });
  Object.defineProperty(window, "__QUORVANE__", { value: Object.freeze({ invoke: invoke, listen: listen }) });

  // A link that would open a new window, or take the window to another origin, opens with
  // the system's handler instead (the window would refuse the other origin's page anyway,
  // and refusing it late would cut off this page's requests under way).
  var schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el instanceof HTMLAnchorElement || el instanceof HTMLAreaElement) { link = el; break; }
    }
    if (!link || !link.href) return;
    var url;
    try { url = new URL(link.href); } catch (_) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    if (link.target !== "_blank" && !e.ctrlKey && !e.shiftKey && url.origin === location.origin) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(function (err) { console.error(err); });
  });
})();
)JS";
}  // namespace

// ---- the page's messages and the scripts that answer them ----

std::optional<PageCall> parse_page_message(std::string_view text, std::string_view invocation_key) {
  if (invocation_key.empty()) return std::nullopt;
  // The init script writes the key first. A message that does not begin with this launch's
  // key is dropped before anything is built from it, whatever its size or shape.
  const std::string prefix = "{\"key\":" + js_literal(Json(std::string(invocation_key)));
  if (text.size() < prefix.size() || !same_key(text.substr(0, prefix.size()), prefix)) return std::nullopt;

  auto parsed = common::parse_json(text, kChannelLimits);
  if (!parsed) {
    // Still answered when its id can be read.
    auto fields = recover_top_level(text.substr(0, std::min(text.size(), kKeptOfLongMessage)));
    if (!fields.id || !fields.id->is_number_unsigned() || fields.id->get<std::uint64_t>() > kMaxSafeId)
      return std::nullopt;
    PageCall call;
    call.id = fields.id->get<std::uint64_t>();
    call.refusal = "malformed call: " + (parsed.error().kind == common::JsonError::Kind::Syntax
                                             ? std::string("not a JSON object")
                                             : parsed.error().message);
    return call;
  }
  Json& msg = *parsed;
  if (!msg.is_object()) return std::nullopt;
  auto key = msg.find("key");
  if (key == msg.end() || !key->is_string() || !same_key(key->get_ref<const std::string&>(), invocation_key))
    return std::nullopt;
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > kMaxSafeId) return std::nullopt;
  PageCall call;
  call.id = id->get<std::uint64_t>();
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    call.refusal = "malformed call: \"cmd\" must be a string";
    return call;
  }
  call.cmd = cmd->get<std::string>();
  auto body = take_call_body(msg);
  if (!body) {
    call.refusal = "malformed call: \"bodyBase64\" is not base64";
    return call;
  }
  call.body = std::move(*body);
  return call;
}

std::string page_init_script(std::string_view invocation_key) {
  std::string script = kInitScript;
  const std::string marker = "@KEY@";
  script.replace(script.find(marker), marker.size(), js_literal(Json(std::string(invocation_key))));
  return script;
}

std::string reply_script(std::uint64_t id, bool ok, const Json& value) {
  return "window.__QUORVANE_IPC__&&window.__QUORVANE_IPC__.reply(" + std::to_string(id) + "," +
         (ok ? "true" : "false") + "," + js_literal(value) + ");";
}

std::string event_script(std::string_view name, const Json& payload) {
  return "window.__QUORVANE_IPC__&&window.__QUORVANE_IPC__.event(" + js_literal(Json(std::string(name))) + "," +
         js_literal(payload) + ");";
}

// ---- the backend ----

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
  // Loads of the page that failed one after another: the error page waits longer each time.
  unsigned failed_loads = 0;
  std::string retry_target;  // what the program's own page tries again
  // The last targets of navigations outside those origins: address, and whether a redirect.
  std::deque<std::pair<std::string, bool>> navigations;
  bool destroyed = false;
};

// Reads the page's messages one after another on a thread of its own: a large message
// costs that thread, never the loop that runs the windows.
struct WebKitBackend::Reader {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;

  void push(std::function<void()> job) {
    {
      std::lock_guard l(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }
  static void run(std::shared_ptr<Reader> self) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(self->mu);
        self->cv.wait(l, [&] { return !self->jobs.empty(); });
        job = std::move(self->jobs.front());
        self->jobs.pop_front();
      }
      job();
    }
  }
};

namespace {
std::string current_uri(WebKitWebView* webview) {
  const char* uri = webview ? webkit_web_view_get_uri(webview) : nullptr;
  return uri ? uri : "";
}

void evaluate(WebKitWebView* webview, const std::string& script) {
  webkit_web_view_evaluate_javascript(webview, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<WebKitBackend::View*>(data);
  // The shell decides: the close rule may cancel the close and hide the window instead.
  if (!view->destroyed && view->app) view->app->request_close(view->label);
  return TRUE;
}

// Whether the window's top-level page may be `uri`: one of the window's origins, or the
// blank page that holds the program's own error page.
bool may_show(const WebKitBackend::View& view, std::string_view uri) {
  if (uri == "about:blank") return true;
  return std::any_of(view.origins.begin(), view.origins.end(),
                     [&](const std::string& origin) { return acl::same_origin(uri, origin); });
}

// A link or script that would take the window elsewhere opens with the system's handler
// instead, through the opener and its access check, as the page's own call would.
void hand_to_opener(WebKitBackend::View& view, const std::string& uri) {
  auto parsed = acl::parse_page_url(uri);
  static constexpr std::array<std::string_view, 4> kSchemes = {"http", "https", "mailto", "tel"};
  if (!parsed || std::find(kSchemes.begin(), kSchemes.end(), parsed->scheme) == kSchemes.end() || !view.app) {
    log()->warn("the window stays on its page: {} is not opened", uri);
    return;
  }
  CallOrigin origin{view.window->label(), view.label, view.page_uri};
  view.app->handle_call(std::move(origin), "plugin:opener|open_url", CallBody{false, Json{{"url", uri}}, {}},
                        Reply([uri](bool ok, const Json& value) {
                          if (!ok) log()->warn("{} was not opened: {}", uri, value.is_string() ? value.get<std::string>() : value.dump());
                        }));
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
  auto* view = static_cast<WebKitBackend::View*>(data);
  if (event == WEBKIT_LOAD_FINISHED) {
    if (may_show(*view, current_uri(webview)) && current_uri(webview) != "about:blank") view->failed_loads = 0;
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  view->page_uri = current_uri(webview);
  ++view->generation;
}

// The top-level page is never one of another origin, however it was reached: its answer is
// refused. A navigation's target is known before any frame's load starts, but not whether it
// is the top frame's, so the last targets are kept until an answer shows which it was.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* view = static_cast<WebKitBackend::View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && !may_show(*view, uri)) {
      if (view->navigations.size() == 16) view->navigations.pop_front();
      view->navigations.emplace_back(uri, webkit_navigation_action_is_redirect(action) != FALSE);
    }
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
  const std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  if (may_show(*view, uri)) return FALSE;
  log()->warn("the window refuses a page of another origin: {}", uri);
  webkit_policy_decision_ignore(decision);
  // Where the page itself sent the window (a script; links are taken over by the init
  // script), the address opens with the system's handler; a redirect's target does not.
  auto it = std::find_if(view->navigations.rbegin(), view->navigations.rend(),
                         [&](const auto& n) { return n.first == uri; });
  if (it != view->navigations.rend()) {
    const bool redirect = it->second;
    view->navigations.erase(std::next(it).base());
    if (!redirect) hand_to_opener(*view, uri);
  }
  return TRUE;
}

// The program's own page for a front end that cannot be reached: it says so, in the
// language of its users, and tries again by itself, at a button or at F5 / Ctrl+R.
constexpr const char* kUnreachablePage = R"HTML(<!doctype html>
<html lang="pt-PT"><head><meta charset="utf-8"><title>Quorvane</title>
<style>
body { font: 16px/1.5 sans-serif; margin: 0; height: 100vh; display: flex; align-items: center;
       justify-content: center; background: #f4f6f9; color: #1f3a5f; }
main { max-width: 32em; padding: 2em; text-align: center; }
h1 { font-size: 1.4em; margin: 0 0 .6em; }
button { font: inherit; padding: .5em 1.4em; border: 0; border-radius: 4px; background: #1f3a5f; color: #fff; cursor: pointer; }
small { display: block; margin-top: 1.5em; color: #5b6b80; }
</style></head>
<body><main>
<h1>Não foi possível chegar ao Quorvane</h1>
<p>O programa não consegue ligar a @HOST@. Verifique a ligação à Internet.</p>
<p id="next">Nova tentativa dentro de @DELAY@ segundos.</p>
<button id="retry" type="button">Tentar de novo</button>
<small>Também pode premir F5 ou Ctrl+R.</small>
</main>
<script>
(function () {
  "use strict";
  var target = @TARGET@, left = @DELAY@, gone = false;
  function retry() { if (!gone) { gone = true; location.href = target; } }
  document.getElementById("retry").addEventListener("click", retry);
  document.addEventListener("keydown", function (e) {
    if (e.key === "F5" || ((e.ctrlKey || e.metaKey) && (e.key === "r" || e.key === "R"))) { e.preventDefault(); retry(); }
  });
  var next = document.getElementById("next");
  setInterval(function () {
    if (--left <= 0) return retry();
    next.textContent = "Nova tentativa dentro de " + left + (left === 1 ? " segundo." : " segundos.");
  }, 1000);
})();
</script></body></html>
)HTML";

void replace_all(std::string& text, std::string_view marker, const std::string& value) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
}

gboolean on_load_failed(WebKitWebView* webview, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* view = static_cast<WebKitBackend::View*>(data);
  log()->warn("page load failed: {}: {}", uri ? uri : "", error ? error->message : "");
  const std::string failed = uri ? uri : "";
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
  const std::string& target = failed;
  view->retry_target = target;
  // 5 s, then 10, 20 and 30 s at most between tries.
  const unsigned delay = std::min(30u, 5u << std::min(view->failed_loads, 3u));
  ++view->failed_loads;
  log()->warn("the front end cannot be reached: the window shows its own page and tries {} again in {} s", target,
              delay);
  auto parsed = acl::parse_page_url(target);
  std::string page = kUnreachablePage;
  replace_all(page, "@HOST@", "<b>" + common::html_escape(parsed ? parsed->host : target) + "</b>");
  replace_all(page, "@DELAY@", std::to_string(delay));
  replace_all(page, "@TARGET@", js_literal(Json(target)));
  webkit_web_view_load_html(webview, page.c_str(), nullptr);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* webview, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // A crashed page leaves an empty window: load it again.
  log()->error("web content process ended (reason {}); reloading", static_cast<int>(reason));
  webkit_web_view_reload(webview);
}

// The program opens no second window: window.open and new-window links open nothing here.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

WebKitWebContext* new_web_context(App& app) {
  // The web view's own data (cookies, local storage, caches) lives in the program's folders.
  WebKitWebsiteDataManager* data_manager = nullptr;
  auto data_dir = app.paths().app_local_data_dir();
  auto cache_dir = app.paths().app_cache_dir();
  if (data_dir && cache_dir) {
    data_manager = webkit_website_data_manager_new("base-data-directory", (*data_dir / "webview").c_str(),
                                                   "base-cache-directory", (*cache_dir / "webview").c_str(), nullptr);
  } else {
    data_manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  return web_context;
}

void add_init_script(WebKitUserContentManager* content, std::string_view invocation_key,
                     const std::vector<std::string>& granted) {
  // Top frame only: frames of other origins inside the page never learn the key; nor does a
  // top-level page whose scheme and host are not those of a granted origin (the port, which
  // the patterns cannot name, is held by the window's origin rule).
  std::vector<std::string> patterns;
  for (const auto& origin : granted)
    if (auto p = acl::parse_page_url(origin); p && !p->host.empty()) patterns.push_back(p->scheme + "://" + p->host + "/*");
  std::vector<const char*> allow;
  for (const auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  std::string init = page_init_script(invocation_key);
  WebKitUserScript* script = webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The view's web view, which takes the context and the content manager over.
GtkWidget* new_web_view(WebKitBackend::View* view, WebKitWebContext* web_context, WebKitUserContentManager* content,
                        const WindowConfig& config) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  GtkWidget* webview = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web_context);
  view->webview = WEBKIT_WEB_VIEW(webview);
  g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), view);
  g_signal_connect(webview, "load-failed", G_CALLBACK(on_load_failed), view);
  g_signal_connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), view);
  g_signal_connect(webview, "create", G_CALLBACK(on_create), view);
  g_signal_connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), view);
  return webview;
}

void set_window_icon(GtkWidget* top, const std::vector<std::uint8_t>& icon) {
  if (icon.size() == 32 * 32 * 4) {
    GBytes* bytes = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(GTK_WINDOW(top), pixbuf);
    g_object_unref(pixbuf);
  }
}

// The view's window, holding the web view, not shown yet.
GtkWidget* new_toplevel(App& app, WebKitBackend::View* view, GtkWidget* webview, const WindowConfig& config) {
  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  view->gtk_window = top;
  gtk_window_set_title(GTK_WINDOW(top), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(top), static_cast<int>(config.width), static_cast<int>(config.height));
  set_window_icon(top, app.context().default_icon_rgba);
  view->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(view->box), webview, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(top), view->box);
  gtk_widget_show(view->box);
  g_signal_connect(top, "delete-event", G_CALLBACK(on_delete), view);
  return top;
}
}  // namespace

WebKitBackend::WebKitBackend() = default;

WebKitBackend::~WebKitBackend() = default;

std::expected<std::unique_ptr<WebKitBackend>, std::string> WebKitBackend::create() {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  std::unique_ptr<WebKitBackend> backend(new WebKitBackend());
  backend->invocation_key_ = random_key();
  if (backend->invocation_key_.empty()) return std::unexpected(std::string("no random source for the invocation key"));
  backend->reader_ = std::make_shared<Reader>();
  std::thread(Reader::run, backend->reader_).detach();
  return backend;
}

std::unique_ptr<LoopDriver> WebKitBackend::loop_driver() { return std::make_unique<GtkLoopDriver>(); }

void WebKitBackend::start(App& app) {
  app_ = &app;
  desktop_ = std::make_unique<GtkDesktop>(app, [this](const std::string& label) -> std::optional<GtkDesktop::Target> {
    auto it = views_.find(label);
    if (it == views_.end() || it->second->destroyed) return std::nullopt;
    return GtkDesktop::Target{it->second->gtk_window, it->second->box, it->second->webview};
  });
}

Desktop* WebKitBackend::desktop() { return desktop_.get(); }

void WebKitBackend::open_window(App& app, Window& window, const std::string& url) {
  app_ = &app;
  const WindowConfig* config = &app.context().window_config(window.label());

  auto owned = std::make_unique<View>();
  View* view = owned.get();
  view->backend = this;
  view->app = &app;
  view->window = &window;
  view->label = window.label();
  views_[window.label()] = std::move(owned);

  WebKitWebContext* web_context = new_web_context(app);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kChannel).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* v = static_cast<View*>(data);
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!value || !jsc_value_is_string(value)) return;
                     gchar* text = jsc_value_to_string(value);
                     std::string message = text ? text : "";
                     g_free(text);
                     v->backend->on_page_message(*v, std::move(message));
                   }),
                   view);
  webkit_user_content_manager_register_script_message_handler(content, kChannel);
  // The granted origins: the front end's, and the development origin's in a development build.
  std::vector<std::string> granted = {app.context().frontend_url};
  if (app.context().development_origin) granted.push_back(app.context().dev_url);
  add_init_script(content, invocation_key_, granted);
  view->location = url;
  view->origins = granted;
  view->origins.push_back(url);

  GtkWidget* webview = new_web_view(view, web_context, content, *config);
  GtkWidget* top = new_toplevel(app, view, webview, *config);

  webkit_web_view_load_uri(view->webview, url.c_str());

  gtk_widget_show(webview);
  if (window.visible()) {
    gtk_widget_show(top);
    if (window.focused()) gtk_window_present(GTK_WINDOW(top));
  }
}

void WebKitBackend::window_changed(const Window& window) {
  auto it = views_.find(window.label());
  if (it == views_.end()) return;
  View& view = *it->second;
  if (view.destroyed) return;
  if (window.closed()) {
    view.destroyed = true;
    GtkWidget* top = view.gtk_window;
    view.gtk_window = nullptr;
    view.box = nullptr;
    view.webview = nullptr;
    gtk_widget_destroy(top);
    return;
  }
  GtkWidget* top = view.gtk_window;
  if (!window.visible()) {
    if (gtk_widget_get_visible(top)) gtk_widget_hide(top);
    return;
  }
  if (!gtk_widget_get_visible(top)) gtk_widget_show(top);
  if (window.focused() && !gtk_window_is_active(GTK_WINDOW(top))) gtk_window_present(GTK_WINDOW(top));
  // Brought forward (a second launch) while it shows its own page for an unreachable front
  // end: the front end is tried again at once.
  if (window.focused() && view.failed_loads > 0 && !view.retry_target.empty() &&
      current_uri(view.webview) == "about:blank")
    webkit_web_view_load_uri(view.webview, view.retry_target.c_str());
}

void* WebKitBackend::toplevel(std::string_view label) const {
  auto it = views_.find(std::string(label));
  if (it == views_.end() || it->second->destroyed) return nullptr;
  return it->second->gtk_window;
}

void WebKitBackend::on_page_message(View& view, std::string text) {
  if (!app_ || view.destroyed) return;
  // Who is calling comes from the web view itself, as it is now, never from the message.
  CallOrigin origin{view.window->label(), view.label, view.page_uri};
  const std::uint64_t generation = view.generation;
  reader_->push([this, text = std::move(text), origin = std::move(origin), generation]() mutable {
    auto call = parse_page_message(text, invocation_key_);
    if (!call) return;  // not this launch's channel: no answer at all
    const std::uint64_t id = call->id;
    Reply reply(
        [this, label = origin.webview, generation, id](bool ok, const Json& value) {
          send_reply(Json{{"webview", label}, {"generation", generation}, {"id", id}}, ok, value);
        },
        [this, label = origin.webview, generation, id](const Reply::ValueWriter& write_value) {
          // The script is written here, off the loop thread, the value straight into it.
          std::string script =
              "window.__QUORVANE_IPC__&&window.__QUORVANE_IPC__.reply(" + std::to_string(id) + ",true,";
          write_value(script);
          script += ");";
          if (!app_) return;
          app_->post([this, label, generation, script = std::move(script)] { deliver_script(label, generation, script); });
        });
    if (!call->refusal.empty()) {
      reply.err(call->refusal);
      return;
    }
    app_->post([this, origin = std::move(origin), cmd = std::move(call->cmd), body = std::move(call->body),
                reply = std::move(reply)]() mutable {
      app_->handle_call(std::move(origin), std::move(cmd), std::move(body), std::move(reply));
    });
  });
}

void WebKitBackend::send_reply(const Json& reply_to, bool ok, const Json& value) {
  if (!app_) return;
  // Replies may come from any thread; the web view is touched on the loop thread only.
  std::string label = reply_to.value("webview", "");
  std::uint64_t generation = reply_to.value("generation", std::uint64_t{0});
  std::uint64_t id = reply_to.value("id", std::uint64_t{0});
  app_->post([this, label = std::move(label), generation, id, ok, value] {
    deliver_reply(label, generation, id, ok, value);
  });
}

void WebKitBackend::deliver_reply(const std::string& label, std::uint64_t generation, std::uint64_t id, bool ok,
                                  const Json& value) {
  deliver_script(label, generation, reply_script(id, ok, value));
}

void WebKitBackend::deliver_script(const std::string& label, std::uint64_t generation, const std::string& script) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  View& view = *it->second;
  // The page that asked is gone: its answer must not reach whatever page came next.
  if (view.destroyed || view.generation != generation) return;
  evaluate(view.webview, script);
}

void WebKitBackend::send_event(std::string_view name, const Json& payload) {
  if (!app_) return;
  app_->post([this, name = std::string(name), payload] { deliver_event(name, payload); });
}

void WebKitBackend::send_event_to(std::string_view label, std::string_view name, const Json& payload) {
  if (!app_) return;
  app_->post([this, label = std::string(label), name = std::string(name), payload] { deliver_event(name, payload, label); });
}

void WebKitBackend::deliver_event(const std::string& name, const Json& payload, const std::string& only) {
  const auto& check = app_->context().access_check;
  for (auto& [label, view] : views_) {
    if (view->destroyed || (!only.empty() && view->window->label() != only)) continue;
    // Events reach only pages that may listen to them.
    if (check) {
      CallOrigin origin{view->window->label(), view->label, view->page_uri};
      if (!check(origin, "plugin:event|listen")) continue;
    }
    evaluate(view->webview, event_script(name, payload));
  }
}

}  // namespace quorvane::shell
