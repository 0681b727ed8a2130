#pragma once
// One input line of the JSON-lines bridge, as read from its text (the line format is
// documented in docs/bridge.md).
#include "common/json.hpp"
#include "shell/loop/call.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::shell {

// What one input line asks for. Read on the input thread, so that no line, however
// large, costs the event loop more than handing it on.
struct BridgeLine {
  enum class Kind { Invoke, Close, State, Answer, Refused } kind = Kind::Refused;
  common::Json id;               // invoke: the caller's id (null when absent)
  bool has_id = false;           // refused: an id could be read, so a reply carries the refusal
  std::string cmd;               // invoke
  CallBody body;                 // invoke
  std::string window = "main";   // invoke, close
  std::string webview = "main";  // invoke
  std::optional<std::string> url;  // invoke: absent means the address window `main` loaded
  std::uint64_t prompt = 0;      // answer: the prompt's number
  common::Json value;            // answer: the user's answer (null: cancelled)
  std::string error;             // refused: "malformed line: …"
};
// `cut`: the line was longer than the bound and only its beginning is given.
BridgeLine read_bridge_line(std::string_view text, bool cut = false);

}  // namespace quorvane::shell
