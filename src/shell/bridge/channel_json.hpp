#pragma once
// The JSON of the web view's channel (bridge lines, page messages): the bounds every line
// or message is read under, and what can still be read of one the strict reader refused,
// so that a call whose id is legible is answered rather than lost.
#include "common/json.hpp"
#include "common/strict_json.hpp"
#include "shell/loop/call.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::shell {

// One line or message: at most 64 MiB, 256 levels and 16 Mi values (a write of a file
// as a list of byte values is the largest call the web interface sends).
inline constexpr common::JsonLimits kChannelLimits{
    .max_bytes = std::size_t{64} << 20, .max_depth = 256, .max_values = std::size_t{1} << 24};

// What the text's top-level object says of "id" and "type", found by a shallow scan that
// builds no tree and recurses nowhere: members before and after the fault both count. A
// member given twice, or whose value cannot be read, counts as absent. The text may be a
// prefix of a longer one.
struct TopLevelFields {
  std::optional<common::Json> id;
  std::optional<std::string> type;
};
TopLevelFields recover_top_level(std::string_view text);

// The body a call carries, taken out of its line or message: "bodyBase64" decoded to bytes
// when present, else "body" (moved, never copied), else an empty object. The fault names
// what "bodyBase64" broke; each back end words it its own way.
enum class BodyFault { NotAString, NotBase64 };
std::expected<CallBody, BodyFault> take_call_body(common::Json& message);

}  // namespace quorvane::shell
