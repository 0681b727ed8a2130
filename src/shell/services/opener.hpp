#pragma once
// The opener service ("opener"): URLs and paths in other programs, within the granted
// scopes ("Not allowed to open url ", "Not allowed to open path "), and showing an item
// in its folder.
#include "platform/opener.hpp"
#include "shell/loop/app.hpp"

#include <cstddef>
#include <memory>

namespace quorvane::shell {

// Most paths one reveal_item_in_dir call takes: each folder shown starts a handler.
inline constexpr std::size_t kMaxRevealPaths = 16;

class OpenerService final : public Service {
 public:
  // null: the system's default handler (xdg-open).
  explicit OpenerService(std::shared_ptr<platform::Opener> opener = nullptr);
  std::string_view name() const override { return "opener"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;

 private:
  std::shared_ptr<platform::Opener> opener_;
};

}  // namespace quorvane::shell
