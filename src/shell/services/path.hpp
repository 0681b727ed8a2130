#pragma once
// The core path service ("path"): the folders the shell knows by name, and path arithmetic
// on texts (no file is touched).
#include "shell/loop/app.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::shell {

class PathService final : public Service {
 public:
  std::string_view name() const override { return "path"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
};

// The folder of a base directory named as the scope variables name them, in any letter
// case: "appData", "AppCache", "home", "download", "temp", … Error "unknown path" when the
// folder cannot be known, "unknown base directory <name>" for another name.
std::expected<std::filesystem::path, std::string> base_directory(const PathResolver& paths, std::string_view name);

}  // namespace quorvane::shell
