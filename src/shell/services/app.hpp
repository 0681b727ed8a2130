#pragma once
// The core "app" service: the program's name, version and identifier as the application
// context gives them.
#include "shell/loop/app.hpp"

namespace quorvane::shell {

class AppInfoService final : public Service {
 public:
  std::string_view name() const override { return "app"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
};

}  // namespace quorvane::shell
