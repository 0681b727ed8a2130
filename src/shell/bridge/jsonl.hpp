#pragma once
// The JSON-lines bridge: the web view's stand-in. Calls arrive as JSON lines on standard
// input; replies, events and window changes leave as JSON lines on standard output.
// The line format is documented in docs/bridge.md.
#include "shell/loop/app.hpp"
#include "shell/desktop/headless.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::shell {

// One input line, read (shell/bridge/jsonl_line.hpp).
struct BridgeLine;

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

 private:
  // Input thread: reads the line and hands it to the loop thread.
  void take_line(App& app, std::string_view text, bool cut);
  // Loop thread.
  void handle(App& app, BridgeLine line);
  void write_line(const common::Json& j);
  void write_text(const std::string& line);  // one line, the newline added
  common::Json window_json(const Window& w) const;
  std::mutex out_mu_;  // one line at a time on standard output (any thread)
  std::vector<const Window*> windows_;        // loop thread only
  std::map<std::string, std::string> urls_;   // loop thread only
  std::unique_ptr<HeadlessDesktop> desktop_;  // set in start(), then read-only

  // Calls read but not yet answered: the end of input waits for them (bounded).
  std::mutex pending_mu_;
  std::condition_variable pending_cv_;  // with pending_mu_: a call was answered
  std::size_t pending_ = 0;             // guarded by pending_mu_
  void call_answered();
  void wait_for_answers(std::chrono::steady_clock::duration bound);

  // Prompts waiting for their answer line (loop thread only).
  std::map<std::uint64_t, PromptCallback> prompts_;
  std::uint64_t next_prompt_ = 1;
  bool input_ended_ = false;  // loop thread: no answer line can come any more
  void answer(std::uint64_t prompt, common::Json value);
  void cancel_prompts();
};

}  // namespace quorvane::shell
