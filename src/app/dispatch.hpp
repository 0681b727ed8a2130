#pragma once
// The command dispatcher. The commands, where they run and their bodies are the rows of
// app/command_list.hpp; the bodies live in the modules' bind files (bind_email.cpp,
// bind_citius.cpp, bind_desktop_sync.cpp, readonly.cpp). A name without a body is not served.
#include "app/command_list.hpp"
#include "common/json_fwd.hpp"
#include "shell/loop/app.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

namespace detail {
constexpr bool served(const CommandRow& row) { return row.runs != Runs::declared; }
consteval std::size_t served_count() {
  std::size_t n = 0;
  for (const auto& row : kCommandRows) n += served(row);
  return n;
}
}  // namespace detail

inline constexpr std::size_t kCommandCount = detail::served_count();
// The web interface is built against this many; a row added or dropped is a change of its contract.
static_assert(kCommandCount == 42, "the program serves 42 commands");

// The served names, in the rows' order; a command's id is its index here.
inline constexpr std::array<std::string_view, kCommandCount> kCommandNames = [] {
  std::array<std::string_view, kCommandCount> out{};
  std::size_t id = 0;
  for (const auto& row : kCommandRows)
    if (detail::served(row)) out[id++] = row.name;
  return out;
}();

// By length, then bytewise; nullopt when the name is not one of the served ones.
std::optional<std::size_t> match_command(std::string_view name);

// In a command body: `var` from a decoder or a state look-up, or the body returns its
// error text.
#define QUORVANE_TRY(var, expr) \
  auto var = (expr);            \
  if (!var) return std::unexpected(std::move(var.error()))

// What a command body gives: the result, or the error text.
using CommandResult = std::expected<common::Json, std::string>;

// Decodes the call's arguments, runs the handler and gives the result or the error text.
using CommandBody = std::function<CommandResult(shell::CommandCall&)>;

class CommandTable {
 public:
  void serve(std::string_view name, CommandBody body);
  const CommandBody* body(std::size_t id) const;

 private:
  std::array<CommandBody, kCommandCount> bodies_{};
};

// The commands that run on the event-loop thread.
bool runs_on_loop(std::string_view name);

// The shell's command handler. True: served (answered, or its task will answer).
// False: not served; the call was released unanswered.
bool invoke_handler(const std::shared_ptr<const CommandTable>& table, shell::CommandCall&& call);

// The table with every body the rows name.
std::shared_ptr<const CommandTable> build_command_table();

// The command bodies, one per row whose binder is "body"; the command's name is the
// call's name.
namespace body {
#define QUORVANE_BODY_body(name) CommandResult name(shell::CommandCall& call);
#define QUORVANE_BODY_none(name)
#define QUORVANE_BODY(name, runs, binder) QUORVANE_BODY_##binder(name)
QUORVANE_COMMANDS(QUORVANE_BODY)
#undef QUORVANE_BODY
#undef QUORVANE_BODY_none
#undef QUORVANE_BODY_body
}  // namespace body

// The shared state of a type for a command body, or the missing-state text.
template <class T>
std::expected<std::shared_ptr<T>, std::string> state_for(shell::CommandCall& call, std::string_view command);

}  // namespace quorvane

#include "app/args.hpp"

namespace quorvane {
template <class T>
std::expected<std::shared_ptr<T>, std::string> state_for(shell::CommandCall& call, std::string_view command) {
  auto s = call.app->state<T>();
  if (!s) return std::unexpected(missing_state_text(command));
  return s;
}
}  // namespace quorvane
