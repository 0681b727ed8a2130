/*
 * Salvages the outermost "id" and "type" from channel text that would not parse, and takes a
 * call's body out of a message that did. The salvage walks the top-level object with a flat
 * scanner, cutting out the text of each key and value; only keys and the values of those two
 * members reach the real parser. Where the scanner cannot go on, the walk stops and keeps what it
 * has gathered. Body extraction works on a parsed tree and changes it.
 */
#include "shell/bridge/channel_json.hpp"

#include "common/text/base64.hpp"

namespace quorvane::shell {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor that only moves forward: a caller notes pos(), skips, then takes slice() of what was
// passed. It holds a view, so the text must outlive it.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}
  bool done() const { return p_ >= t_.size(); }
  char peek() const { return done() ? '\0' : t_[p_]; }
  void skip_blanks() {
    while (!done() && blank(t_[p_])) ++p_;
  }
  bool eat(char c) {
    if (peek() != c || done()) return false;
    ++p_;
    return true;
  }
  std::size_t pos() const { return p_; }
  std::string_view slice(std::size_t from) const { return t_.substr(from, p_ - from); }

  // Past one string, its quotes included; false when it does not end.
  bool skip_string() {
    if (!eat('"')) return false;
    while (!done()) {
      const char c = t_[p_++];
      // The character after a backslash is passed unread, so the inner quote of "a\"b" does not
      // end the string.
      if (c == '\\') {
        if (done()) return false;
        ++p_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // Past one value of any shape: brackets are counted, not followed.
  bool skip_value() {
    if (peek() == '"') return skip_string();
    if (peek() == '{' || peek() == '[') {
      std::size_t depth = 0;
      while (!done()) {
        const char c = t_[p_];
        // Strings are passed whole, so a bracket inside one is not counted: {"a":"}"} ends at its
        // last brace.
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++p_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          // The opening bracket has already made depth 1, so this cannot go below zero.
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    const std::size_t start = p_;
    while (!done() && !blank(t_[p_]) && t_[p_] != ',' && t_[p_] != '}' && t_[p_] != ']') ++p_;
    return p_ > start;
  }

 private:
  std::string_view t_;
  std::size_t p_ = 0;
};

// A small value on its own, under the channel's bounds.
std::optional<common::Json> read_value(std::string_view text) {
  auto v = common::parse_json(text, kChannelLimits);
  if (!v) return std::nullopt;
  return std::move(*v);
}
}  // namespace

TopLevelFields recover_top_level(std::string_view text) {
  TopLevelFields out;
  bool id_twice = false, type_twice = false;
  Scanner s(text);
  s.skip_blanks();
  if (!s.eat('{')) return out;
  for (;;) {
    s.skip_blanks();
    const std::size_t key_start = s.pos();
    if (!s.skip_string()) break;
    auto key = read_value(s.slice(key_start));
    s.skip_blanks();
    if (!s.eat(':')) break;
    s.skip_blanks();
    const std::size_t value_start = s.pos();
    if (!s.skip_value()) break;
    if (key && key->is_string()) {
      const auto& k = key->get_ref<const std::string&>();
      if (k == "id") {
        if (out.id) id_twice = true;
        if (auto v = read_value(s.slice(value_start))) out.id = std::move(*v);
        else id_twice = true;  // present but illegible: no id can be trusted
      } else if (k == "type") {
        if (out.type) type_twice = true;
        auto v = read_value(s.slice(value_start));
        if (v && v->is_string()) out.type = v->get<std::string>();
        else type_twice = true;
      }
    }
    s.skip_blanks();
    if (!s.eat(',')) break;
  }
  // Dropped only after the loop, so that a third "id" cannot pass for the only one.
  if (id_twice) out.id.reset();
  if (type_twice) out.type.reset();
  return out;
}

std::expected<CallBody, BodyFault> take_call_body(common::Json& message) {
  CallBody body;
  // When both members are present, "bodyBase64" wins and "body" is left untouched.
  if (auto b64 = message.find("bodyBase64"); b64 != message.end()) {
    if (!b64->is_string()) return std::unexpected(BodyFault::NotAString);
    auto bytes = common::base64_decode(b64->get_ref<const std::string&>());
    if (!bytes) return std::unexpected(BodyFault::NotBase64);
    body.is_bytes = true;
    body.bytes = std::move(*bytes);
  } else if (auto value = message.find("body"); value != message.end()) {
    body.json = std::make_shared<const common::Json>(std::move(*value));  // moved, never copied
  } else {
    body.json = std::make_shared<const common::Json>(common::Json::object());
  }
  return body;
}

}  // namespace quorvane::shell
