#pragma once
// One call of the web interface, as the shell hands it on, and its reply channel.
#include "common/json.hpp"
#include "shell/context.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

class App;

// The body of a call: one JSON value, or raw bytes.
struct CallBody {
  bool is_bytes = false;
  common::Json value;  // when !is_bytes
  std::string bytes;   // when is_bytes
};

// Answers a call exactly once; later answers are ignored. Copies share one channel, so
// the shell can answer a call that a handler released unanswered.
class Reply {
 public:
  // ok: the result as JSON; err: one error text, sent as a JSON string.
  using Sink = std::function<void(bool ok, const common::Json& value)>;
  // ok with a list of byte values, written straight from the bytes: a JSON tree of a
  // file's bytes would cost some twenty times the file.
  using BytesSink = std::function<void(std::string_view bytes)>;
  Reply() = default;
  explicit Reply(Sink sink, BytesSink bytes = {})
      : state_(std::make_shared<State>(std::move(sink), std::move(bytes))) {}

  void ok(const common::Json& value) const { send(true, value); }
  void err(const std::string& text) const { send(false, common::Json(text)); }
  // ok with the value, or err with the text.
  void answer(const std::expected<common::Json, std::string>& result) const {
    if (result) ok(*result);
    else err(result.error());
  }
  // ok with the bytes as a list of byte values (0-255).
  void ok_bytes(std::string_view bytes) const {
    if (!state_ || state_->answered.exchange(true)) return;
    if (state_->bytes) return state_->bytes(bytes);
    common::Json list = common::Json::array();
    for (unsigned char c : bytes) list.push_back(static_cast<unsigned>(c));
    if (state_->sink) state_->sink(true, list);
  }
  bool answered() const { return state_ && state_->answered.load(); }

 private:
  struct State {
    State(Sink s, BytesSink b) : sink(std::move(s)), bytes(std::move(b)) {}
    Sink sink;
    BytesSink bytes;
    std::atomic<bool> answered{false};
  };
  void send(bool ok, const common::Json& value) const {
    if (!state_ || state_->answered.exchange(true)) return;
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
  Grants grants;
};

}  // namespace shell
