#pragma once
// The real window: window `main` as a GTK 3 window holding a WebKitGTK web view. The page
// calls the program through a script message handler and the shell's init script; replies
// and events go back through evaluated script. The shell's event loop runs on GTK's main
// loop while this backend is in use.
#include "shell/loop/app.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::shell {

class GtkDesktop;

// One call the page posted, once its invocation key matched.
struct PageCall {
  std::uint64_t id = 0;  // the page's own number for the call, echoed in the reply
  std::string cmd;       // command key
  CallBody body;
  std::string refusal;   // not empty: the message was a call but unusable; answer this
};

// Reads one message of the page's channel. Nothing when it is not a call of this launch
// (wrong or missing invocation key, no usable id): such a message gets no answer at all.
std::optional<PageCall> parse_page_message(std::string_view text, std::string_view invocation_key);

// The script injected at document start into the top frame of every page: the page's
// invoke and listen calls, the reply and event entry points, and the opener's link rule.
std::string page_init_script(std::string_view invocation_key);
// Script that hands one reply or one event to the page.
std::string reply_script(std::uint64_t id, bool ok, const common::Json& value);
std::string event_script(std::string_view name, const common::Json& payload);

class WebKitBackend final : public Backend {
 public:
  // Opens the display; fails when there is none to open.
  static std::expected<std::unique_ptr<WebKitBackend>, std::string> create();
  ~WebKitBackend() override;

  void start(App& app) override;
  void open_window(App& app, Window& window, const std::string& url) override;
  void window_changed(const Window& window) override;
  void send_reply(const common::Json& reply_to, bool ok, const common::Json& value) override;
  void send_event(std::string_view name, const common::Json& payload) override;
  void send_event_to(std::string_view label, std::string_view name, const common::Json& payload) override;
  std::unique_ptr<LoopDriver> loop_driver() override;
  Desktop* desktop() override;
  // Dialogs as GTK dialogs on window `main` (webkit_prompt.cpp).
  void prompt(App& app, std::string_view service, std::string_view command, const common::Json& args,
              PromptCallback done) override;

  struct View;  // one window with its web view (GTK objects; loop thread only)

 private:
  WebKitBackend();
  void deliver_reply(const std::string& label, std::uint64_t generation, std::uint64_t id, bool ok,
                     const common::Json& value);
  // Loop thread: runs a reply's script in the web view that asked, if it is still the same page.
  void deliver_script(const std::string& label, std::uint64_t generation, const std::string& script);
  // To every web view, or only to the one of window `only` when it is not empty.
  void deliver_event(const std::string& name, const common::Json& payload, const std::string& only = {});
  void on_page_message(View& view, std::string text);
  // The GtkWindow of an open window, or null.
  void* toplevel(std::string_view label) const;

  App* app_ = nullptr;          // set by start() on the loop thread, before any page call; then read-only
  std::string invocation_key_;  // set by create(), then read-only
  std::map<std::string, std::unique_ptr<View>> views_;  // loop thread only
  std::unique_ptr<GtkDesktop> desktop_;                 // loop thread only
  struct Reader;
  std::shared_ptr<Reader> reader_;  // set by create(); the reader locks itself
};

}  // namespace quorvane::shell
