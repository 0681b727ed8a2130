#pragma once
// The dialog service ("dialog"): message, question, open and save dialogs on window
// `main`. Each dialog is a prompt of the backend (Backend::prompt): a GTK dialog in the
// window, a "prompt" line on the JSON-lines bridge. Nothing waits for the user: the call
// is answered when the prompt is.
#include "platform/save_dialog.hpp"
#include "shell/loop/app.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quorvane::shell {

class DialogService final : public Service {
 public:
  std::string_view name() const override { return "dialog"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
};

// The arguments a prompt of `command` carries (ask, confirm, message, open, save), read
// from the call's body; or the refusal of a bad argument.
std::expected<common::Json, std::string> dialog_prompt_args(std::string_view command, const CallBody& body);
// The call's reply for the user's answer to that prompt; error for an answer of the wrong shape.
std::expected<common::Json, std::string> dialog_reply(std::string_view command, const common::Json& prompt_args,
                                                      const common::Json& answer);

// The save dialog for the program's own code (desktop sync), through the same prompt.
class ShellSaveDialog final : public platform::SaveDialog {
 public:
  explicit ShellSaveDialog(App& app) : app_(app) {}
  // Blocks until the user answers; refused on the event-loop thread, which must stay free
  // to show the dialog.
  std::expected<std::optional<std::filesystem::path>, std::string> save(
      const platform::SaveDialogOptions& options) override;

 private:
  App& app_;
};

}  // namespace quorvane::shell
