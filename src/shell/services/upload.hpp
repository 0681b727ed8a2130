#pragma once
// The upload service ("upload"): a file sent to an HTTPS URL, or a URL saved to a file, with
// progress events keyed by the caller's id. Paths are limited by the fs service's granted
// scope ("forbidden path: ") and walked in the lane of path walks; the transfers run in the
// runtime's lane of transfers (kMaxTransfers at once, kMaxWaitingTransfers in turn), and
// every wait is bounded.
#include "shell/loop/app.hpp"

#include <cstdint>

namespace quorvane::shell {

// The largest file a download saves: one that says it is larger is refused on the answer's
// head, and one that sends more without saying so is cut off there.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{512} << 20;

class UploadService final : public Service {
 public:
  std::string_view name() const override { return "upload"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
};

}  // namespace quorvane::shell
