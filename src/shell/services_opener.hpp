#pragma once
// The opener service ("opener"): URLs and paths in other programs, within the granted
// scopes ("Not allowed to open url ", "Not allowed to open path "), and showing an item
// in its folder.
#include "platform/opener.hpp"
#include "shell/app.hpp"

#include <memory>

namespace shell {

class OpenerService final : public Service {
 public:
  // null: the system's default handler (xdg-open).
  explicit OpenerService(std::shared_ptr<platform::Opener> opener = nullptr);
  std::string_view name() const override { return "opener"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;

 private:
  std::shared_ptr<platform::Opener> opener_;
};

}  // namespace shell
