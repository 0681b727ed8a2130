#pragma once
// Asking the user where to save a file. The shell's dialog service is the backend (a GTK
// file chooser on window `main`, or a prompt line of the JSON-lines bridge); tests use the
// scripted backend.
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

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

// Answers from a list, in order (a cancel once the list is empty); remembers the options.
class ScriptedSaveDialog final : public SaveDialog {
 public:
  explicit ScriptedSaveDialog(std::deque<std::optional<std::filesystem::path>> answers)
      : answers_(std::move(answers)) {}
  std::expected<std::optional<std::filesystem::path>, std::string> save(const SaveDialogOptions& options) override {
    std::lock_guard l(mu_);
    asked_.push_back(options);
    if (answers_.empty()) return std::nullopt;
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  std::vector<SaveDialogOptions> asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<SaveDialogOptions> asked_;
};

}  // namespace platform
