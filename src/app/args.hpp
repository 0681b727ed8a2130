#pragma once
// Decoding of command arguments by key, with the refusal texts the web interface sees:
// "invalid args `{key}` for command `{command}`: {cause}".
#include "citius/sync_options.hpp"
#include "common/arg_decode.hpp"
#include "common/json_fwd.hpp"
#include "common/text/uuid.hpp"
#include "desktop_sync/mod.hpp"
#include "shell/loop/app.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

using common::decode::Decoded;
namespace decode = common::decode;

class Args {
 public:
  Args(std::string_view command, const shell::CallBody& body) : command_(command), body_(body) {}

  Decoded<std::string> text(std::string_view key) const;
  Decoded<std::optional<std::string>> opt_text(std::string_view key) const;
  Decoded<bool> boolean(std::string_view key) const;
  Decoded<std::int64_t> integer(std::string_view key) const;
  Decoded<std::optional<std::int64_t>> opt_integer(std::string_view key) const;
  Decoded<std::vector<std::string>> texts(std::string_view key) const;
  Decoded<std::vector<std::pair<std::string, std::string>>> pairs(std::string_view key) const;
  Decoded<common::Uuid> uuid(std::string_view key) const;
  Decoded<desktop_sync::RecoveryIdentity> recovery_identity(std::string_view key) const;
  Decoded<citius::SyncOptions> sync_options(std::string_view key) const;

 private:
  // The member, nullptr when absent; an error when the body is raw bytes.
  Decoded<const common::Json*> member(std::string_view key) const;
  template <class T, class F>
  Decoded<T> required(std::string_view key, F decode) const;
  template <class T, class F>
  Decoded<std::optional<T>> optional(std::string_view key, F decode) const;
  std::string refuse(std::string_view key, const std::string& cause) const;

  std::string command_;
  const shell::CallBody& body_;
};

// The missing-state text of a command.
std::string missing_state_text(std::string_view command);

}  // namespace quorvane
