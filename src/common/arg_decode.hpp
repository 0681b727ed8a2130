#pragma once
// Reading command arguments, shared by the program's commands (app/args) and the shell's
// services (shell/service_args), and the value decoders that stored records use too.
// Refusals read "invalid args `{key}` for command `{command}`: {cause}".
#include "common/json_fwd.hpp"
#include "common/text/uuid.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::common::decode {

template <class T>
using Decoded = std::expected<T, std::string>;

// "invalid args `{key}` for command `{command}`: {cause}".
std::string refusal(std::string_view command, std::string_view key, std::string_view cause);
// "command {command} missing required key {key}".
std::string missing_key(std::string_view command, std::string_view key);
// The member `key` of a call's arguments; nullptr when absent or when the arguments are
// not an object. Arguments sent as raw bytes have no members: the refusal text.
Decoded<const Json*> member(std::string_view command, std::string_view key, const Json& args, bool is_bytes);

// Value decoders; errors are the bare causes.
Decoded<std::string> text(const Json& v);
Decoded<bool> boolean(const Json& v);
Decoded<std::int64_t> integer(const Json& v);
Decoded<std::vector<std::string>> texts(const Json& v);
Decoded<std::pair<std::string, std::string>> pair(const Json& v);
Decoded<common::Uuid> uuid(const Json& v);
// "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map", ...
std::string describe(const Json& v);

}  // namespace quorvane::common::decode
