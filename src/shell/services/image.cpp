#include "shell/services/image.hpp"

#include "common/json.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"
#include "shell/services/fs/fs.hpp"

#include <cstring>

#include <algorithm>

namespace quorvane::shell {
using common::Json;
using Result = ImageService::Result;

namespace {

std::expected<std::uint64_t, std::string> required_unsigned(const ServiceArgs& args, std::string_view command,
                                                            std::string_view key) {
  auto v = args.opt_unsigned(key);
  if (!v) return std::unexpected(v.error());
  if (!*v)
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                           "`: command " + std::string(command) + " missing required key " + std::string(key));
  return **v;
}

// An image file is read as fs|read_file reads one: the path resolved once and checked
// against the fs service's global scope (a refused path answers alike whether or not it
// exists), then a regular file of at most kMaxImageFileBytes read through the folder the
// walk opened.
std::expected<std::string, std::string> read_image_bytes(const App& app, const std::string& raw) {
  auto path = fs_scoped_path(app, Json::array(), raw, FinalLink::Follow);
  if (!path) return std::unexpected(path.error());
  auto data = read_whole_regular(*path, kMaxImageFileBytes);
  if (data) return std::move(*data);
  const std::string failed = "failed to read image " + raw + ": ";
  const auto& e = data.error();
  if (e.kind() == common::IoError::Kind::InvalidData)
    return std::unexpected(failed + "file is too large (at most " + std::to_string(kMaxImageFileBytes) + " bytes)");
  if (auto code = e.os_code(); code && *code == EISDIR) return std::unexpected(failed + "not a regular file");
  if (auto code = e.os_code()) return std::unexpected(failed + std::strerror(*code));
  return std::unexpected(failed + e.text());
}
}  // namespace

std::shared_ptr<const Image> ImageService::get(std::uint64_t rid) const {
  std::lock_guard l(mu_);
  auto it = images_.find(rid);
  return it == images_.end() ? nullptr : it->second;
}

bool ImageService::close_resource(App&, std::uint64_t rid) {
  std::lock_guard l(mu_);
  return images_.erase(rid) > 0;
}

Result ImageService::store(std::expected<Image, std::string> image) {
  if (!image) return std::unexpected(image.error());
  const std::uint64_t rid = next_resource_id();
  Json reply = {{"rid", rid}, {"width", image->width}, {"height", image->height}};
  std::lock_guard l(mu_);
  images_.emplace(rid, std::make_shared<const Image>(std::move(*image)));
  return reply;
}

std::expected<std::shared_ptr<const Image>, std::string> ImageService::stored(const CommandCall& call) {
  ServiceArgs args(call.name, call.body);
  auto rid = required_unsigned(args, call.name, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto image = get(*rid);
  if (!image) return std::unexpected("image " + std::to_string(*rid) + " not found");
  return image;
}

Result ImageService::made(const CommandCall& call) {
  ServiceArgs args("new", call.body);
  auto rgba = args.bytes("rgba");
  auto width = rgba ? required_unsigned(args, "new", "width") : std::unexpected(rgba.error());
  auto height = width ? required_unsigned(args, "new", "height") : std::unexpected(width.error());
  return height ? store(image_from_rgba(std::move(*rgba), *width, *height)) : Result(std::unexpected(height.error()));
}

Result ImageService::decoded(const CommandCall& call) {
  // The file's bytes as the raw body of the call, or as a list of numbers under `bytes`.
  if (call.body.is_bytes) return store(decode_image(call.body.bytes));
  auto bytes = ServiceArgs("from_bytes", call.body).bytes("bytes");
  return bytes ? store(decode_image(*bytes)) : Result(std::unexpected(bytes.error()));
}

Result ImageService::pixels(const CommandCall& call) {
  auto image = stored(call);
  if (!image) return std::unexpected(image.error());
  // As bytes, written straight from the pixels: a JSON tree of them would cost some
  // sixty times their size.
  call.reply.ok_bytes((*image)->rgba);
  return nullptr;
}

void ImageService::size(App&, CommandCall& call) {
  auto image = stored(call);
  call.reply.answer(image ? Result(Json{{"width", (*image)->width}, {"height", (*image)->height}})
                          : Result(std::unexpected(image.error())));
}

void ImageService::in_lane(App& app, CommandCall& call, Result (ImageService::*work)(const CommandCall&)) {
  auto owned = std::make_shared<CommandCall>(std::move(call));
  (void)lane_->spawn(app.runtime(), [this, owned, work] {
    try {
      owned->reply.answer((this->*work)(*owned));
    } catch (const std::exception& e) {
      owned->reply.err(std::string("image command failed unexpectedly: ") + e.what());
    }
  });
}

void ImageService::from_rgba(App& app, CommandCall& call) { in_lane(app, call, &ImageService::made); }
void ImageService::from_bytes(App& app, CommandCall& call) { in_lane(app, call, &ImageService::decoded); }
void ImageService::rgba(App& app, CommandCall& call) { in_lane(app, call, &ImageService::pixels); }

// The path is walked and the file read in the lane of path walks (a stalled file system
// holds none of the image lane's workers); the bytes are then decoded in the image lane.
void ImageService::from_path(App& app, CommandCall& call) {
  ServiceArgs args("from_path", call.body);
  auto path = args.text("path");
  if (!path) return call.reply.err(path.error());
  if (!std::filesystem::path(*path).is_absolute()) return call.reply.err("image path must be absolute: " + *path);
  auto bytes = read_image_bytes(app, *path);
  if (!bytes) return call.reply.err(bytes.error());
  if (!call.reply.hold()) return;  // the walk bound answered meanwhile: nothing is decoded
  auto owned = std::make_shared<CommandCall>(std::move(call));
  (void)lane_->spawn(app.runtime(), [this, owned, path = std::move(*path), bytes = std::make_shared<std::string>(std::move(*bytes))] {
    try {
      auto image = decode_image(*bytes);
      if (!image) return owned->reply.err("failed to read image " + path + ": " + image.error());
      bytes->clear();
      bytes->shrink_to_fit();
      owned->reply.answer(store(std::move(*image)));
    } catch (const std::exception& e) {
      owned->reply.err(std::string("image command failed unexpectedly: ") + e.what());
    }
  });
}

bool ImageService::handle(App& app, std::string_view command, CommandCall& call) {
  using Handler = void (ImageService::*)(App&, CommandCall&);
#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &ImageService::handler},
  static constexpr ServiceCommand<Handler> kCommands[] = {QUORVANE_IMAGE_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
  const auto* row = find_command(kCommands, command);
  if (!row) return false;
  // Decoding, reading a file and sending pixels cost what the caller chooses: a task,
  // never the event loop, and in a lane of their own, so that other commands keep
  // workers while several large images decode.
  if (row->lane != Lane::loop && !lane_)
    lane_ = std::make_unique<TaskLane>(TaskLane::Options{
        .width = std::clamp<std::size_t>(app.runtime().task_workers() / 2, 1, kMaxImageTasks)});
  run_in_lane(app, *row, name(), call, [this, &app, row](CommandCall& c) { (this->*row->handler)(app, c); });
  return true;
}

}  // namespace quorvane::shell
