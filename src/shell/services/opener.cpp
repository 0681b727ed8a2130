#include "shell/services/opener.hpp"

#include "common/os_error.hpp"
#include "shell/access/acl.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"

#include <fcntl.h>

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
  return app.context().acl->assemble_scope("opener", *call.grants);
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
  const std::string failed = "failed to open path " + *path + ": ";
  const acl::GrantedScope scope = scope_of(app, call);
  // Refused by its text first: the walk of a path outside every entry could wait on a
  // stalled file system there.
  if (!check_path_text(*path)) return std::unexpected(refused);
  auto within = acl::may_lie_within(scope, app.paths(), *path);
  if (!within) return std::unexpected(failed + within.error().text);
  if (!*within) return std::unexpected(refused);
  auto resolved = resolve_path(*path, FinalLink::Follow);
  if (!resolved && resolved.error().kind == PathFault::Kind::System)
    return std::unexpected(failed + resolved.error().text);
  if (!resolved) return std::unexpected(refused);
  auto allowed = acl::check_path(scope, app.paths(), resolved->path());
  if (!allowed) return std::unexpected(failed + allowed.error().text);
  if (!*allowed) return std::unexpected(refused);
  // The entry itself, held open: the handler is given that, never the text to look up
  // again (a link put in place of a folder of the path since would lead it elsewhere).
  auto entry = resolved->open(O_PATH);
  if (!entry) return std::unexpected(failed + common::os_error_text(entry.error()));
  if (!call.reply.hold()) return nullptr;  // the walk bound answered meanwhile: nothing is opened
  if (auto r = opener.open_entry(std::move(*entry), resolved->path().string()); !r)
    return std::unexpected(failed + r.error());
  return nullptr;
}

// The folder of an item, read from its text: "." and ".." taken as they read, the last
// component dropped.
std::string folder_of_text(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const auto slash = text.find('/');
    const std::string_view c = text.substr(0, slash);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  if (!parts.empty()) parts.pop_back();
  std::string out;
  for (auto p : parts) (out += '/') += p;
  return out.empty() ? "/" : out;
}

// No scope limits it, and nothing of an item is looked up: the desktop's handler is handed
// each item's folder, so the answer is the same whether or not the item exists (a page
// learns nothing of paths it may not see), and a path on a stalled file system holds no
// thread here.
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
  std::vector<std::string> folders;
  for (const auto& p : paths) {
    if (auto text = check_path_text(p); !text) return std::unexpected("failed to reveal " + p + ": " + text.error());
    std::string folder = folder_of_text(p);
    // A folder is shown once, however many of its items are given.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  for (const auto& folder : folders)
    if (auto r = opener.open(folder); !r) return std::unexpected("failed to reveal " + folder + ": " + r.error());
  return nullptr;
}

#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &handler},
constexpr ServiceCommand<Result (*)(const App&, CommandCall&, platform::Opener&)> kCommands[] = {
    QUORVANE_OPENER_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
}  // namespace

bool OpenerService::handle(App& app, std::string_view command, CommandCall& call) {
  const auto* row = find_command(kCommands, command);
  if (!row) return false;
  // A path is walked a component at a time, and a component on a slow file system (a
  // network or FUSE mount) may take seconds: never on the event loop, and in the lane of
  // path walks, never on a task worker. A URL or an item to reveal is a task's.
  run_in_lane(app, *row, name(), call,
              [&app, opener = opener_, row](CommandCall& c) { c.reply.answer(row->handler(app, c, *opener)); });
  return true;
}

}  // namespace quorvane::shell
