#pragma once
// The JSON-lines bridge: the web view's stand-in. Calls arrive as JSON lines on standard
// input; replies, events and window changes leave as JSON lines on standard output.
// The line format is documented in docs/bridge.md.
#include "shell/app.hpp"
#include "shell/desktop_headless.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace shell {

class JsonLinesBackend : public Backend {
 public:
  JsonLinesBackend() = default;
  void start(App& app) override;
  void open_window(App& app, Window& window, const std::string& url) override;
  void window_changed(const Window& window) override;
  void send_reply(const common::Json& reply_to, bool ok, const common::Json& value) override;
  void send_event(std::string_view name, const common::Json& payload) override;
  void send_event_to(std::string_view label, std::string_view name, const common::Json& payload) override;
  void loop_ready(App& app) override;
  Desktop* desktop() override { return desktop_.get(); }
  // A "prompt" line; the driver's "answer" line with the same number answers it.
  void prompt(App& app, std::string_view service, std::string_view command, const common::Json& args,
              PromptCallback done) override;

  // Handles one input line (loop thread). Public for tests.
  void handle_line(App& app, const std::string& line);

 private:
  void write_line(const common::Json& j);
  common::Json window_json(const Window& w) const;
  std::mutex out_mu_;
  std::vector<const Window*> windows_;
  std::map<std::string, std::string> urls_;
  std::unique_ptr<HeadlessDesktop> desktop_;
  // Prompts waiting for their answer line (loop thread only).
  std::map<std::uint64_t, PromptCallback> prompts_;
  std::uint64_t next_prompt_ = 1;
  void answer_line(const common::Json& in);
  void cancel_prompts();
};

}  // namespace shell
