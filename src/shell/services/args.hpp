#pragma once
// Argument reading for the shell's own services, with the refusal texts the program's
// commands use: "invalid args `{key}` for command `{command}`: {cause}".
#include "common/json_fwd.hpp"
#include "shell/loop/call.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::shell {

class ServiceArgs {
 public:
  ServiceArgs(std::string_view command, const CallBody& body) : command_(command), body_(body) {}
  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> opt_text(std::string_view key) const;
  // A member of the optional `options` object; `absent` when it is not given (or null).
  std::expected<bool, std::string> option_flag(std::string_view key, bool absent = false) const;
  std::expected<std::optional<std::uint64_t>, std::string> opt_unsigned(std::string_view key) const;
  // Bytes as a list of numbers 0 to 255.
  std::expected<std::string, std::string> bytes(std::string_view key) const;
  // The member itself, nullptr when absent (or an error for a bytes body).
  std::expected<const common::Json*, std::string> member(std::string_view key) const;

 private:
  std::string refuse(std::string_view key, const std::string& cause) const;
  std::string command_;
  const CallBody& body_;
};

}  // namespace quorvane::shell
