/*
 * Serves the commands that create, find, change and remove tray icons, keeping each icon's last
 * accepted state beside its live desktop object in trays_. handle looks the command up in a static
 * table and runs its step, which reads the JSON body through small checkers that return a value or
 * the error text. Setters share change_tray, which edits a copy, shows it and only then stores it.
 * Work on a caller's icon folder is split: the text is checked first, the folder is resolved in
 * the walk lane, and the result is posted back to the loop thread, since trays_ has no lock.
 */
#include "shell/services/tray.hpp"

#include "shell/access/acl.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"
#include "shell/services/image.hpp"
#include "shell/services/menu.hpp"

namespace quorvane::shell {
using common::Json;
namespace fs = std::filesystem;

namespace {
using Result = std::expected<Json, std::string>;
// Counted in bytes, not characters; a text of exactly 4096 bytes still passes.
constexpr std::size_t kMaxTextBytes = 4096;

// For example, a title that is too long gives "invalid args `title` for command `new`: longer than
// 4096 bytes".
std::string refusal(std::string_view command, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + cause;
}

// The JSON library stores signed and unsigned integers as different kinds, so both are accepted: a
// 5 held either way gives 5. For -1, 5.0 or "5" the result is empty.
std::optional<std::uint64_t> natural(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// A body of bytes, or one that is not an object, reads as an object without members, so the steps
// can look up keys without checking first. The result may refer into the call, so the call must
// outlive it and stay unmoved.
const Json& body_of(const CommandCall& call) {
  static const Json empty = Json::object();
  return !call.body.is_bytes && call.body.value().is_object() ? call.body.value() : empty;
}

// A member that may be absent (nothing), null (set to none) or a value.
const Json* present(const Json& spec, std::string_view key) {
  // The pointer refers into `spec` and is valid only as long as that object is.
  auto it = spec.find(std::string(key));
  return it == spec.end() ? nullptr : &*it;
}

// There are three outcomes: an error, success holding nothing (absent or null), and success
// holding a string. Callers therefore test the outer result first and then the inner optional.
std::expected<std::optional<std::string>, std::string> text_of(const Json* v, std::string_view command, std::string_view key) {
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(refusal(command, key, "invalid type, expected a string"));
  if (v->get_ref<const std::string&>().size() > kMaxTextBytes)
    return std::unexpected(refusal(command, key, "longer than " + std::to_string(kMaxTextBytes) + " bytes"));
  return std::optional<std::string>(v->get<std::string>());
}

// Unlike text_of, this demands a value: an absent key is an error, and so is null, which is not a
// boolean. A caller with an optional flag has to skip both cases before calling.
std::expected<bool, std::string> flag_of(const Json* v, std::string_view command, std::string_view key) {
  if (!v) return std::unexpected(refusal(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  if (!v->is_boolean()) return std::unexpected(refusal(command, key, "invalid type, expected a boolean"));
  return v->get<bool>();
}

// The pixels are read as a 32 by 32 image. If image_from_rgba gives none, the result is a null
// pointer and not an error, so an icon taken from here may be null.
std::shared_ptr<const Image> program_icon(const App& app) {
  const auto& rgba = app.context().default_icon_rgba;
  auto image = image_from_rgba(std::string(rgba.begin(), rgba.end()), 32, 32);
  return image ? std::make_shared<const Image>(std::move(*image)) : nullptr;
}

// Absent and null both mean the program's own icon, so setting an icon to null brings the default
// back. Without an image service, any id is answered as not found.
std::expected<std::shared_ptr<const Image>, std::string> icon_of(App& app, const Json* v, std::string_view command) {
  if (!v || v->is_null()) return program_icon(app);
  auto rid = natural(*v);
  if (!rid) return std::unexpected(refusal(command, "icon", "invalid type, expected the resource id of an image"));
  auto* images = app.service<ImageService>();
  auto image = images ? images->get(*rid) : nullptr;
  if (!image) return std::unexpected("image " + std::to_string(*rid) + " not found");
  return image;
}

// Success may hold a null pointer, which means no menu; callers must not take it for a failure.
std::expected<std::shared_ptr<MenuNode>, std::string> menu_of(App& app, const Json* v, std::string_view command) {
  if (!v || v->is_null()) return std::shared_ptr<MenuNode>{};
  auto rid = natural(*v);
  if (!rid) return std::unexpected(refusal(command, "menu", "invalid type, expected the resource id of a menu"));
  auto* menus = app.service<MenuService>();
  auto menu = menus ? menus->get(*rid) : nullptr;
  if (!menu) return std::unexpected("menu " + std::to_string(*rid) + " not found");
  // Menus and their items come from the same lookup, so an id can be found and still name an item,
  // which cannot serve as the tray's menu.
  if (!menu->is_container()) return std::unexpected("menu " + std::to_string(*rid) + " is an item, not a menu");
  return menu;
}

// The icon folder a call names: the text (or nothing, for the default), checked on the
// loop thread; the folder itself is found by icon_dir_at off it.
std::expected<std::optional<std::string>, std::string> icon_dir_text(const Json* v, std::string_view command) {
  auto text = text_of(v, command, "path");
  if (!text) return std::unexpected(text.error());
  // A relative path would depend on the process's working directory.
  if (*text && !fs::path(**text).is_absolute()) return std::unexpected("tray icon folder must be an absolute path: " + **text);
  return *text;
}

std::string outside_icon_roots(const std::string& text) {
  return "tray icon folder must be inside the program's cache or runtime folder: " + text;
}

// Refused by its text against the program's runtime and cache folders as the path service
// names them, before anything of it is looked up (on the loop thread, which never walks): a
// walk elsewhere could wait on any file system.
std::expected<void, std::string> icon_dir_text_within(const App& app, const std::string& text) {
  // A folder that the path service cannot name is left out, and the results of adding are dropped,
  // so trouble with one root does not by itself refuse a text lying inside the other.
  acl::TextRoots roots;
  if (auto runtime = app.paths().runtime_dir()) (void)acl::add_text_roots(roots, *runtime, false);
  if (auto cache = app.paths().app_cache_dir()) (void)acl::add_text_roots(roots, *cache, false);
  if (!acl::text_stays_within(roots, text)) return std::unexpected(outside_icon_roots(text));
  return {};
}

// Icon files are written only below the program's own cache or runtime folder. The path
// is walked a component at a time (it may lie on a slow file system): a walk's work.
std::expected<fs::path, std::string> icon_dir_at(const App& app, const std::optional<std::string>& text) {
  // Without a text no path is resolved, only joined: identifier "demo" gives "demo-tray" in the
  // runtime folder. That is why make_tray can call this directly for the default.
  auto runtime = app.paths().runtime_dir();
  if (!text) {
    if (!runtime) return std::unexpected(runtime.error());
    return *runtime / (app.context().identifier + "-tray");
  }
  const std::string outside = outside_icon_roots(*text);
  // The earlier check saw only the text. Following links here catches a folder that is written
  // inside a root but leads out of it through a link.
  auto resolved = resolve_path(*text, FinalLink::Follow);
  if (!resolved) {
    // A failed look-up by the system is told apart from a refusal, so the caller does not read a
    // disk error as a forbidden folder.
    if (resolved.error().kind == PathFault::Kind::System)
      return std::unexpected("failed to resolve the tray icon folder " + *text + ": " + resolved.error().text);
    return std::unexpected(outside);
  }
  std::vector<fs::path> roots;
  if (runtime) roots.push_back(*runtime);
  if (auto cache = app.paths().app_cache_dir()) roots.push_back(*cache);
  // Each root is resolved as well, because a root reached through a link would not match the
  // already resolved folder. A root that cannot be resolved is skipped.
  for (const auto& root : roots) {
    auto canon = resolve_path(root.string(), FinalLink::Follow);
    if (!canon) continue;
    // Compared by whole components: against root /r/cache, /r/cache/a gives "a" and passes, while
    // /r/cache2 gives "../cache2" and is refused. The root itself gives "." and passes.
    auto rel = resolved->path().lexically_relative(canon->path());
    if (!rel.empty() && *rel.begin() != "..") return resolved->path();
  }
  return std::unexpected(outside);
}
}  // namespace

// Erasing the entry destroys the TrayIcon it owns. False means that no tray has this id.
bool TrayService::close_resource(App&, std::uint64_t rid) { return trays_.erase(rid) > 0; }

// One command's call as the steps below see it.
struct TrayService::Request {
  // Nearly all members are references or views that hold only while the step runs. Work that
  // continues later, such as a walk, must copy what it needs, above all the reply, and must not
  // capture the Request.
  App& app;
  std::string_view command;
  CommandCall& call;
  const Json& spec;
  ServiceArgs args;

  // Answers and returns true in one statement, so a step can end with `return r.done(...)` or
  // `return r.fail(...)`. handle ignores the step's result.
  bool done(Result r) {
    call.reply.answer(r);
    return true;
  }
  bool fail(const std::string& e) { return done(std::unexpected(e)); }
};

// False means the name is not in the table, and the call is then left unanswered and untouched.
// True means that the command was taken on; its answer may come later.
bool TrayService::handle(App& app, std::string_view command, CommandCall& call) {
  using Step = bool (TrayService::*)(Request&);
#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &TrayService::handler},
  static constexpr ServiceCommand<Step> kCommands[] = {QUORVANE_TRAY_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
  const auto* row = find_command(kCommands, command);
  if (!row) return false;
  // `row` points into a static table, so it stays valid if the lane runs this later. The Request
  // must be built from `c`, not `call`, because run_in_lane may have moved the original away.
  run_in_lane(app, *row, name(), call, [this, &app, row](CommandCall& c) {
    Request r{app, row->name, c, body_of(c), ServiceArgs(row->name, c.body)};
    (this->*row->handler)(r);
  });
  return true;
}

// Scans all entries, as the map is keyed by resource id. Zero stands for "none", so no tray may be
// stored under resource id 0.
std::uint64_t TrayService::find_id(const std::string& id) const {
  for (const auto& [rid, e] : trays_)
    if (e.state.id == id) return rid;
  return 0;
}

// new: the icon's state from the call, shown once its icon folder is known.
bool TrayService::make_tray(Request& r) {
  App& app = r.app;
  const std::string_view command = r.command;
  const Json& spec = r.spec;
  Desktop* d = app.desktop();
  if (!d) return r.fail("no desktop: this backend shows no tray");
  TrayState state;
  // Drawn before the "id" is read because it is the fallback: with rid 7 and no "id", the icon's
  // id is "7". If a later check fails, the number is simply not used.
  const std::uint64_t rid = next_resource_id();
  auto id = text_of(present(spec, "id"), command, "id");
  if (!id) return r.fail(id.error());
  state.id = id->value_or(std::to_string(rid));
  // Tighter than the limit in text_of: an id of 300 bytes gets through there and is refused here.
  if (state.id.empty() || state.id.size() > 256) return r.fail(refusal(command, "id", "expected 1 to 256 bytes"));
  if (find_id(state.id)) return r.fail("a tray icon with id " + state.id + " exists already");
  auto icon = icon_of(app, present(spec, "icon"), command);
  if (!icon) return r.fail(icon.error());
  state.icon = *icon;
  auto menu = menu_of(app, present(spec, "menu"), command);
  if (!menu) return r.fail(menu.error());
  state.menu = *menu;
  auto title = text_of(present(spec, "title"), command, "title");
  if (!title) return r.fail(title.error());
  state.title = *title;
  auto tooltip = text_of(present(spec, "tooltip"), command, "tooltip");
  if (!tooltip) return r.fail(tooltip.error());
  state.tooltip = *tooltip;
  // Both flags are optional: absent or null keeps the default of TrayState, and any other value
  // that is not a boolean fails the call.
  for (auto [key, flag] : {std::pair<const char*, bool*>{"iconAsTemplate", &state.icon_as_template},
                           {"menuOnLeftClick", &state.menu_on_left_click}}) {
    if (const Json* v = present(spec, key); v && !v->is_null()) {
      auto b = flag_of(v, command, key);
      if (!b) return r.fail(b.error());
      *flag = *b;
    }
  }
  auto dir_text = icon_dir_text(present(spec, "tempDirPath"), command);
  if (!dir_text) return r.fail(dir_text.error());
  // Shown on the loop thread once its icon folder is known.
  auto show = [this, &app, rid](TrayState state, Reply reply) {
    Desktop* desktop = app.desktop();
    // Checked again because another call may have taken the same id while the folder was being
    // resolved.
    for (auto& [other, e] : trays_)
      if (e.state.id == state.id) return reply.err("a tray icon with id " + state.id + " exists already");
    if (!desktop) return reply.err("no desktop: this backend shows no tray");
    auto shown = desktop->create_tray(state);
    if (!shown) return reply.err(shown.error());
    // Copied first, because the next line moves the state, id included, into the entry and the
    // answer still needs it.
    const std::string id = state.id;
    trays_.emplace(rid, Entry{std::move(state), std::move(*shown)});
    reply.ok(Json{{"rid", rid}, {"id", id}});
  };
  // The default folder needs no walk, so the icon is shown and answered within this call.
  if (!*dir_text) {
    auto dir = icon_dir_at(app, std::nullopt);
    if (!dir) return r.fail(dir.error());
    state.icon_dir = *dir;
    show(std::move(state), r.call.reply);
    return true;
  }
  if (auto within = icon_dir_text_within(app, **dir_text); !within) return r.fail(within.error());
  auto reply = r.call.reply;
  // The lambda is mutable so that the state can be moved on to the loop thread. The reply is
  // copied, as the Request does not outlive this step.
  spawn_walk(app, reply, **dir_text, [&app, show, state = std::move(state), text = **dir_text, reply]() mutable {
    auto dir = icon_dir_at(app, text);
    if (!dir) return reply.err(dir.error());
    // Must come before the post: once the reply is held the bound no longer answers, so an icon
    // cannot appear after its caller was told that the call failed.
    if (!reply.hold()) return;  // the walk bound answered meanwhile
    state.icon_dir = *dir;
    // create_tray and the change to trays_ belong on the loop thread, so only the finished state
    // is handed back.
    app.post([show, state = std::move(state), reply]() mutable { show(std::move(state), reply); });
  });
  return true;
}

// get_by_id: the icon with that "id", or null.
bool TrayService::get_by_id(Request& r) {
  // An unknown id is a normal answer here, null, whereas remove_by_id treats it as a failure.
  auto id = r.args.text("id");
  if (!id) return r.fail(id.error());
  const std::uint64_t rid = find_id(*id);
  return r.done(rid ? Json{{"rid", rid}, {"id", *id}} : Json(nullptr));
}

// remove_by_id: the icon with that "id" goes.
bool TrayService::remove_by_id(Request& r) {
  auto id = r.args.text("id");
  if (!id) return r.fail(id.error());
  const std::uint64_t rid = find_id(*id);
  if (!rid) return r.fail("tray icon " + *id + " not found");
  trays_.erase(rid);
  return r.done(nullptr);
}

// The icon named by "rid".
std::expected<std::uint64_t, std::string> TrayService::tray_of(Request& r) {
  // Tells apart a malformed rid, a missing one and one that names no tray, each with its own text.
  // On success the entry exists, which lets change_tray use its look-up without testing it.
  auto rid = r.args.opt_unsigned("rid");
  if (!rid) return std::unexpected(rid.error());
  if (!*rid)
    return std::unexpected(refusal(r.command, "rid", "command " + std::string(r.command) + " missing required key rid"));
  if (!trays_.contains(**rid)) return std::unexpected("tray icon " + std::to_string(**rid) + " not found");
  return **rid;
}

// A set_… command of the icon named by "rid": `edit` changes a copy of its state, which the
// icon then shows.
bool TrayService::change_tray(Request& r, Edit edit) {
  auto rid = tray_of(r);
  if (!rid) return r.fail(rid.error());
  auto it = trays_.find(*rid);
  TrayState next = it->second.state;
  // The edit works on the copy, so a refused argument leaves both the stored state and the shown
  // icon as they were.
  if (auto e = (this->*edit)(r, next); !e) return r.fail(e.error());
  // The state is stored only after the desktop took it. Storing it first would leave trays_
  // describing something not on display when the update fails.
  if (auto u = it->second.icon->update(next); !u) return r.fail(u.error());
  it->second.state = std::move(next);
  return r.done(nullptr);
}

std::expected<void, std::string> TrayService::edit_icon(Request& r, TrayState& next) {
  auto icon = icon_of(r.app, present(r.spec, "icon"), r.command);
  if (!icon) return std::unexpected(icon.error());
  next.icon = *icon;
  return {};
}

// Required here, whereas `new` lets its "iconAsTemplate" be absent or null.
std::expected<void, std::string> TrayService::edit_template(Request& r, TrayState& next) {
  auto b = flag_of(present(r.spec, "asTemplate"), r.command, "asTemplate");
  if (!b) return std::unexpected(b.error());
  next.icon_as_template = *b;
  return {};
}

// Both edits go into one copy and are shown by a single update. If "asTemplate" is bad, the new
// icon is dropped along with the copy, so neither changes.
std::expected<void, std::string> TrayService::edit_icon_and_template(Request& r, TrayState& next) {
  if (auto e = edit_icon(r, next); !e) return e;
  return edit_template(r, next);
}

// Absent or null takes the menu away.
std::expected<void, std::string> TrayService::edit_menu(Request& r, TrayState& next) {
  auto menu = menu_of(r.app, present(r.spec, "menu"), r.command);
  if (!menu) return std::unexpected(menu.error());
  next.menu = *menu;
  return {};
}

std::expected<void, std::string> TrayService::edit_left_click(Request& r, TrayState& next) {
  auto b = flag_of(present(r.spec, "onLeft"), r.command, "onLeft");
  if (!b) return std::unexpected(b.error());
  next.menu_on_left_click = *b;
  return {};
}

// Absent or null clears the title; edit_tooltip treats its text the same way.
std::expected<void, std::string> TrayService::edit_title(Request& r, TrayState& next) {
  auto text = text_of(present(r.spec, "title"), r.command, "title");
  if (!text) return std::unexpected(text.error());
  next.title = *text;
  return {};
}

std::expected<void, std::string> TrayService::edit_tooltip(Request& r, TrayState& next) {
  auto text = text_of(present(r.spec, "tooltip"), r.command, "tooltip");
  if (!text) return std::unexpected(text.error());
  next.tooltip = *text;
  return {};
}

// `new` reads no such key, so an icon starts with the visibility that TrayState gives by default.
std::expected<void, std::string> TrayService::edit_visible(Request& r, TrayState& next) {
  auto b = flag_of(present(r.spec, "visible"), r.command, "visible");
  if (!b) return std::unexpected(b.error());
  next.visible = *b;
  return {};
}

// The setters differ only in the edit they pass on; finding the icon, updating it and answering
// are left to change_tray. A new setter needs an edit, a forwarder like these and a row in the
// command table.
bool TrayService::set_icon(Request& r) { return change_tray(r, &TrayService::edit_icon); }
bool TrayService::set_icon_as_template(Request& r) { return change_tray(r, &TrayService::edit_template); }
bool TrayService::set_icon_with_as_template(Request& r) {
  return change_tray(r, &TrayService::edit_icon_and_template);
}
bool TrayService::set_menu(Request& r) { return change_tray(r, &TrayService::edit_menu); }
bool TrayService::set_left_click(Request& r) { return change_tray(r, &TrayService::edit_left_click); }
bool TrayService::set_title(Request& r) { return change_tray(r, &TrayService::edit_title); }
bool TrayService::set_tooltip(Request& r) { return change_tray(r, &TrayService::edit_tooltip); }
bool TrayService::set_visible(Request& r) { return change_tray(r, &TrayService::edit_visible); }

// Finding the icon first answers an unknown rid at once, without starting a walk for it.
bool TrayService::set_icon_dir(Request& r) {
  auto rid = tray_of(r);
  if (!rid) return r.fail(rid.error());
  return move_icon_dir(r, *rid);
}

// set_temp_dir_path: the folder is found off the loop; the icon changes on it, if it is
// still there.
bool TrayService::move_icon_dir(Request& r, std::uint64_t tray) {
  auto dir_text = icon_dir_text(present(r.spec, "path"), r.command);
  if (!dir_text) return r.fail(dir_text.error());
  App& app = r.app;
  if (*dir_text)
    if (auto within = icon_dir_text_within(app, **dir_text); !within) return r.fail(within.error());
  auto reply = r.call.reply;
  // The default folder takes this way too; its path text is then empty, so a timeout names only
  // the cause. The icon is captured by its number and not by an iterator, because it may be
  // removed during the walk.
  spawn_walk(app, reply, dir_text->value_or(""), [this, &app, tray, text = *dir_text, reply] {
    auto dir = icon_dir_at(app, text);
    if (!dir) return reply.err(dir.error());
    if (!reply.hold()) return;  // the walk bound answered meanwhile
    app.post([this, tray, dir = *dir, reply] {
      // Looked up afresh, as the entry seen before the walk may be gone by now.
      auto at = trays_.find(tray);
      if (at == trays_.end()) return reply.err("tray icon " + std::to_string(tray) + " not found");
      // Copied from the state as it is now, so a title or menu set during the walk is kept and
      // only the folder changes.
      TrayState moved = at->second.state;
      moved.icon_dir = dir;
      // As in change_tray, a failed update leaves the stored state, and with it the old folder, in
      // place.
      if (auto u = at->second.icon->update(moved); !u) return reply.err(u.error());
      at->second.state = std::move(moved);
      reply.ok(nullptr);
    });
  });
  return true;
}

}  // namespace quorvane::shell
