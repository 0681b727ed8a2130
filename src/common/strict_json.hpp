#pragma once
// The one reader for JSON that comes from outside (bridge lines, page messages, command
// bodies, peers' answers, stored records). It bounds what a hostile text can cost: the
// size of the text, the nesting depth and the number of values; a key repeated inside one
// object is refused unless the caller asks for the last one to win. Objects are built
// without the ordered map's linear key search, so a wide object costs linear time.
#include "common/json.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::common {

struct JsonLimits {
  std::size_t max_bytes = std::size_t{16} << 20;
  std::size_t max_depth = 256;
  // Every value counts: scalars, arrays, objects (keys are not values).
  std::size_t max_values = std::size_t{1} << 20;
  bool allow_duplicate_keys = false;  // true: the later value replaces the earlier one
};

struct JsonError {
  enum class Kind { Syntax, TooLarge, TooDeep, TooManyValues, DuplicateKey };
  Kind kind;
  std::string message;  // "duplicate key `k`", "nesting deeper than 256 levels", …
};

std::expected<Json, JsonError> parse_json(std::string_view text, const JsonLimits& limits = {});

// Whether a tree already built would pass the reader's depth and value bounds, counted as
// the reader counts them, so that a writer can refuse what its own reader would refuse
// (the size of the text is the writer's to check: it depends on how the text is laid out).
// Error kinds TooDeep and TooManyValues, with the reader's messages.
std::expected<void, JsonError> check_json_limits(const Json& value, const JsonLimits& limits);

// For readers whose format lets a repeated key stand (the later value wins) but that refuse
// a repeat among the top-level object's own members: the tree, and the first key that the
// top-level object repeats. `limits.allow_duplicate_keys` is taken as true.
struct JsonNotingRepeats {
  Json value;
  std::optional<std::string> repeated_top_key;
};
std::expected<JsonNotingRepeats, JsonError> parse_json_noting_repeats(std::string_view text, JsonLimits limits = {});

}  // namespace quorvane::common
