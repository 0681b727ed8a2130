#pragma once
// The core "image" service: images the web interface builds from RGBA pixels or from
// image-file bytes or paths, named by resource id, for menu and tray icons.
#include "shell/loop/app.hpp"
#include "shell/desktop/image.hpp"
#include "shell/desktop/resources.hpp"

#include "shell/loop/runtime.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace quorvane::shell {

// Image commands run at most this many at once, and never on more than half the workers.
inline constexpr std::size_t kMaxImageTasks = 3;

class ImageService final : public Service, public ResourceOwner {
 public:
  std::string_view name() const override { return "image"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
  bool close_resource(App& app, std::uint64_t rid) override;
  // Any thread.
  std::shared_ptr<const Image> get(std::uint64_t rid) const;

  using Result = std::expected<common::Json, std::string>;

 private:
  // The commands, as the table names them.
  void from_bytes(App& app, CommandCall& call);
  void from_path(App& app, CommandCall& call);
  void from_rgba(App& app, CommandCall& call);
  void rgba(App& app, CommandCall& call);
  void size(App& app, CommandCall& call);
  // Runs `work` in the image lane, answering the call with its result.
  void in_lane(App& app, CommandCall& call, Result (ImageService::*work)(const CommandCall&));
  Result decoded(const CommandCall& call);
  Result made(const CommandCall& call);
  // Nothing: the pixels were sent as bytes.
  Result pixels(const CommandCall& call);
  // The image the call names by `rid`.
  std::expected<std::shared_ptr<const Image>, std::string> stored(const CommandCall& call);
  // Keeps a made image under a new resource id: {rid, width, height}.
  Result store(std::expected<Image, std::string> image);

  // Decodes, reads and pixel replies run here: a few at once, never every worker. Made
  // at the first call, on the loop thread.
  std::unique_ptr<TaskLane> lane_;  // written once, then read-only (the lane locks itself)

  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<const Image>> images_;  // guarded by mu_
};

}  // namespace quorvane::shell
