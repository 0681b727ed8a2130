#pragma once
// The stand-in desktop shell: builder, application, shared states, services, windows and
// the bridge to the web view.
#include "common/json_fwd.hpp"
#include "shell/loop/call.hpp"
#include "shell/loop/context.hpp"
#include "shell/loop/event_loop.hpp"
#include "shell/loop/paths.hpp"
#include "shell/loop/runtime.hpp"
#include "shell/loop/window.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace quorvane::shell {

class App;
class Desktop;

// What the user answered to a prompt (a dialog, a menu): the answer's JSON, null when the
// prompt was cancelled; or why no prompt could be shown.
using PromptAnswer = std::expected<common::Json, std::string>;
using PromptCallback = std::function<void(PromptAnswer)>;

// A shell service: initialised in the order added; may answer "plugin:<name>|<cmd>" calls.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  virtual std::expected<void, std::string> init(App&) { return {}; }
  // Returns false when the service has no such command.
  virtual bool handle(App&, std::string_view command, CommandCall& call) {
    (void)command;
    (void)call;
    return false;
  }
};

// What shows the windows and carries calls in and replies and events out.
class Backend {
 public:
  virtual ~Backend() = default;
  // Called on the loop thread once the loop runs; starts delivering calls.
  virtual void start(App& app) = 0;
  virtual void open_window(App& app, Window& window, const std::string& url) = 0;
  virtual void window_changed(const Window& window) = 0;
  // reply_to identifies the call within the backend.
  virtual void send_reply(const common::Json& reply_to, bool ok, const common::Json& value) = 0;
  virtual void send_event(std::string_view name, const common::Json& payload) = 0;
  // To the web views of window `label` only; a backend with a single web view sends it as usual.
  virtual void send_event_to(std::string_view label, std::string_view name, const common::Json& payload) {
    (void)label;
    send_event(name, payload);
  }
  virtual void loop_ready(App&) {}
  // Loop thread: shows a prompt of `service` ("dialog", "menu") on window `main` and
  // returns at once; `done` runs once, on the loop thread, when the user answers (null for
  // a cancel). Nothing waits for the user meanwhile.
  virtual void prompt(App& app, std::string_view service, std::string_view command, const common::Json& args,
                      PromptCallback done);
  // A backend with its own main loop hands the event loop a driver for it.
  virtual std::unique_ptr<LoopDriver> loop_driver() { return nullptr; }
  // What the window, menu and tray services act on; null when the backend shows nothing.
  virtual Desktop* desktop() { return nullptr; }
};

class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard l(mu_);
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(state));
    if (!inserted) fatal_duplicate(typeid(T).name());
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard l(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  [[noreturn]] static void fatal_duplicate(const char* type);
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;  // guarded by mu_
};

using InvokeHandler = std::function<bool(CommandCall&&)>;
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;

class AppBuilder {
 public:
  AppBuilder();
  AppBuilder& service(std::unique_ptr<Service> s);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    states_->manage<T>(std::move(state));
    return *this;
  }
  AppBuilder& invoke_handler(InvokeHandler h);
  AppBuilder& on_window_event(WindowEventHandler h);
  AppBuilder& setup(SetupHook h);
  AppBuilder& backend(std::unique_ptr<Backend> b);
  AppBuilder& args(std::vector<std::string> a);

  // Creates the loop and initialises the services in their order.
  std::expected<std::unique_ptr<App>, std::string> build(AppContext context);

 private:
  std::vector<std::unique_ptr<Service>> services_;
  std::shared_ptr<StateRegistry> states_;
  InvokeHandler invoke_;
  std::vector<WindowEventHandler> window_handlers_;
  SetupHook setup_;
  std::unique_ptr<Backend> backend_;
  std::vector<std::string> args_;
};

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Enters the event loop; opens the windows, runs the set-up hook, never returns.
  [[noreturn]] void run();
  // What run() does first on the loop thread: starts the backend, opens the windows and
  // runs the set-up hook. Tests call it directly, without a loop.
  void start();

  // ---- what commands, hooks and services use ----
  const AppContext& context() const { return context_; }
  const PathResolver& paths() const { return paths_; }
  const std::vector<std::string>& args() const { return args_; }
  Runtime& runtime();
  void post(std::function<void()> work) { loop_.post(std::move(work)); }
  bool on_loop_thread() const { return loop_.on_loop_thread(); }
  // Loop thread only.
  Window* get_window(std::string_view label);
  // To every web view.
  std::expected<void, std::string> emit(std::string_view event, const common::Json& payload);
  // To the web view of one open window; nothing when no window has that label.
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event, const common::Json& payload);
  template <class T>
  std::shared_ptr<T> state() const {
    return states_->get<T>();
  }
  template <class T>
  T* service() const {
    for (auto& s : services_)
      if (auto* p = dynamic_cast<T*>(s.get())) return p;
    return nullptr;
  }
  template <class T>
  std::vector<T*> services_of() const {
    std::vector<T*> out;
    for (auto& s : services_)
      if (auto* p = dynamic_cast<T*>(s.get())) out.push_back(p);
    return out;
  }
  // Loop thread only; null when the backend shows nothing.
  Desktop* desktop() { return backend_->desktop(); }
  // Ends the event loop and so the process.
  [[noreturn]] void exit_process(int code);
  // The program is about to end (its web view is gone): work that waits on the network
  // gives up rather than hold the exit. Any thread.
  void announce_ending() { ending_ = true; }
  bool ending() const { return ending_; }
  // Ends the event loop; then the program starts again in this process: the same program
  // file with the same arguments. Error (and nothing ended) when that file cannot be run.
  std::expected<void, std::string> restart();
  // Any thread: a prompt on the backend (see Backend::prompt); `done` runs on the loop thread.
  void prompt(std::string service, std::string command, common::Json args, PromptCallback done);

  // ---- what backends use (loop thread) ----
  // One call from a web view: access check, then a service or the command handler.
  void handle_call(CallOrigin origin, std::string key, CallBody body, Reply reply);
  // The user asked to close a window.
  void request_close(std::string_view label);

 private:
  friend class AppBuilder;
  App(AppContext context, std::vector<std::unique_ptr<Service>> services, std::shared_ptr<StateRegistry> states,
      InvokeHandler invoke, std::vector<WindowEventHandler> window_handlers, SetupHook setup,
      std::unique_ptr<Backend> backend, std::vector<std::string> args);

  // Set when the app is built, then read-only (any thread).
  AppContext context_;
  PathResolver paths_;
  std::vector<std::unique_ptr<Service>> services_;
  std::shared_ptr<StateRegistry> states_;  // the registry locks itself
  InvokeHandler invoke_;
  std::vector<WindowEventHandler> window_handlers_;
  SetupHook setup_;
  std::unique_ptr<Backend> backend_;
  std::vector<std::string> args_;
  EventLoop loop_;                                // locks itself
  std::vector<std::unique_ptr<Window>> windows_;  // loop thread only
  std::atomic<bool> webviews_open_{false};        // atomic
  std::atomic<bool> restart_{false};              // atomic
  std::atomic<bool> ending_{false};               // atomic
  std::string exe_;  // the program file, taken at start (then read-only): an update may replace it meanwhile
  std::once_flag runtime_once_;
  std::unique_ptr<Runtime> runtime_;  // made once under runtime_once_, then read-only
};

// Writes "<message>: <cause>" (or the message alone) to standard error and ends the
// process with exit code 101, without running static destructors.
[[noreturn]] void fatal(std::string_view message, std::string_view cause = {});

}  // namespace quorvane::shell
