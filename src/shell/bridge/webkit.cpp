/*
 * Runs program windows as GTK 3 windows with WebKitGTK web views and carries calls, replies and
 * events between their pages and the shell. A page's message arrives on the loop thread, is parsed
 * on the reader thread, and goes back to the loop thread as a call for the App. Replies return as
 * script evaluated in the view that asked, provided its generation number has not changed. The
 * views are shared state of the loop thread, so work from elsewhere is posted there before it
 * looks one up. create() must come first, since it makes the key and the reader that the windows
 * use.
 */
#include "shell/bridge/webkit.hpp"

#include "common/text/hex.hpp"
#include "common/strict_json.hpp"
#include "common/text/text.hpp"
#include "shell/bridge/channel_json.hpp"
#include "shell/bridge/webkit_navigation.hpp"
#include "shell/bridge/webkit_page.hpp"
#include "shell/bridge/webkit_view.hpp"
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
#include <filesystem>
#include <optional>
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

// The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the bytes differ, so timing tells nothing about
// how much of a key matched.
bool same_key(std::string_view given, std::string_view key) {
  return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

// Posted work runs through GTK's main loop; quit ends gtk_main.
class GtkLoopDriver final : public LoopDriver {
 public:
  // GLib takes a plain function pointer and one data pointer, so the work is moved to the heap and
  // passed as that data. G_PRIORITY_DEFAULT ranks ahead of the usual idle priority, so posted work
  // does not wait behind GTK's redraws.
  void schedule(std::function<void()> work) override {
    auto* heap = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          // Removing the source makes the work run once; GLib then calls the destroy function,
          // which deletes the heap copy.
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  // Blocks the calling thread until gtk_main_quit ends this main loop.
  void run() override { gtk_main(); }
  void stop() override {
    // gtk_main_quit needs a running main loop, so the level is checked at the moment of quitting,
    // not when stop() is called.
    auto quit = [](gpointer) -> gboolean {
      if (gtk_main_level() > 0) gtk_main_quit();
      return G_SOURCE_REMOVE;
    };
    // The thread owns the default context while it is inside gtk_main, so there the quit can
    // happen directly.
    if (g_main_context_is_owner(g_main_context_default())) {
      quit(nullptr);
    } else {
      // From another thread, or before the loop runs, the quit is queued and carried out by the
      // loop itself. It has idle priority, so work from schedule() that is already waiting goes
      // first.
      g_idle_add(quit, nullptr);
    }
  }
};

// Gives 32 random bytes as 64 hex digits. An empty string means the random source failed, which
// create() turns into an error.
std::string random_key() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return common::hex_lower(bytes);
}

// @KEY@ stands without quotes because the literal put in its place brings its own. In invoke(),
// "key" must stay the first member of msg: stringify keeps insertion order and parse_page_message
// compares the beginning of the text. The promise is entered in pending before the message is
// posted, so a reply finds it. base64() works in slices of 0x8000 bytes to keep the argument count
// of one apply() call bounded: 100000 bytes take four calls, three of 32768 and one of 1696.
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
  // With an empty key, a message carrying an empty "key" would match, so nothing is accepted at
  // all.
  if (invocation_key.empty()) return std::nullopt;
  // The init script writes the key first. A message that does not begin with this launch's
  // key is dropped before anything is built from it, whatever its size or shape.
  const std::string prefix = "{\"key\":" + js_literal(Json(std::string(invocation_key)));
  // For the key ab the text must begin with {"key":"ab" exactly. The same members in another
  // order, or with a space after the colon, are dropped even though they are equal as JSON.
  if (text.size() < prefix.size() || !same_key(text.substr(0, prefix.size()), prefix)) return std::nullopt;

  // kChannelLimits bounds what the parser accepts, so a failure here can mean a limit was passed
  // as well as broken syntax.
  auto parsed = common::parse_json(text, kChannelLimits);
  if (!parsed) {
    // Still answered when its id can be read.
    auto fields = recover_top_level(text.substr(0, std::min(text.size(), kKeptOfLongMessage)));
    // The id must come back to the page as the same number. 9007199254740991 is the largest
    // accepted; negative numbers and fractions are not unsigned integers and fail too. Without a
    // usable id no promise could be addressed, so there is no reply.
    if (!fields.id || !fields.id->is_number_unsigned() || fields.id->get<std::uint64_t>() > kMaxSafeId)
      return std::nullopt;
    // Only the id and the refusal are filled in; on_page_message sends the refusal back and never
    // passes such a call to the App.
    PageCall call;
    call.id = fields.id->get<std::uint64_t>();
    call.refusal = "malformed call: " + (parsed.error().kind == common::JsonError::Kind::Syntax
                                             ? std::string("not a JSON object")
                                             : parsed.error().message);
    return call;
  }
  Json& msg = *parsed;
  if (!msg.is_object()) return std::nullopt;
  // The prefix test compared raw text; this one compares the member as parsed, so both must agree
  // before the message counts as a call.
  auto key = msg.find("key");
  if (key == msg.end() || !key->is_string() || !same_key(key->get_ref<const std::string&>(), invocation_key))
    return std::nullopt;
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > kMaxSafeId) return std::nullopt;
  PageCall call;
  call.id = id->get<std::uint64_t>();
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    // From here on the id is known, so a fault in the message is reported to the caller instead of
    // being dropped in silence.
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

// Replaces the first @KEY@ in the script. The marker has to stay in kInitScript: if find() came
// back empty-handed, replace() would throw std::out_of_range.
std::string page_init_script(std::string_view invocation_key) {
  std::string script = kInitScript;
  const std::string marker = "@KEY@";
  script.replace(script.find(marker), marker.size(), js_literal(Json(std::string(invocation_key))));
  return script;
}

// For id 7, success and a null value the result ends in reply(7,true,null); the leading test makes
// it do nothing on a page where the init script did not set up its object. on_page_message builds
// the same text by hand for large values, so a change of form has to be made in both places.
std::string reply_script(std::uint64_t id, bool ok, const Json& value) {
  return "window.__QUORVANE_IPC__&&window.__QUORVANE_IPC__.reply(" + std::to_string(id) + "," +
         (ok ? "true" : "false") + "," + js_literal(value) + ");";
}

// The name passes through js_literal like the payload, so quotes or backslashes in it stay inside
// the string literal.
std::string event_script(std::string_view name, const Json& payload) {
  return "window.__QUORVANE_IPC__&&window.__QUORVANE_IPC__.event(" + js_literal(Json(std::string(name))) + "," +
         js_literal(payload) + ");";
}

// ---- the backend ----

// Reads the page's messages one after another on a thread of its own: a large message
// costs that thread, never the loop that runs the windows.
struct WebKitBackend::Reader {
  std::mutex mu;
  std::condition_variable cv;              // with mu: a job queued
  std::deque<std::function<void()>> jobs;  // guarded by mu (loop thread pushes, reader pops)

  // The lock is released before the notify, so the woken reader does not run straight into a mutex
  // that is still held.
  void push(std::function<void()> job) {
    {
      std::lock_guard l(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }
  // Takes the shared pointer by value, so the detached thread keeps the queue and its mutex alive
  // for as long as it runs. The loop has no exit; the thread lasts until the process ends.
  static void run(std::shared_ptr<Reader> self) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(self->mu);
        // The condition covers both spurious wake-ups and a job pushed before the wait began,
        // whose notify nobody heard.
        self->cv.wait(l, [&] { return !self->jobs.empty(); });
        job = std::move(self->jobs.front());
        self->jobs.pop_front();
      }
      // Runs with the mutex released, so push() on the loop thread waits at most for a queue
      // operation, not for a message to be parsed. One thread taking from the front keeps messages
      // in the order they arrived.
      job();
    }
  }
};

namespace {
// Without a world name the script runs in the page's own script world, where the init script
// defined its objects. There is no callback, so the result and any script error are discarded.
void evaluate(WebKitWebView* webview, const std::string& script) {
  webkit_web_view_evaluate_javascript(webview, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Returning TRUE stops GTK's default handling, which would destroy the window at once. If the App
// does close the window, window_changed destroys the widget.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<WebKitBackend::View*>(data);
  // The shell decides: the close rule may cancel the close and hide the window instead.
  if (!view->destroyed && view->app) view->app->request_close(view->label);
  return TRUE;
}

// Returns a reference that the caller owns; new_web_view gives it up once the web view holds its
// own.
WebKitWebContext* new_web_context(App& app, const common::ProxyEnvironment& proxy) {
  // The web view's own data (cookies, local storage, caches) lives in the program's folders.
  WebKitWebsiteDataManager* data_manager = nullptr;
  auto data_dir = app.paths().app_local_data_dir();
  auto cache_dir = app.paths().app_cache_dir();
  // Both folders are needed. If either is missing the data is kept in memory only and is gone when
  // the program ends.
  if (data_dir && cache_dir) {
    data_manager = webkit_website_data_manager_new("base-data-directory", (*data_dir / "webview").c_str(),
                                                   "base-cache-directory", (*cache_dir / "webview").c_str(), nullptr);
  } else {
    data_manager = webkit_website_data_manager_new_ephemeral();
  }
  // The proxy is set on the data manager before a context is built on it, so the first request
  // already uses it.
  apply_proxy_settings(data_manager, proxy);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  // The context holds its own reference to the data manager.
  g_object_unref(data_manager);
  return web_context;
}

void add_init_script(WebKitUserContentManager* content, std::string_view invocation_key,
                     const std::vector<std::string>& granted) {
  // Top frame only: frames of other origins inside the page never learn the key; nor does a
  // top-level page whose scheme and host are not those of a granted origin (the port, which
  // the patterns cannot name, is held by the window's origin rule).
  std::vector<std::string> patterns;
  // An origin with scheme http, host localhost and port 5173 yields a pattern with the scheme and
  // host but no port. Origins that do not parse or have no host add no pattern.
  for (const auto& origin : granted)
    if (auto p = acl::parse_page_url(origin); p && !p->host.empty()) patterns.push_back(p->scheme + "://" + p->host + "/*");
  // These pointers borrow from the strings in patterns, so that vector must be complete before
  // this loop: a later push_back could move the strings and leave the pointers dangling.
  std::vector<const char*> allow;
  for (const auto& p : patterns) allow.push_back(p.c_str());
  // WebKit reads the list up to a null pointer.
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
  // A script's window.open reaches the "create" signal, which hands the address to the
  // system's handler (a new window of the program's there is none); blocked, it would do
  // nothing at all.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  // The web view takes its own references to the three objects, so the creation references are
  // dropped right after and the objects live as long as the view needs them.
  GtkWidget* webview = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web_context);
  // Stored before watch_navigation, which is given nothing but the view.
  view->webview = WEBKIT_WEB_VIEW(webview);
  watch_navigation(view);
  return webview;
}

// Accepts only 32 by 32 pixels of RGBA, that is 4096 bytes with 128 to a row; with data of another
// size, or none, the window keeps its default icon. g_bytes_new copies the data, so the vector
// need not outlive the call.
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
  // The box is shown now, but the window itself is left hidden, so open_window can decide whether
  // it appears.
  gtk_widget_show(view->box);
  // The handler gets the bare view pointer, so the View must live at least as long as this widget.
  g_signal_connect(top, "delete-event", G_CALLBACK(on_delete), view);
  return top;
}
}  // namespace

WebKitBackend::WebKitBackend() = default;

WebKitBackend::~WebKitBackend() = default;

// gtk_init_check reports a missing display where gtk_init would end the process. The key and the
// reader are set before the backend is handed out, so page calls can rely on both without a lock.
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

// The desktop gets a lookup instead of pointers: each use searches by label again, so a window
// that has closed gives nothing rather than a widget already destroyed.
void WebKitBackend::start(App& app) {
  app_ = &app;
  desktop_ = std::make_unique<GtkDesktop>(app, [this](const std::string& label) -> std::optional<GtkDesktop::Target> {
    auto it = views_.find(label);
    if (it == views_.end() || it->second->destroyed) return std::nullopt;
    return GtkDesktop::Target{it->second->gtk_window, it->second->box, it->second->webview};
  });
}

Desktop* WebKitBackend::desktop() { return desktop_.get(); }

// The order matters: the View is registered first, then the content manager gets its message
// handler and init script, then the web view and window are built around it, and only then does
// loading start.
void WebKitBackend::open_window(App& app, Window& window, const std::string& url) {
  app_ = &app;
  const WindowConfig* config = &app.context().window_config(window.label());

  auto owned = std::make_unique<View>();
  View* view = owned.get();
  view->backend = this;
  view->app = &app;
  view->window = &window;
  view->label = window.label();
  // The map owns the View on the heap, so the raw pointer given to the signal handlers stays valid
  // when other entries are added. An older View under the same label is freed here.
  views_[window.label()] = std::move(owned);

  // The network settings of the rest of the program, read once as the window opens.
  view->proxy_env = common::ProxyEnvironment::current();
  WebKitWebContext* web_context = new_web_context(app, view->proxy_env);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive with nobody listening.
  g_signal_connect(content, (std::string("script-message-received::") + kChannel).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* v = static_cast<View*>(data);
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     // The init script posts text made by stringify, so a value of another type
                     // did not come from invoke() and is ignored.
                     if (!value || !jsc_value_is_string(value)) return;
                     gchar* text = jsc_value_to_string(value);
                     std::string message = text ? text : "";
                     // jsc_value_to_string returns memory the caller must free, hence the copy
                     // into a std::string first.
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
  // The address being opened joins the view's origins but not the granted list, which was used
  // above for the init script and does not change with the address.
  view->origins.push_back(url);

  GtkWidget* webview = new_web_view(view, web_context, content, *config);
  GtkWidget* top = new_toplevel(app, view, webview, *config);

  // Stays empty when there is no cache folder; load_guarded is called either way.
  std::optional<std::filesystem::path> rules_folder;
  if (auto cache_dir = app.paths().app_cache_dir()) rules_folder = *cache_dir / "webview" / "content-rules";
  load_guarded(view, url, rules_folder);

  gtk_widget_show(webview);
  // Keys (F5 on the program's page) go to the page without a click first.
  gtk_widget_grab_focus(webview);
  // A window configured as hidden still loads its page; window_changed shows it later.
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
    // The flag is set and the pointers cleared before the widget is destroyed, because destroying
    // it can run signal handlers that look at this View. The entry stays in views_, and the flag
    // makes later calls for this label stop early.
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
  // Showing and presenting are each skipped when already in effect, so a change of something else
  // does not pull the window forward again.
  if (!gtk_widget_get_visible(top)) gtk_widget_show(top);
  if (window.focused() && !gtk_window_is_active(GTK_WINDOW(top))) gtk_window_present(GTK_WINDOW(top));
  // Brought forward (a second launch) while it shows its own page: the front end is tried
  // again at once.
  if (window.focused()) retry_from_program_page(view);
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
  // Noted now and compared when the answer is delivered. If a call was posted at generation 3 and
  // the view has reached 4 by then, the answer is dropped.
  const std::uint64_t generation = view.generation;
  reader_->push([this, text = std::move(text), origin = std::move(origin), generation]() mutable {
    auto call = parse_page_message(text, invocation_key_);
    if (!call) return;  // not this launch's channel: no answer at all
    const std::uint64_t id = call->id;
    // A reply has two ways out: the first hands a finished JSON value to send_reply, the second
    // lets the writer put a successful value directly into the script text. Both end in
    // deliver_script on the loop thread.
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
    // Answered straight from the reader thread; send_reply does the posting to the loop.
    if (!call->refusal.empty()) {
      reply.err(call->refusal);
      return;
    }
    // Commands are handled on the loop thread. Origin, command, body and reply are moved along, so
    // a large body is not copied on the way.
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
  // Missing fields fall back to an empty label and zeros; with a label no view has, the reply is
  // dropped at delivery.
  std::uint64_t generation = reply_to.value("generation", std::uint64_t{0});
  std::uint64_t id = reply_to.value("id", std::uint64_t{0});
  // The value is captured by copy, since the caller's object may be gone when the loop gets to it.
  app_->post([this, label = std::move(label), generation, id, ok, value] {
    deliver_reply(label, generation, id, ok, value);
  });
}

void WebKitBackend::deliver_reply(const std::string& label, std::uint64_t generation, std::uint64_t id, bool ok,
                                  const Json& value) {
  deliver_script(label, generation, reply_script(id, ok, value));
}

// An unknown label, a closed window or a changed generation ends here without an error, because
// nobody is left to be told.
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
  // The name is a view into the caller's memory, so it is copied into a string before the work is
  // queued.
  app_->post([this, name = std::string(name), payload] { deliver_event(name, payload); });
}

void WebKitBackend::send_event_to(std::string_view label, std::string_view name, const Json& payload) {
  if (!app_) return;
  app_->post([this, label = std::string(label), name = std::string(name), payload] { deliver_event(name, payload, label); });
}

// With no access check configured, events go to every open view that the window filter lets
// through.
void WebKitBackend::deliver_event(const std::string& name, const Json& payload, const std::string& only) {
  const auto& check = app_->context().access_check;
  for (auto& [label, view] : views_) {
    // The filter compares the label of the view's window, not the key under which the view is
    // stored.
    if (view->destroyed || (!only.empty() && view->window->label() != only)) continue;
    // Events reach only pages that may listen to them.
    if (check) {
      // The check is made for each view at delivery time with the address it shows now, so a page
      // that has since moved elsewhere is judged by its new address.
      CallOrigin origin{view->window->label(), view->label, view->page_uri};
      if (!check(origin, "plugin:event|listen")) continue;
    }
    evaluate(view->webview, event_script(name, payload));
  }
}

}  // namespace quorvane::shell
