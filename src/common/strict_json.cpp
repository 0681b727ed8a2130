/*
 * Parses JSON text under limits on bytes, values, depth and repeated keys, and checks an already
 * built tree against the value and depth limits. run_parse tests the length, then feeds the
 * library's parser events to a Builder, which counts each value, checks the depth and stores it in
 * the innermost open container. A handler that returns false stops the parser, and the first error
 * recorded is the one reported. The two public parse functions differ in how they treat repeated
 * keys and in what they take out of the finished Builder.
 */
#include "common/strict_json.hpp"

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::common {
namespace {
std::string too_deep(std::size_t depth) { return "nesting deeper than " + std::to_string(depth) + " levels"; }
std::string too_many(std::size_t values) { return "more than " + std::to_string(values) + " values"; }

// Builds the tree from the library's event parser (which itself does not recurse), so
// the limits are checked before any value is stored.
class Builder {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(const JsonLimits& limits) : limits_(limits) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail(JsonError::Kind::Syntax, "binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The key arrives before its value, so it waits here until store uses it. Storing a nested
  // object consumes it before that object's own keys arrive.
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = JsonError{JsonError::Kind::Syntax, ex.what()};
    return false;
  }

  // Moves the tree or the error out, so it can be called once, on a Builder that is being given
  // up.
  std::expected<Json, JsonError> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(root_);
  }
  std::optional<std::string> repeated_top_key() const { return repeated_top_key_; }

 private:
  // One container still being filled. value points into its parent's storage and stays valid
  // because the parent gains no members until this one is closed and popped.
  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> keys;  // objects only: key -> position
  };

  bool fail(JsonError::Kind kind, std::string message) {
    if (!error_) error_ = JsonError{kind, std::move(message)};
    return false;
  }

  // Containers count as well as scalars, keys do not: [1,2] makes 3 values.
  bool count() {
    if (++values_ > limits_.max_values)
      return fail(JsonError::Kind::TooManyValues, too_many(limits_.max_values));
    return true;
  }

  // Stores v in the open container (or as the root) and returns where it now lives.
  Json* store(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& top = stack_.back();
    if (top.value->is_array()) {
      auto& arr = top.value->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = top.value->get_ref<Json::object_t&>();
    // Records the position the member is about to take, so a repeat is found by hash instead of a
    // search through the members. The key is copied here because the append below moves it away.
    auto [it, inserted] = top.keys.try_emplace(pending_key_, obj.size());
    if (!inserted) {
      // A stack of one means that the outermost container is open, so repeats in nested objects
      // are not noted. The first repeated key is kept.
      if (stack_.size() == 1 && !repeated_top_key_) repeated_top_key_ = pending_key_;
      if (!limits_.allow_duplicate_keys) {
        fail(JsonError::Kind::DuplicateKey, "duplicate key `" + pending_key_ + "`");
        return nullptr;
      }
      // The later value replaces the earlier one in place: {"a":1,"b":2,"a":3} becomes a=3, b=2,
      // with "a" still first.
      Json& slot = (obj.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
      slot = std::move(v);
      return &slot;
    }
    // The vector's own append: the map's emplace would search every key first.
    obj.Json::object_t::Container::emplace_back(std::move(pending_key_), std::move(v));
    return &obj.back().second;
  }

  bool put(Json v) {
    if (!count()) return false;
    return store(std::move(v)) != nullptr;
  }

  bool open(Json v) {
    if (!count()) return false;
    // The stack holds the containers already open around this one. With a limit of 2, [[1]]
    // passes, and a third opening bracket finds two open and fails before anything is stored.
    if (stack_.size() >= limits_.max_depth)
      return fail(JsonError::Kind::TooDeep, too_deep(limits_.max_depth));
    Json* where = store(std::move(v));
    if (!where) return false;
    stack_.push_back(Open{where, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  const JsonLimits& limits_;
  Json root_;
  std::vector<Open> stack_;
  std::string pending_key_;
  std::size_t values_ = 0;
  std::optional<JsonError> error_;
  std::optional<std::string> repeated_top_key_;
};

}  // namespace

// Counts values and depth as Builder does, so a tree built in memory meets the same two bounds as
// parsed text. The byte limit and repeated keys play no part here.
std::expected<void, JsonError> check_json_limits(const Json& value, const JsonLimits& limits) {
  // A walk with its own stack: the tree may be deeper than the bound it is checked against.
  struct Level {
    const Json* container;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  std::size_t values = 0;
  auto enter = [&](const Json& v) -> std::expected<void, JsonError> {
    if (++values > limits.max_values) return std::unexpected(JsonError{JsonError::Kind::TooManyValues, too_many(limits.max_values)});
    // Scalars are counted but never pushed, so the stack's size is the number of containers around
    // the current value.
    if (!v.is_structured()) return {};
    if (stack.size() >= limits.max_depth) return std::unexpected(JsonError{JsonError::Kind::TooDeep, too_deep(limits.max_depth)});
    stack.push_back(Level{&v});
    return {};
  };
  if (auto r = enter(value); !r) return r;
  while (!stack.empty()) {
    Level& top = stack.back();
    const Json& c = *top.container;
    // Also true at once for an empty container, which is popped without a visit.
    if (top.next == c.size()) {
      stack.pop_back();
      continue;
    }
    const Json& child = c.is_array() ? c.get_ref<const Json::array_t&>()[top.next]
                                     : (c.get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(top.next))->second;
    // Must come before enter, which may push onto the stack and move its elements, leaving top
    // dangling. The child lies in the tree and is not affected.
    ++top.next;
    if (auto r = enter(child); !r) return r;
  }
  return {};
}

namespace {
template <class Done>
auto run_parse(std::string_view text, const JsonLimits& limits, Done done) -> decltype(done(std::declval<Builder&&>())) {
  // Refused before parsing, so overlong text costs no parsing work.
  if (text.size() > limits.max_bytes)
    return std::unexpected(
        JsonError{JsonError::Kind::TooLarge, "longer than " + std::to_string(limits.max_bytes) + " bytes"});
  Builder builder(limits);
  try {
    // The last two arguments make the parser reject anything after the first value and treat
    // comments as syntax errors.
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // The event parser reports through parse_error; this is only a last guard.
    return std::unexpected(JsonError{JsonError::Kind::Syntax, e.what()});
  }
  return done(std::move(builder));
}
}  // namespace

std::expected<Json, JsonError> parse_json(std::string_view text, const JsonLimits& limits) {
  return run_parse(text, limits, [](Builder&& b) -> std::expected<Json, JsonError> { return std::move(b).result(); });
}

std::expected<JsonNotingRepeats, JsonError> parse_json_noting_repeats(std::string_view text, JsonLimits limits) {
  // limits is a copy taken by value, so the caller's setting stays as it was. Repeats must be
  // allowed here, or the first one would end the parse instead of being noted.
  limits.allow_duplicate_keys = true;
  return run_parse(text, limits, [](Builder&& b) -> std::expected<JsonNotingRepeats, JsonError> {
    // Only a top-level repeat is handed back; a nested one is resolved silently, with its last
    // value kept.
    auto repeated = b.repeated_top_key();
    auto value = std::move(b).result();
    if (!value) return std::unexpected(std::move(value.error()));
    return JsonNotingRepeats{std::move(*value), std::move(repeated)};
  });
}

}  // namespace quorvane::common
