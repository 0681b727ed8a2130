/*
 * Reads a command's arguments out of its call body and turns a wrong type into a refusal text.
 * Each reader goes through member(), whose result has three states: an error, a null pointer for
 * an absent key, or the value. The body is held by reference, so it must outlive the ServiceArgs.
 */
#include "shell/services/args.hpp"

#include "common/arg_decode.hpp"
#include "common/json.hpp"

namespace quorvane::shell {
using common::Json;

namespace {
// A whole number of zero or more, whether it was read as signed or unsigned.
std::optional<std::uint64_t> natural(const Json& v) {
  // Unsigned is tested first, so values above the signed 64-bit maximum never reach the signed
  // read below. -1 and 3.0 both give nullopt.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
}  // namespace

std::string ServiceArgs::refuse(std::string_view key, const std::string& cause) const {
  return common::decode::refusal(command_, key, cause);
}

std::expected<const Json*, std::string> ServiceArgs::member(std::string_view key) const {
  return common::decode::member(command_, key, body_.value(), body_.is_bytes);
}

std::expected<std::string, std::string> ServiceArgs::text(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // Only an absent key counts as missing; a JSON null goes on to the type check and is refused
  // there.
  if (!*m) return std::unexpected(refuse(key, common::decode::missing_key(command_, key)));
  if (!(*m)->is_string()) return std::unexpected(refuse(key, "invalid type, expected a string"));
  return (*m)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> ServiceArgs::opt_text(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // Null means the same as absent here, unlike in text().
  if (!*m || (*m)->is_null()) return std::optional<std::string>{};
  if (!(*m)->is_string()) return std::unexpected(refuse(key, "invalid type, expected a string"));
  return std::optional<std::string>((*m)->get<std::string>());
}

// Gives `absent` in four cases: no options, null options, no such key in them, or a null under the
// key. A value of another type is an error and never falls back to the default.
std::expected<bool, std::string> ServiceArgs::option_flag(std::string_view key, bool absent) const {
  auto opts = member("options");
  if (!opts) return std::unexpected(opts.error());
  if (!*opts || (*opts)->is_null()) return absent;
  if (!(*opts)->is_object()) return std::unexpected(refuse("options", "invalid type, expected a map"));
  auto it = (*opts)->find(std::string(key));
  if (it == (*opts)->end() || it->is_null()) return absent;
  // The refusal is filed under "options", the argument the caller passed, and the cause names the
  // flag.
  if (!it->is_boolean()) return std::unexpected(refuse("options", "invalid type for " + std::string(key) + ", expected a boolean"));
  return it->get<bool>();
}

// Zero is a value of its own, distinct from the empty optional that stands for absent or null.
std::expected<std::optional<std::uint64_t>, std::string> ServiceArgs::opt_unsigned(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m || (*m)->is_null()) return std::optional<std::uint64_t>{};
  auto n = natural(**m);
  if (!n) return std::unexpected(refuse(key, "invalid type, expected an unsigned integer"));
  return std::optional<std::uint64_t>(*n);
}

// Each number becomes one char of the string: [72, 105] gives "Hi", and an empty list gives an
// empty string. The result is raw data and may hold NUL bytes.
std::expected<std::string, std::string> ServiceArgs::bytes(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(refuse(key, common::decode::missing_key(command_, key)));
  if (!(*m)->is_array()) return std::unexpected(refuse(key, "invalid type, expected a sequence of bytes"));
  std::string out;
  out.reserve((*m)->size());
  for (const auto& b : **m) {
    auto n = natural(b);
    // One bad element, such as 256, -1 or "a", refuses the whole list; the bytes gathered so far
    // are discarded.
    if (!n || *n > 255) return std::unexpected(refuse(key, "invalid value, expected a byte (0 to 255)"));
    out.push_back(static_cast<char>(*n));
  }
  return out;
}

}  // namespace quorvane::shell
