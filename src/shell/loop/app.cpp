/*
 * Assembles the application and carries it from start to the end of the process. AppBuilder
 * collects the parts, and build() moves them into an App and initialises the services; run() then
 * posts start() to the loop, which opens the windows and calls the set-up hook. Calls from web
 * views enter through handle_call and go to a service or to the invoke handler, while events leave
 * through the backend. Closing the last window or calling restart() quits the loop, after which
 * run() ends the process or replaces its program image.
 */
#include "shell/loop/app.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "platform/process.hpp"
#include "shell/loop/exit_hooks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <iostream>

namespace quorvane::shell {

const common::Json& AppContext::settings() const {
  // Static, so that a reference to it can be returned when the context has no settings.
  static const common::Json none = common::Json::object();
  return service_settings ? *service_settings : none;
}

void Backend::prompt(App& app, std::string_view service, std::string_view command, const common::Json& args,
                     PromptCallback done) {
  (void)app;
  (void)args;
  // A backend that does not override this answers at once with an error, so the caller's callback
  // still runs.
  done(std::unexpected("no " + std::string(service) + " " + std::string(command) + " prompt in this window"));
}
using common::Json;

void fatal(std::string_view message, std::string_view cause) {
  // Put together first, so that message and cause go out in one write.
  std::string line(message);
  if (!cause.empty()) {
    line += ": ";
    line += cause;
  }
  line += "\n";
  std::fflush(stdout);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // _exit skips the usual exit handlers, so the hooks have to be run by hand before it.
  run_exit_hooks();
  // Worker threads may still run: end without static destructors.
  ::_exit(101);
}

void StateRegistry::fatal_duplicate(const char* type) {
  fatal("state already managed", type);
}

AppBuilder::AppBuilder() : states_(std::make_shared<StateRegistry>()) {}

AppBuilder& AppBuilder::service(std::unique_ptr<Service> s) {
  services_.push_back(std::move(s));
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler h) {
  invoke_ = std::move(h);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler h) {
  window_handlers_.push_back(std::move(h));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook h) {
  // One hook is kept and a later call replaces it, whereas window event handlers add up.
  setup_ = std::move(h);
  return *this;
}
AppBuilder& AppBuilder::backend(std::unique_ptr<Backend> b) {
  backend_ = std::move(b);
  return *this;
}
AppBuilder& AppBuilder::args(std::vector<std::string> a) {
  args_ = std::move(a);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> AppBuilder::build(AppContext context) {
  // The backend is moved into the app below, so a second build() on the same builder stops here
  // unless it is given a new one.
  if (!backend_) return std::unexpected(std::string("no web-view backend"));
  // What the program and its web view create is its user's alone: files 0600 and folders
  // 0700 unless a caller asks for more, whichever library makes them (the web view's
  // storage and caches are written by WebKit's own processes, which inherit this).
  ::umask(077);
  std::unique_ptr<App> app(new App(std::move(context), std::move(services_), states_, std::move(invoke_),
                                   std::move(window_handlers_), std::move(setup_), std::move(backend_),
                                   std::move(args_)));
  for (const auto& problem : keep_app_folders_private(app->paths()))
    common::logger("quorvane::shell")->warn("application folders: {}", problem);
  // The app is complete here but no web view is open, so an emit() from an init returns an error.
  // The first service to fail ends the build, and its name is put before the reason.
  for (auto& s : app->services_) {
    if (auto r = s->init(*app); !r) return std::unexpected(std::string(s->name()) + ": " + r.error());
  }
  return app;
}

// paths_ reads context_.identifier from the member, as the parameter has been moved from by then;
// this relies on context_ being declared before paths_.
App::App(AppContext context, std::vector<std::unique_ptr<Service>> services, std::shared_ptr<StateRegistry> states,
         InvokeHandler invoke, std::vector<WindowEventHandler> window_handlers, SetupHook setup,
         std::unique_ptr<Backend> backend, std::vector<std::string> args)
    : context_(std::move(context)),
      paths_(context_.identifier),
      services_(std::move(services)),
      states_(std::move(states)),
      invoke_(std::move(invoke)),
      window_handlers_(std::move(window_handlers)),
      setup_(std::move(setup)),
      backend_(std::move(backend)),
      args_(std::move(args)) {
  // When the path cannot be found exe_ stays empty, and restart() refuses.
  if (auto exe = platform::current_exe()) exe_ = exe->string();
}

App::~App() = default;

Runtime& App::runtime() {
  // Made on first use; threads that arrive together wait for the one making it.
  std::call_once(runtime_once_, [&] { runtime_ = std::make_unique<Runtime>(); });
  return *runtime_;
}

void App::start() {
  backend_->start(*this);
  for (const auto& wc : context_.windows) {
    auto w = std::make_unique<Window>(wc.label, wc.visible, [this](const Window& win) { backend_->window_changed(win); });
    // The two parts are joined as they are: no slash is added, so one of them has to bring it.
    std::string url = wc.url == "index.html" ? context_.frontend_url : context_.frontend_url + wc.url;
    // The list holds pointers, so the window keeps its address when the list grows.
    Window* raw = w.get();
    windows_.push_back(std::move(w));
    backend_->open_window(*this, *raw, url);
  }
  // Set before the set-up hook, so that the hook can already emit events.
  webviews_open_ = true;
  if (setup_) {
    if (auto r = setup_(*this); !r) {
      fatal("Failed to setup app", "error encountered during setup hook: " + r.error());
    }
  }
  backend_->loop_ready(*this);
}

void App::run() {
  if (auto driver = backend_->loop_driver()) loop_.set_driver(std::move(driver));
  loop_.post([this] { start(); });
  const int code = loop_.run();
  if (restart_) {
    // execv needs a null-terminated array of non-const pointers; these point into args_, which
    // must stay unchanged until the call.
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Replacing the program image discards whatever is still in the stdio buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads end with the old program image; descriptors opened close-on-exec go too.
    ::execv(exe_.c_str(), argv.data());
    // Reached only when execv failed, as it does not return on success.
    fatal("failed to restart", std::strerror(errno));
  }
  exit_process(code);
}

std::expected<void, std::string> App::restart() {
  // Checked while the loop still runs, because afterwards a failed start can only end in fatal().
  if (exe_.empty() || ::access(exe_.c_str(), X_OK) != 0)
    return std::unexpected("failed to restart: cannot run " + (exe_.empty() ? std::string("the program") : exe_));
  if (args_.empty()) return std::unexpected(std::string("failed to restart: the program's arguments are unknown"));
  // Set before the quit, as run() reads it once the loop has returned.
  restart_ = true;
  loop_.quit(0);
  return {};
}

void App::exit_process(int code) {
  // Comes before the exit hooks, so that work waiting on the network can already see that the
  // program is ending.
  announce_ending();
  // Not fflush(nullptr): that would wait for the lock of a stdin blocked in a read.
  std::fflush(stdout);
  std::fflush(stderr);
  run_exit_hooks();
  // Command tasks may still be running: end without joining them or running destructors.
  ::_exit(code);
}

void App::prompt(std::string service, std::string command, Json args, PromptCallback done) {
  // The closure owns its strings and arguments, since it may run after this call has returned; it
  // is mutable so that `done` can be moved on.
  auto show = [this, service = std::move(service), command = std::move(command), args = std::move(args),
               done = std::move(done)]() mutable { backend_->prompt(*this, service, command, args, std::move(done)); };
  if (on_loop_thread()) show();
  else post(std::move(show));
}

Window* App::get_window(std::string_view label) {
  // Closed windows stay in the list, so they are passed over and their labels can be used again.
  for (auto& w : windows_)
    if (!w->closed() && w->label() == label) return w.get();
  return nullptr;
}

std::expected<void, std::string> App::emit(std::string_view event, const common::Json& payload) {
  // Before any web view exists there is nobody to receive it.
  if (!webviews_open_) return std::unexpected(std::string("no web view to receive the event"));
  backend_->send_event(event, payload);
  return {};
}

std::expected<void, std::string> App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (!webviews_open_) return std::unexpected(std::string("no web view to receive the event"));
  // Windows are the loop thread's: look the label up there.
  post([this, label = std::string(label), event = std::string(event), payload] {
    if (get_window(label)) backend_->send_event_to(label, event, payload);
  });
  // Success means only that the event was queued: a label without an open window is found out
  // later, and the event is then dropped silently.
  return {};
}

void App::handle_call(CallOrigin origin, std::string key, CallBody body, Reply reply) {
  auto grants = std::make_shared<const Grants>(common::Json::array());
  if (context_.access_check) {
    // A refusal is answered here, before a service or the handler sees the call.
    auto admitted = context_.access_check(origin, key);
    if (!admitted) {
      reply.err(admitted.error());
      return;
    }
    grants = std::make_shared<const Grants>(std::move(*admitted));
  }
  if (key.starts_with("plugin:")) {
    // Skips the 7 characters of "plugin:". The key "plugin:menu|popup" gives service "menu" and
    // command "popup"; without a bar the whole rest is the service name and the command is empty.
    std::string_view rest = std::string_view(key).substr(7);
    auto bar = rest.find('|');
    std::string service_name(rest.substr(0, bar));
    std::string command(bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1));
    Service* target = nullptr;
    for (auto& s : services_)
      if (s->name() == service_name) target = s.get();
    if (!target) {
      reply.err("plugin " + service_name + " not found");
      return;
    }
    CommandCall call{command, std::move(body), {}, std::move(origin), this, reply, std::move(grants)};
    // The call was given a copy of `reply`, so this one can still answer when the service has no
    // such command.
    if (!target->handle(*this, command, call)) reply.err("Command " + command + " not found");
    return;
  }
  CommandCall call{key, std::move(body), {}, std::move(origin), this, reply, std::move(grants)};
  // With no handler set the call ends as an unknown command, just as when the handler returns
  // false.
  const bool served = invoke_ ? invoke_(std::move(call)) : false;
  if (!served) reply.err("Command " + key + " not found");
}

void App::request_close(std::string_view label) {
  Window* w = get_window(label);
  if (!w) return;
  WindowEvent ev{WindowEvent::Kind::CloseRequested};
  // The handlers share one event, so any of them can prevent the close, but the rest are still
  // called.
  for (auto& h : window_handlers_) h(*this, *w, ev);
  if (ev.close_prevented) return;
  // Marked before the second round of handlers, so get_window no longer finds it there; the object
  // itself stays alive in windows_.
  w->mark_closed();
  WindowEvent destroyed{WindowEvent::Kind::Destroyed};
  for (auto& h : window_handlers_) h(*this, *w, destroyed);
  for (auto& other : windows_)
    if (!other->closed()) return;
  // The last window closed: the program ends.
  loop_.quit(0);
}

}  // namespace quorvane::shell
