/*
 * Answers the commands that create images and read them back. Each new image comes from pixels,
 * encoded bytes or a file, and is kept as a shared const object in images_ under a fresh resource
 * id that the reply hands out. Later commands and the menu service find it by that id through get,
 * until close_resource drops it. The handler gathers the outcome of a command in one result and
 * answers the call once, at its end.
 */
#include "shell/services_image.hpp"

#include "shell/service_args.hpp"

namespace shell {
using common::Json;

namespace {
using Result = std::expected<Json, std::string>;

std::expected<std::uint64_t, std::string> required_unsigned(const ServiceArgs& args, std::string_view command,
                                                            std::string_view key) {
  auto v = args.opt_unsigned(key);
  if (!v) return std::unexpected(v.error());
  if (!*v)
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                           "`: command " + std::string(command) + " missing required key " + std::string(key));
  return **v;
}
}  // namespace

std::shared_ptr<const Image> ImageService::get(std::uint64_t rid) const {
  auto it = images_.find(rid);
  return it == images_.end() ? nullptr : it->second;
}

// Only the map's hold ends here; a menu node that took the image from get keeps it alive through
// its own pointer.
bool ImageService::close_resource(App&, std::uint64_t rid) { return images_.erase(rid) > 0; }

bool ImageService::handle(App&, std::string_view command, CommandCall& call) {
  ServiceArgs args(command, call.body);
  auto store = [&](std::expected<Image, std::string> image) -> Result {
    if (!image) return std::unexpected(image.error());
    const std::uint64_t rid = next_resource_id();
    // The size is read before the image is moved into the map.
    Json reply = {{"rid", rid}, {"width", image->width}, {"height", image->height}};
    images_.emplace(rid, std::make_shared<const Image>(std::move(*image)));
    return reply;
  };
  auto stored = [&]() -> std::expected<std::shared_ptr<const Image>, std::string> {
    auto rid = required_unsigned(args, command, "rid");
    if (!rid) return std::unexpected(rid.error());
    auto image = get(*rid);
    if (!image) return std::unexpected("image " + std::to_string(*rid) + " not found");
    return image;
  };
  Result r;
  if (command == "new") {
    auto rgba = args.bytes("rgba");
    // A step runs only if the one before it succeeded and otherwise passes its error on, so with
    // both rgba and width bad the reply carries the rgba error.
    auto width = rgba ? required_unsigned(args, command, "width") : std::unexpected(rgba.error());
    auto height = width ? required_unsigned(args, command, "height") : std::unexpected(width.error());
    r = height ? store(image_from_rgba(std::move(*rgba), *width, *height)) : Result(std::unexpected(height.error()));
  } else if (command == "from_bytes") {
    // The file's bytes as the raw body of the call, or as a list of numbers under `bytes`.
    if (call.body.is_bytes) {
      r = store(decode_image(call.body.bytes));
    } else {
      auto bytes = args.bytes("bytes");
      r = bytes ? store(decode_image(*bytes)) : Result(std::unexpected(bytes.error()));
    }
  } else if (command == "from_path") {
    auto path = args.text("path");
    if (!path) r = std::unexpected(path.error());
    else if (!std::filesystem::path(*path).is_absolute()) r = std::unexpected("image path must be absolute: " + *path);
    else r = store(read_image_file(*path));
  } else if (command == "rgba") {
    auto image = stored();
    if (!image) {
      r = std::unexpected(image.error());
    } else {
      // One JSON number per byte: 2 by 2 pixels of four bytes make a list of 16 numbers.
      Json bytes = Json::array();
      for (unsigned char c : (*image)->rgba) bytes.push_back(c);
      r = std::move(bytes);
    }
  } else if (command == "size") {
    auto image = stored();
    r = image ? Result(Json{{"width", (*image)->width}, {"height", (*image)->height}})
              : Result(std::unexpected(image.error()));
  } else {
    // Nothing has been answered at this point, so an unknown command leaves the reply untouched.
    return false;
  }
  call.reply.answer(r);
  return true;
}

}  // namespace shell
