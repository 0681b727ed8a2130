#pragma once
// The command dispatcher: the one place that knows every command name. The modules'
// bindings (bind_email.cpp, bind_citius.cpp, bind_desktop_sync.cpp) put their command
// bodies into the table; a name without a body is not served.
#include "common/json.hpp"
#include "shell/app.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib {

inline constexpr std::size_t kCommandCount = 42;

// The served names, in a fixed order; a command's id is its index here.
extern const std::array<std::string_view, kCommandCount> kCommandNames;

// By length, then bytewise; nullopt when the name is not one of the 42.
std::optional<std::size_t> match_command(std::string_view name);

// Decodes the call's arguments, runs the handler and gives the result or the error text.
using CommandBody = std::function<std::expected<common::Json, std::string>(shell::CommandCall&)>;

class CommandTable {
 public:
  void serve(std::string_view name, CommandBody body);
  const CommandBody* body(std::size_t id) const { return bodies_[id] ? &bodies_[id] : nullptr; }

 private:
  std::array<CommandBody, kCommandCount> bodies_{};
};

// The three commands that run on the event-loop thread.
bool runs_on_loop(std::string_view name);
// The task commands that may wait, and so run on the runtime's blocking pool.
bool runs_waiting(std::string_view name);

// The shell's command handler. True: served (answered, or its task will answer).
// False: not served; the call was released unanswered.
bool invoke_handler(const std::shared_ptr<const CommandTable>& table, shell::CommandCall&& call);

// The table with every module's commands.
std::shared_ptr<const CommandTable> build_command_table();

// Module bindings.
void bind_email_commands(CommandTable& table);
void bind_citius_commands(CommandTable& table);
void bind_desktop_sync_commands(CommandTable& table);
void bind_shell_commands(CommandTable& table);

// The shared state of a type for a command body, or the missing-state text.
template <class T>
std::expected<std::shared_ptr<T>, std::string> state_for(shell::CommandCall& call, std::string_view command);

}  // namespace app_lib

#include "lib/args.hpp"

namespace app_lib {
template <class T>
std::expected<std::shared_ptr<T>, std::string> state_for(shell::CommandCall& call, std::string_view command) {
  auto s = call.app->state<T>();
  if (!s) return std::unexpected(missing_state_text(command));
  return s;
}
}  // namespace app_lib
