/*
 * Runs the shell over standard input and output, one JSON message per line. A detached thread
 * reads and parses input, then posts each line to the app, where handle() acts on it; replies,
 * events, window changes and prompts go out through one locked writer. Calls are counted from the
 * moment they are read until their reply is written, and the end of input waits on that count
 * before the program exits. Prompts wait in a map under their number until an answer line or the
 * end of input settles them.
 */
#include "shell/bridge/jsonl.hpp"

#include "shell/bridge/channel_json.hpp"
#include "shell/bridge/jsonl_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

namespace quorvane::shell {
using common::Json;

namespace {
// Of a line past the bound, the beginning is kept: enough to find its id.
constexpr std::size_t kKeptOfLongLine = std::size_t{64} << 10;
// How long the end of input waits for the calls already read to be answered.
constexpr auto kAnswerWait = std::chrono::seconds(30);

// Builds the result for text with no usable tree or type. The id is kept only if the scan also
// finds the type "invoke", since other lines expect no reply; without it the error goes out as a
// line of its own.
BridgeLine refused(std::string why, std::string_view text) {
  BridgeLine line;
  line.error = "malformed line: " + std::move(why);
  // A call whose id can still be read is answered under that id.
  auto fields = recover_top_level(text);
  if (fields.type == "invoke" && fields.id) {
    line.id = std::move(*fields.id);
    line.has_id = true;
  }
  return line;
}
}  // namespace

// Turns one line into a BridgeLine, or into a refusal that says why. A cut line is refused before
// parsing, because its text is only the beginning. Once the type is known, refusals go through the
// local refuse(), which carries along what has been read so far.
BridgeLine read_bridge_line(std::string_view text, bool cut) {
  if (cut) return refused("longer than " + std::to_string(kChannelLimits.max_bytes) + " bytes", text);
  auto parsed = common::parse_json(text, kChannelLimits);
  if (!parsed) {
    if (parsed.error().kind == common::JsonError::Kind::Syntax) return refused("not a JSON object", text);
    return refused(parsed.error().message, text);
  }
  Json& in = *parsed;
  if (!in.is_object()) return refused("not a JSON object", text);
  auto type = in.find("type");
  if (type == in.end() || !type->is_string()) return refused("missing \"type\"", text);
  const std::string t = type->get<std::string>();

  BridgeLine line;
  // Moves the line out, so a caller must return at once and not touch it again.
  auto refuse = [&](std::string why) {
    line.kind = BridgeLine::Kind::Refused;
    line.error = "malformed line: " + std::move(why);
    return std::move(line);
  };
  // A label or address given must be text: anything else is refused, not defaulted.
  auto text_member = [&](const char* key, std::string& into) -> bool {
    auto it = in.find(key);
    if (it == in.end()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };

  if (t == "invoke") {
    // The id is taken before anything else is checked, so that a refusal further down, such as a
    // missing "cmd", is still answered under it.
    if (auto id = in.find("id"); id != in.end()) {
      line.id = std::move(*id);
      line.has_id = true;
    }
    auto cmd = in.find("cmd");
    if (cmd == in.end() || !cmd->is_string()) return refuse("invoke needs a string \"cmd\"");
    line.cmd = cmd->get<std::string>();
    if (!text_member("window", line.window)) return refuse("\"window\" must be a string");
    if (!text_member("webview", line.webview)) return refuse("\"webview\" must be a string");
    if (auto url = in.find("url"); url != in.end()) {
      if (!url->is_string()) return refuse("\"url\" must be a string");
      line.url = url->get<std::string>();
    }
    auto body = take_call_body(in);
    if (!body)
      return refuse(body.error() == BodyFault::NotAString ? "\"bodyBase64\" must be a string"
                                                          : "\"bodyBase64\" is not base64");
    line.body = std::move(*body);
    line.kind = BridgeLine::Kind::Invoke;
    return line;
  }
  if (t == "answer") {
    auto prompt = in.find("prompt");
    // Only an unsigned whole number passes: -1, 1.5 and "1" are refused.
    if (prompt == in.end() || !prompt->is_number_unsigned()) return refuse("answer needs the prompt's number");
    line.prompt = prompt->get<std::uint64_t>();
    if (auto v = in.find("value"); v != in.end()) line.value = std::move(*v);
    line.kind = BridgeLine::Kind::Answer;
    return line;
  }
  if (t == "close") {
    if (!text_member("window", line.window)) return refuse("\"window\" must be a string");
    line.kind = BridgeLine::Kind::Close;
    return line;
  }
  if (t == "state") {
    line.kind = BridgeLine::Kind::State;
    return line;
  }
  return refuse("unknown type \"" + t + "\"");
}

void JsonLinesBackend::write_line(const Json& j) {
  // Invalid UTF-8 in a text must not throw here: replace it.
  write_text(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The lock covers text, newline and flush together, so lines from different threads cannot mix.
// The flush sends the line on at once even when stdout is a pipe, which would otherwise be
// buffered.
void JsonLinesBackend::write_text(const std::string& line) {
  std::lock_guard l(out_mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Lowers the count that take_line() raised and wakes the waiter. A refused invoke is never
// counted, and its reply does not come through here, so the two sides balance.
void JsonLinesBackend::call_answered() {
  {
    std::lock_guard l(pending_mu_);
    if (pending_ > 0) --pending_;
  }
  pending_cv_.notify_all();
}

// Returns when no call is pending or when the bound has passed, without telling which.
void JsonLinesBackend::wait_for_answers(std::chrono::steady_clock::duration bound) {
  std::unique_lock l(pending_mu_);
  pending_cv_.wait_for(l, bound, [&] { return pending_ == 0; });
}

// Runs on the reader thread. Empty lines are ignored, but a cut one is reported whatever was kept
// of it.
void JsonLinesBackend::take_line(App& app, std::string_view text, bool cut) {
  if (text.empty() && !cut) return;
  BridgeLine line = read_bridge_line(text, cut);
  if (line.kind == BridgeLine::Kind::Invoke) {
    // Counted before posting: if handle() did it, the end of input could see zero while a call was
    // still queued, and exit without its answer.
    std::lock_guard l(pending_mu_);
    ++pending_;
  }
  app.post([this, &app, line = std::move(line)]() mutable { handle(app, std::move(line)); });
}

// The desktop is made before the thread starts, so it exists when the first line is handled. The
// thread is detached and keeps using this object and the app, so both must outlive it.
void JsonLinesBackend::start(App& app) {
  desktop_ = std::make_unique<HeadlessDesktop>(app, [this](const Json& line) { write_line(line); });
  std::thread([this, &app] {
    // Raw reads on fd 0: no stdio lock is held while waiting for input.
    std::string buf;
    bool cut = false;  // the line in buf passed the bound; the rest of it is skipped
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view data(chunk, static_cast<std::size_t>(n));
      while (!data.empty()) {
        const auto nl = data.find('\n');
        const std::string_view piece = data.substr(0, nl);
        if (!cut) {
          // A line of exactly 67108864 bytes still passes. One byte more sets cut and shrinks buf
          // to its first 65536 bytes; later pieces are then dropped until a newline comes, so
          // memory stays bounded however long the line is.
          if (buf.size() + piece.size() > kChannelLimits.max_bytes) {
            cut = true;
            buf.append(piece.substr(0, kKeptOfLongLine > buf.size() ? kKeptOfLongLine - buf.size() : 0));
            if (buf.size() > kKeptOfLongLine) buf.resize(kKeptOfLongLine);
          } else {
            buf.append(piece);
          }
        }
        // No newline yet: buf and cut carry the unfinished line over to the next read.
        if (nl == std::string_view::npos) break;
        // The line is parsed before this returns, and what is posted owns its data, so buf can be
        // reused straight away.
        take_line(app, buf, cut);
        buf.clear();
        cut = false;
        data.remove_prefix(nl + 1);
      }
    }
    // A last line without its newline is a line all the same.
    if (!buf.empty() || cut) take_line(app, buf, cut);
    // The web view is gone: open prompts count as cancelled (and so do any opened from now
    // on), the calls already read are answered (within a bound), then the program ends as
    // if its last window closed.
    app.announce_ending();
    // Posted, so that the reader thread touches neither the flag nor the prompts itself. The flag
    // is set first: a callback that opens another prompt while being cancelled then gets null at
    // once instead of waiting for ever.
    app.post([this] {
      input_ended_ = true;
      cancel_prompts();
    });
    // Waits on the reader thread, which leaves the app free to produce the answers. After 30
    // seconds the exit goes ahead even if calls are still pending.
    wait_for_answers(kAnswerWait);
    app.post([&app] { app.exit_process(0); });
  }).detach();
}

Json JsonLinesBackend::window_json(const Window& w) const {
  Json j = {{"type", "window"}, {"label", w.label()}, {"visible", w.visible()}, {"focused", w.focused()},
            {"closed", w.closed()}};
  if (auto it = urls_.find(w.label()); it != urls_.end()) j["url"] = it->second;
  return j;
}

// Keeps a plain pointer that later "state" lines read through, so the window must still exist
// then, closed or not. The address is recorded before the line is written, as window_json() looks
// it up.
void JsonLinesBackend::open_window(App&, Window& window, const std::string& url) {
  windows_.push_back(&window);
  urls_[window.label()] = url;
  write_line(window_json(window));
}

void JsonLinesBackend::window_changed(const Window& window) { write_line(window_json(window)); }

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
  // Nobody is left to answer.
  if (input_ended_) return done(Json(nullptr));
  // Each prompt takes a fresh number, so a late answer to a settled prompt cannot reach a newer
  // one. The callback is stored before the line goes out, so an answer finds it.
  const std::uint64_t id = next_prompt_++;
  prompts_.emplace(id, std::move(done));
  write_line(Json{{"type", "prompt"}, {"prompt", id}, {"service", service}, {"command", command}, {"args", args}});
}

void JsonLinesBackend::answer(std::uint64_t prompt, Json value) {
  auto it = prompts_.find(prompt);
  if (it == prompts_.end())
    return write_line(Json{{"type", "error"}, {"error", "no prompt " + std::to_string(prompt) + " is waiting"}});
  // Taken out of the map before it runs, since the callback may open a new prompt and change the
  // map. A second answer to the same number gets the error line above.
  PromptCallback done = std::move(it->second);
  prompts_.erase(it);
  done(std::move(value));
}

void JsonLinesBackend::cancel_prompts() {
  // The callbacks run from a local map, so one that calls prompt() does not alter the container
  // being walked.
  auto open = std::move(prompts_);
  prompts_.clear();
  for (auto& [id, done] : open) done(Json(nullptr));
}

void JsonLinesBackend::handle(App& app, BridgeLine line) {
  switch (line.kind) {
    case BridgeLine::Kind::Refused:
      if (line.has_id) send_reply(line.id, false, Json(line.error));
      else write_line(Json{{"type", "error"}, {"error", line.error}});
      return;
    case BridgeLine::Kind::Invoke: {
      // A call without an address takes the one recorded for "main", or an empty string if there
      // is none. count() is asked first because urls_["main"] alone would add an entry.
      std::string url = line.url ? std::move(*line.url) : (urls_.count("main") ? urls_["main"] : std::string());
      CallOrigin origin{std::move(line.window), std::move(line.webview), std::move(url)};
      // Each callback holds its own copy of the id, as it may run after this function has
      // returned. Both write first and count afterwards; the other way round, the program could
      // exit before the last reply was out.
      Reply reply(
          [this, id = line.id](bool ok, const Json& value) {
            send_reply(id, ok, value);
            call_answered();
          },
          [this, id = line.id](const Reply::ValueWriter& write_value) {
            // The line a reply of that value would be, the value written straight into it.
            std::string text = "{\"type\":\"reply\",\"id\":" + id.dump(-1, ' ', false, Json::error_handler_t::replace) +
                               ",\"ok\":true,\"value\":";
            // The writer must append exactly one JSON value and no raw newline, as the text goes
            // out unchecked. For id 7 and the value [1] the line is
            // {"type":"reply","id":7,"ok":true,"value":[1]}.
            write_value(text);
            text += '}';
            write_text(text);
            call_answered();
          });
      app.handle_call(std::move(origin), std::move(line.cmd), std::move(line.body), std::move(reply));
      return;
    }
    case BridgeLine::Kind::Answer:
      answer(line.prompt, std::move(line.value));
      return;
    case BridgeLine::Kind::Close:
      app.request_close(line.window);
      return;
    case BridgeLine::Kind::State: {
      Json ws = Json::array();
      // Windows are listed in the order they were opened.
      for (const Window* w : windows_) ws.push_back(window_json(*w));
      write_line(Json{{"type", "state"}, {"windows", ws}});
      return;
    }
  }
}

}  // namespace quorvane::shell
