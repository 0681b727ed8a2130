#pragma once
// The core "image" service: images the web interface builds from RGBA pixels or from
// image-file bytes or paths, named by resource id, for menu and tray icons.
#include "shell/app.hpp"
#include "shell/image.hpp"
#include "shell/resources.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace shell {

class ImageService final : public Service, public ResourceOwner {
 public:
  std::string_view name() const override { return "image"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
  bool close_resource(App& app, std::uint64_t rid) override;
  // Any thread.
  std::shared_ptr<const Image> get(std::uint64_t rid) const;

  using Result = std::expected<common::Json, std::string>;

 private:
  Result run(std::string_view command, const CommandCall& call);

  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<const Image>> images_;
};

}  // namespace shell
