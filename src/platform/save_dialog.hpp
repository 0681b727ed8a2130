#pragma once
// Asking the user where to save a file. The shell's dialog service is the backend (a GTK
// file chooser on window `main`, or a prompt line of the JSON-lines bridge); the tests'
// scripted one is tests/support/scripted_save_dialog.hpp.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

struct FileFilter {
  std::string name;                     // "PDF"
  std::vector<std::string> extensions;  // without the dot: {"pdf"}
};

struct SaveDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> default_path;  // a folder, or a folder and a file name
  std::vector<FileFilter> filters;
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // Waits until the user has chosen: call it from the blocking pool, never on the
  // event-loop thread or a task worker. The chosen absolute path; nullopt when the user
  // cancelled; an error when no dialog could be shown.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> save(const SaveDialogOptions& options) = 0;
};

}  // namespace quorvane::platform
