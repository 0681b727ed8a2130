/*
 * Reads JSON lines from standard input on a thread of its own and posts each to the app's loop,
 * where it becomes a call, a prompt's answer, a close request or a state query. Everything going
 * out, from replies to window changes, passes through one locked writer, so lines stay whole
 * whichever thread sends them. Window addresses and waiting prompts are touched on the loop and
 * have no lock. A prompt is kept under its number until its answer line or the end of input, which
 * also ends the program.
 */
#include "shell/bridge_jsonl.hpp"

#include "common/base64.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace shell {
using common::Json;

// The dump has no indentation and JSON escapes line breaks inside strings, so one value is always
// one line.
void JsonLinesBackend::write_line(const Json& j) {
  // Invalid UTF-8 in a text must not throw here: replace it.
  std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Held over text, newline and flush, or two threads could mix their lines.
  std::lock_guard l(out_mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Standard output into a pipe is fully buffered; without the flush the reader could wait for a
  // line that is still held here.
  std::fflush(stdout);
}

void JsonLinesBackend::start(App& app) {
  // Made before the reader starts, so that the first line handled already finds the desktop in
  // place.
  desktop_ = std::make_unique<HeadlessDesktop>(app, [this](const Json& line) { write_line(line); });
  std::thread([this, &app] {
    // Raw reads on fd 0: no stdio lock is held while waiting for input.
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of input (0) and a read error other than an interruption both end the loop.
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      // A read may bring several lines or part of one. After {"a":1}, a newline and {"b", the
      // first is posted and {"b" waits in buf for the next read.
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        // The line is moved into the task, since the loop runs it after this iteration's string is
        // gone.
        app.post([this, &app, line = std::move(line)] { handle_line(app, line); });
      }
    }
    // The web view is gone: open prompts count as cancelled, and the program ends as if
    // its last window closed.
    app.post([this, &app] {
      // Cancel before exiting, so that the waiting callbacks still run.
      cancel_prompts();
      app.exit_process(0);
    });
  }).detach();
}

Json JsonLinesBackend::window_json(const Window& w) const {
  Json j = {{"type", "window"}, {"label", w.label()}, {"visible", w.visible()}, {"focused", w.focused()},
            {"closed", w.closed()}};
  if (auto it = urls_.find(w.label()); it != urls_.end()) j["url"] = it->second;
  return j;
}

void JsonLinesBackend::open_window(App&, Window& window, const std::string& url) {
  // The pointer is kept for "state" and is not removed on closing, so the Window must outlive its
  // last state query.
  windows_.push_back(&window);
  urls_[window.label()] = url;
  write_line(window_json(window));
}

void JsonLinesBackend::window_changed(const Window& window) { write_line(window_json(window)); }

// The text or result goes under "value" when ok and under "error" otherwise; `reply_to` returns
// the caller's id unchanged.
void JsonLinesBackend::send_reply(const Json& reply_to, bool ok, const Json& value) {
  Json j = {{"type", "reply"}, {"id", reply_to}, {"ok", ok}};
  j[ok ? "value" : "error"] = value;
  write_line(j);
}

void JsonLinesBackend::send_event(std::string_view name, const Json& payload) {
  write_line(Json{{"type", "event"}, {"event", name}, {"payload", payload}});
}

void JsonLinesBackend::send_event_to(std::string_view label, std::string_view name, const Json& payload) {
  write_line(Json{{"type", "event"}, {"event", name}, {"payload", payload}, {"target", label}});
}

void JsonLinesBackend::loop_ready(App&) { write_line(Json{{"type", "ready"}}); }

void JsonLinesBackend::prompt(App&, std::string_view service, std::string_view command, const Json& args,
                              PromptCallback done) {
  const std::uint64_t id = next_prompt_++;
  // Stored before the line is written, so an answer always finds its number.
  prompts_.emplace(id, std::move(done));
  write_line(Json{{"type", "prompt"}, {"prompt", id}, {"service", service}, {"command", command}, {"args", args}});
}

// The number must be an unsigned integer: 1 is accepted, while "1", -1 and 1.5 are refused as
// malformed.
void JsonLinesBackend::answer_line(const Json& in) {
  auto id = in.find("prompt");
  if (id == in.end() || !id->is_number_unsigned())
    return write_line(Json{{"type", "error"}, {"error", "malformed line: answer needs the prompt's number"}});
  auto it = prompts_.find(id->get<std::uint64_t>());
  if (it == prompts_.end())
    return write_line(Json{{"type", "error"}, {"error", "no prompt " + id->dump() + " is waiting"}});
  // Taken out of the map before it is called: the callback may open another prompt, and a second
  // answer to the same number gets the "no prompt" error.
  PromptCallback done = std::move(it->second);
  prompts_.erase(it);
  auto value = in.find("value");
  // An answer without "value" counts as null, the same as a cancel.
  done(value == in.end() ? Json(nullptr) : *value);
}

void JsonLinesBackend::cancel_prompts() {
  // The callbacks run over a detached map, so one that opens a prompt does not change the map
  // being walked.
  auto open = std::move(prompts_);
  prompts_.clear();
  for (auto& [id, done] : open) done(Json(nullptr));
}

void JsonLinesBackend::handle_line(App& app, const std::string& line) {
  if (line.empty()) return;
  // With exceptions off, bad JSON gives a discarded value, which is reported like any other
  // malformed line.
  Json in = Json::parse(line, nullptr, false);
  auto bad = [&](const std::string& why) { write_line(Json{{"type", "error"}, {"error", why}}); };
  if (in.is_discarded() || !in.is_object()) return bad("malformed line: not a JSON object");
  auto type = in.find("type");
  if (type == in.end() || !type->is_string()) return bad("malformed line: missing \"type\"");
  auto text_or = [&](const char* key, const std::string& fallback) -> std::string {
    auto it = in.find(key);
    return it != in.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  const std::string t = *type;
  if (t == "invoke") {
    auto cmd = in.find("cmd");
    if (cmd == in.end() || !cmd->is_string()) return bad("malformed line: invoke needs a string \"cmd\"");
    CallBody body;
    // "bodyBase64" wins over "body" when both are there; with neither, the call gets an empty
    // object.
    if (auto b64 = in.find("bodyBase64"); b64 != in.end()) {
      if (!b64->is_string()) return bad("malformed line: \"bodyBase64\" must be a string");
      auto bytes = common::base64_decode(b64->get<std::string>());
      if (!bytes) return bad("malformed line: \"bodyBase64\" is not base64");
      body.is_bytes = true;
      body.bytes = std::move(*bytes);
    } else if (auto b = in.find("body"); b != in.end()) {
      body.value = *b;
    } else {
      body.value = Json::object();
    }
    Json id = in.contains("id") ? in["id"] : Json(nullptr);
    // A call that names nothing comes from main, at the address main was opened on. The count
    // check keeps the lookup from adding an empty entry, which window_json would then report as a
    // url.
    CallOrigin origin{text_or("window", "main"), text_or("webview", "main"),
                      text_or("url", urls_.count("main") ? urls_["main"] : std::string())};
    // The id is captured by value because the handler may answer long after this line is done.
    Reply reply([this, id](bool ok, const Json& value) { send_reply(id, ok, value); });
    app.handle_call(std::move(origin), cmd->get<std::string>(), std::move(body), std::move(reply));
  } else if (t == "answer") {
    answer_line(in);
  } else if (t == "close") {
    app.request_close(text_or("window", "main"));
  } else if (t == "state") {
    Json ws = Json::array();
    for (const Window* w : windows_) ws.push_back(window_json(*w));
    write_line(Json{{"type", "state"}, {"windows", ws}});
  } else {
    bad("malformed line: unknown type \"" + t + "\"");
  }
}

}  // namespace shell
