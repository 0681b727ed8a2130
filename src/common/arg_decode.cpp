/*
 * Turns loosely typed JSON into C++ values, or into a text saying why it cannot. A caller finds a
 * value with member, hands it to a decoder, and can wrap the decoder's cause with refusal to name
 * the key and the command. The decoders test the JSON type before reading, so a mismatch becomes
 * an error text rather than an exception from the JSON library.
 */
#include "common/arg_decode.hpp"

#include "common/json.hpp"

#include <limits>

namespace quorvane::common::decode {
namespace {
constexpr const char* kIntName = "i64";

std::unexpected<std::string> invalid_type(const Json& v, std::string_view expected) {
  return std::unexpected("invalid type: " + describe(v) + ", expected " + std::string(expected));
}
}  // namespace

std::string refusal(std::string_view command, std::string_view key, std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(cause);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

// The pointer refers into args, so it must not outlive them. A key that is present with the value
// null gives a pointer to that null, not nullptr, so callers can tell the two apart.
Decoded<const Json*> member(std::string_view command, std::string_view key, const Json& args, bool is_bytes) {
  if (is_bytes)
    return std::unexpected(refusal(command, key,
                                   "command " + std::string(command) + " expected a value for key " + std::string(key) +
                                       " but the IPC call used a bytes payload"));
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  if (it == args.end()) return nullptr;
  return &*it;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // With the default error handler dump throws on invalid UTF-8; replace keeps the refusal text
    // obtainable for such strings.
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

Decoded<std::string> text(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Decoded<bool> boolean(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Decoded<std::int64_t> integer(const Json& v) {
  // Unsigned values must be tested first, because is_number_integer is true for them too and a
  // plain read would wrap. 9223372036854775807 passes, 9223372036854775808 is refused, and 5.0 is
  // a float and so an invalid type.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected("invalid value: integer `" + v.dump() + "`, expected " + kIntName);
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return invalid_type(v, kIntName);
}

// Stops at the first element that is not a string and returns its cause without the position; an
// empty array gives an empty list.
Decoded<std::vector<std::string>> texts(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) {
    auto t = text(e);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// The order of the checks decides which cause is reported: [5] fails on the type of its member,
// ["a"] on length 1, and ["a","b","c"] on length 3 only after both members were read.
Decoded<std::pair<std::string, std::string>> pair(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a tuple of size 2");
  if (v.size() < 2) {
    if (v.size() == 1) {
      // The first member is read before the missing second one is noticed.
      if (auto a = text(v[0]); !a) return std::unexpected(a.error());
    }
    return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected a tuple of size 2");
  }
  auto a = text(v[0]);
  if (!a) return std::unexpected(a.error());
  auto b = text(v[1]);
  if (!b) return std::unexpected(b.error());
  if (v.size() > 2)
    return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
  return std::pair{std::move(*a), std::move(*b)};
}

Decoded<common::Uuid> uuid(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a UUID string");
  auto u = common::parse_uuid(v.get_ref<const std::string&>());
  if (!u) return std::unexpected("UUID parsing failed: " + u.error());
  return *u;
}
}  // namespace quorvane::common::decode
