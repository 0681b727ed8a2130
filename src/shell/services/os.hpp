#pragma once
// The operating-system information service ("os"): what the web interface may want to know
// about the machine, answered from uname and the locale settings of the environment.
#include "shell/loop/app.hpp"

#include <optional>
#include <string>

namespace quorvane::shell {

class OsService final : public Service {
 public:
  std::string_view name() const override { return "os"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
};

// "pt-PT" for a POSIX locale name such as "pt_PT.UTF-8@euro"; nullopt for "C", "POSIX" or "".
std::optional<std::string> bcp47_locale(std::string_view posix);

}  // namespace quorvane::shell
