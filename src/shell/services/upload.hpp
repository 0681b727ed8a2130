#pragma once
// The upload service ("upload"): a file sent to an HTTPS URL, or a URL saved to a file, with
// progress events keyed by the caller's id. Paths are limited by the fs service's granted
// scope ("forbidden path: "); every wait is bounded and runs on the blocking pool.
#include "shell/loop/app.hpp"

namespace quorvane::shell {

class UploadService final : public Service {
 public:
  std::string_view name() const override { return "upload"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
};

}  // namespace quorvane::shell
