#pragma once
// The save dialog of the tests: answers from a list, in order (a cancel once the list is
// empty), and remembers the options it was shown with.
#include "platform/save_dialog.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvane::testsupport {

class ScriptedSaveDialog final : public platform::SaveDialog {
 public:
  explicit ScriptedSaveDialog(std::deque<std::optional<std::filesystem::path>> answers)
      : answers_(std::move(answers)) {}
  std::expected<std::optional<std::filesystem::path>, std::string> save(
      const platform::SaveDialogOptions& options) override {
    std::lock_guard l(mu_);
    asked_.push_back(options);
    if (answers_.empty()) return std::nullopt;
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  std::vector<platform::SaveDialogOptions> asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<platform::SaveDialogOptions> asked_;
};

}  // namespace quorvane::testsupport
