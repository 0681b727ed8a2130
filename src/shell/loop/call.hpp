#pragma once
// One call of the web interface, as the shell hands it on, and its reply channel.
#include "common/json_fwd.hpp"
#include "shell/loop/context.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::shell {

class App;

// The body of a call: one JSON value, or raw bytes. The value is held behind a pointer so
// that this header needs the JSON type by name only; it is never changed once given, and
// copies of the body share it.
struct CallBody {
  bool is_bytes = false;
  std::shared_ptr<const common::Json> json;  // when !is_bytes; none reads as JSON null
  std::string bytes;                         // when is_bytes
  const common::Json& value() const;
};

// Answers a call exactly once; later answers are ignored. Copies share one channel, so
// the shell can answer a call that a handler released unanswered.
class Reply {
 public:
  // ok: the result as JSON; err: one error text, sent as a JSON string.
  using Sink = std::function<void(bool ok, const common::Json& value)>;
  // Writes a value's JSON text at the end of the string it is given.
  using ValueWriter = std::function<void(std::string& out)>;
  // ok with a value whose JSON text the writer puts straight into the reply's own text: a
  // JSON tree of a file's bytes or lines would cost some twenty times the file.
  using TextSink = std::function<void(const ValueWriter& write_value)>;
  Reply() = default;
  explicit Reply(Sink sink, TextSink text = {})
      : state_(std::make_shared<State>(std::move(sink), std::move(text))) {}

  void ok(const common::Json& value) const { send(true, value); }
  void err(const std::string& text) const;
  // ok with the value, or err with the text.
  void answer(const std::expected<common::Json, std::string>& result) const;
  // ok with the bytes as a list of byte values (0-255).
  void ok_bytes(std::string_view bytes) const;
  // ok with the value the writer writes as JSON text (which must be one whole JSON value).
  void ok_json_text(const ValueWriter& write_value) const;
  bool answered() const { return state_ && state_->phase.load() == kAnswered; }

  // A call under a time bound (a walk of the page's path) keeps its reply for its own
  // answer before it changes anything: the bound, when it runs out later, no longer
  // answers it. False when the bound has answered already: the call then changes nothing.
  bool hold() const {
    if (!state_) return false;
    int phase = kOpen;
    return state_->phase.compare_exchange_strong(phase, kHeld) || phase == kHeld;
  }
  // The bound's answer: an error, unless the call has answered or holds its reply.
  void expire(const std::string& text) const;

 private:
  enum : int { kOpen, kHeld, kAnswered };
  struct State {
    State(Sink s, TextSink t) : sink(std::move(s)), text(std::move(t)) {}
    Sink sink;      // set at construction, then read-only
    TextSink text;  // set at construction, then read-only
    std::atomic<int> phase{kOpen};  // atomic: whoever moves it to kAnswered answers
  };
  // Takes the one answer: false when it was given already.
  bool take() const {
    if (!state_) return false;
    return state_->phase.exchange(kAnswered) != kAnswered;
  }
  void send(bool ok, const common::Json& value) const {
    if (!take()) return;
    if (state_->sink) state_->sink(ok, value);
  }
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  CallBody body;
  std::map<std::string, std::string> headers;
  CallOrigin origin;  // the calling web view: window, web view, page address
  App* app = nullptr;
  Reply reply;
  std::shared_ptr<const Grants> grants;  // never null: set by App::handle_call
};

}  // namespace quorvane::shell
