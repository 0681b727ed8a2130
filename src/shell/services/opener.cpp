#include "shell/services/opener.hpp"

#include "common/os_error.hpp"
#include "shell/access/acl.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace quorvane::shell {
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
  const std::string refused = "Not allowed to open path " + *path;
  if (*with) return std::unexpected(refused);
  auto resolved = resolve_path(*path, FinalLink::Follow);
  if (!resolved && resolved.error().kind == PathFault::Kind::System)
    return std::unexpected("failed to open path " + *path + ": " + resolved.error().text);
  if (!resolved) return std::unexpected(refused);
  auto allowed = acl::check_path(scope_of(app, call), app.paths(), resolved->path());
  if (!allowed) return std::unexpected("failed to open path " + *path + ": " + allowed.error().text);
  if (!*allowed) return std::unexpected(refused);
  // A path that names a folder opens only a folder.
  if (resolved->dir_only())
    if (auto st = resolved->entry_status(); !st)
      return std::unexpected("failed to open path " + *path + ": " + common::os_error_text(st.error()));
  // The opener is handed the resolved path: no link or ".." is left for it to read otherwise.
  if (auto r = opener.open(resolved->path().string()); !r)
    return std::unexpected("failed to open path " + *path + ": " + r.error());
  return nullptr;
}

Result reveal_item_in_dir(const App&, CommandCall& call, platform::Opener& opener) {
  ServiceArgs args("reveal_item_in_dir", call.body);
  std::vector<std::string> paths;
  auto list = args.member("paths");
  if (!list) return std::unexpected(list.error());
  if (*list && (*list)->is_array()) {
    // Each path starts a handler: one call starts a bounded number of them.
    if ((*list)->size() > kMaxRevealPaths)
      return std::unexpected("failed to reveal: a call reveals at most " + std::to_string(kMaxRevealPaths) +
                             " paths (" + std::to_string((*list)->size()) + " given)");
    for (const auto& p : **list)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  } else {
    auto one = args.text("path");
    if (!one) return std::unexpected(one.error());
    paths.push_back(*one);
  }
  // No scope limits it; each item must still be a real one, and all are checked before
  // any folder is shown.
  std::vector<std::string> folders;
  for (const auto& p : paths) {
    auto resolved = resolve_path(p, FinalLink::Keep);
    if (!resolved && resolved.error().kind == PathFault::Kind::System)
      return std::unexpected("failed to reveal " + p + ": " + resolved.error().text);
    if (!resolved || !resolved->entry_status()) return std::unexpected("failed to reveal " + p + ": no such file or folder");
    std::string folder = resolved->path().parent_path().string();
    // A folder is shown once, however many of its items are given.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  for (const auto& folder : folders)
    if (auto r = opener.open(folder); !r) return std::unexpected("failed to reveal " + folder + ": " + r.error());
  return nullptr;
}

#define QUORVANE_ROW(name, lane, scope, handler) {#name, Lane::lane, ScopeUse::scope, &handler},
constexpr ServiceCommand<Result (*)(const App&, CommandCall&, platform::Opener&)> kCommands[] = {
    QUORVANE_OPENER_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
}  // namespace

bool OpenerService::handle(App& app, std::string_view command, CommandCall& call) {
  const auto* row = find_command(kCommands, command);
  if (!row) return false;
  // A path is walked a component at a time, and a component on a slow file system (a
  // network or FUSE mount) may take seconds: never on the event loop, and in the lane of
  // path walks, never on a task worker.
  run_in_lane(app, row->lane, name(), call,
              [&app, opener = opener_, row](CommandCall& c) { c.reply.answer(row->handler(app, c, *opener)); });
  return true;
}

}  // namespace quorvane::shell
