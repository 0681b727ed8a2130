/*
 * Turns a JSON call body into calls of a platform::Opener. handle picks the function for the
 * command; that function reads its arguments, checks them and hands the target on, and its Result
 * goes back through the call's reply as null or an error text. URLs and paths must fall within the
 * scope built from the call's grants, while revealing an item asks only that the item exists.
 */
#include "shell/services_opener.hpp"

#include "shell/acl.hpp"
#include "shell/service_args.hpp"

#include <filesystem>
#include <system_error>

namespace shell {
using common::Json;
namespace fs = std::filesystem;

OpenerService::OpenerService(std::shared_ptr<platform::Opener> opener)
    : opener_(opener ? std::move(opener) : std::make_shared<platform::XdgOpener>()) {}

namespace {
using Result = std::expected<Json, std::string>;

acl::GrantedScope scope_of(const App& app, const CommandCall& call) {
  if (!app.context().acl) return {};
  return app.context().acl->assemble_scope("opener", call.grants);
}

// No entry names a program, so a call that names one matches no entry.
std::expected<bool, std::string> names_program(const ServiceArgs& args) {
  auto with = args.opt_text("with");
  if (!with) return std::unexpected(with.error());
  return with->has_value();
}

Result open_url(const App& app, CommandCall& call, platform::Opener& opener) {
  ServiceArgs args("open_url", call.body);
  auto url = args.text("url");
  if (!url) return std::unexpected(url.error());
  auto with = names_program(args);
  if (!with) return std::unexpected(with.error());
  if (*with || !acl::url_allowed(scope_of(app, call), *url)) return std::unexpected("Not allowed to open url " + *url);
  if (auto r = opener.open(*url); !r) return std::unexpected("failed to open url " + *url + ": " + r.error());
  return nullptr;
}

Result open_path(const App& app, CommandCall& call, platform::Opener& opener) {
  ServiceArgs args("open_path", call.body);
  auto path = args.text("path");
  if (!path) return std::unexpected(path.error());
  auto with = names_program(args);
  if (!with) return std::unexpected(with.error());
  // Shared by the refusals below, so the reply does not tell a caller which test failed.
  const std::string refused = "Not allowed to open path " + *path;
  if (*with) return std::unexpected(refused);
  // The final link is followed, so a link inside the scope that leads outside it is judged by
  // where it leads.
  auto resolved = resolve_path(*path, FinalLink::Follow);
  if (!resolved || !acl::path_allowed(scope_of(app, call), app.paths(), resolved->path())) return std::unexpected(refused);
  // The opener is handed the resolved path: no link or ".." is left for it to read otherwise.
  if (auto r = opener.open(resolved->path().string()); !r)
    return std::unexpected("failed to open path " + *path + ": " + r.error());
  return nullptr;
}

Result reveal_item_in_dir(CommandCall& call, platform::Opener& opener) {
  ServiceArgs args("reveal_item_in_dir", call.body);
  std::vector<std::string> paths;
  auto list = args.member("paths");
  if (!list) return std::unexpected(list.error());
  // An array in "paths" wins; otherwise the single "path" is required. Items that are not strings
  // are skipped, so ["/a", 1] reveals only /a.
  if (*list && (*list)->is_array()) {
    for (const auto& p : **list)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  } else {
    auto one = args.text("path");
    if (!one) return std::unexpected(one.error());
    paths.push_back(*one);
  }
  // No scope limits it; the item must still be a real one.
  for (const auto& p : paths) {
    // The link itself is kept, so it is shown in its own folder; symlink_status then accepts it
    // even when its target is gone.
    auto resolved = resolve_path(p, FinalLink::Keep);
    std::error_code ec;
    if (!resolved || !fs::exists(fs::symlink_status(resolved->path(), ec)))
      return std::unexpected("failed to reveal " + p + ": no such file or folder");
    // For /a/b.txt this opens /a. Folders opened before a failing item stay open.
    if (auto r = opener.open(resolved->path().parent_path().string()); !r)
      return std::unexpected("failed to reveal " + p + ": " + r.error());
  }
  return nullptr;
}
}  // namespace

// False means the command is not served here, and the call is then left unanswered.
bool OpenerService::handle(App& app, std::string_view command, CommandCall& call) {
  Result r;
  if (command == "open_url") r = open_url(app, call, *opener_);
  else if (command == "open_path") r = open_path(app, call, *opener_);
  else if (command == "reveal_item_in_dir") r = reveal_item_in_dir(call, *opener_);
  else return false;
  call.reply.answer(r);
  return true;
}

}  // namespace shell
