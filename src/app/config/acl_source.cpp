/*
 * Holds the access rules of the program as data: which commands each service's manifest declares,
 * which permissions and sets group them, and which of these the windows are granted. The constexpr
 * tables at the top feed small functions that each return one manifest, and acl_source gathers
 * those, adds the folder variables and writes the two capabilities. Names are checked in two
 * places: static_asserts compare the command tables while compiling, and build_manifests expands
 * every set when the program builds its tables. Nothing here resolves a folder variable or
 * compiles a pattern; they are passed on as text.
 */
#include "app/config/acl_source.hpp"

#include "app/command_list.hpp"
#include "shell/services/commands.hpp"

#include <span>

namespace quorvane::config {

namespace {
// The sub-folders of the application cache folder the web interface works in.
const std::string kAttachments = "$APPCACHE/case_movement_attachments/*";
// These four strings are built during static initialisation, so acl_source must not be called from
// the static initialiser of another source file, which might run before them.
const std::string kCitius = "$APPCACHE/citius/*";
// The folder itself needs its own entry beside kVersions, whose pattern names only what lies
// inside it.
const std::string kVersionsDir = "$APPCACHE/document_versions";
const std::string kVersions = "$APPCACHE/document_versions/*";

// Commands the manifests declare that no service serves (other platforms' window and web
// view calls, the scheme registration of deep-link, the file-handle calls of fs, the log).
// Their allow- and deny- permissions exist, but no grant reaches them, so the access check
// refuses every call of them before any service sees it. Kept apart from the services'
// tables: a name here that a service comes to serve fails the build.
namespace unserved {
// Bare command names, as in the tables of the services; the manifest they are joined to supplies
// the rest. commands_of puts these behind the served names of `core:app`, and the default set
// there lists none of their permissions.
constexpr std::string_view kApp[] = {"app_hide",          "app_show",      "default_window_icon",
                                     "fetch_data_store_identifiers", "remove_data_store", "set_app_theme",
                                     "set_dock_visibility"};
constexpr std::string_view kDeepLink[] = {"is_registered", "register", "unregister"};
// The hand-written fs permissions below use several of these names, for example `open` and `stat`
// in kReadAll. That is why names_commands accepts this table next to the served one.
constexpr std::string_view kFs[] = {"fstat", "lstat", "open", "read", "seek", "size", "stat", "unwatch", "watch"};
// The log manifest is made from this table alone. There is no served table to hold against it, so
// it does not appear in the apart assertion below.
constexpr std::string_view kLog[] = {"log"};
constexpr std::string_view kWebview[] = {
    "clear_all_browsing_data", "create_webview",       "create_webview_window",        "print",
    "reparent",                "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
    "set_webview_position",    "set_webview_size",     "set_webview_zoom",             "webview_close",
    "webview_hide",            "webview_show"};
// A bare name may occur in more than one manifest: `close` here belongs to `core:window`, while
// `core:resources` grants its own `allow-close`. They do not clash, because permissions are stored
// per manifest and a reference carries the manifest name.
constexpr std::string_view kWindow[] = {
    "center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
    "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
    "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
    "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
    "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
    "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
    "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
    "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
    "toggle_maximize", "unmaximize", "unminimize"};
}  // namespace unserved

// The scope permission names that two permissions of the fs default set allow as command
// names, as the web interface's grants carry them; no command of the service bears them,
// and a call of one reaches the service, which answers it "not found".
constexpr std::string_view kFsGrantNames[] = {"scope-app-index", "scope-app-recursive"};

// A plain scan in constexpr form, so that the static_asserts below can run it while compiling. The
// comparison is exact, with underscores, not the dashed form of the permissions.
constexpr bool served_by(std::span<const shell::ServedCommand> served, std::string_view name) {
  for (const auto& row : served)
    if (row.name == name) return true;
  return false;
}
constexpr bool listed(std::span<const std::string_view> names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}
// No name is both served and declared unserved.
constexpr bool apart(std::span<const shell::ServedCommand> served, std::span<const std::string_view> declared) {
  // Looking up one side is enough, since a name shared by both tables is found from either. An
  // empty declared list passes.
  for (auto n : declared)
    if (served_by(served, n)) return false;
  return true;
}
// Only services with both a served and an unserved table are compared. A service that gains an
// unserved table needs its own line here, or an overlap goes unnoticed.
static_assert(apart(shell::served::kApp, unserved::kApp) && apart(shell::served::kDeepLink, unserved::kDeepLink) &&
                  apart(shell::served::kFs, unserved::kFs) && apart(shell::served::kWebview, unserved::kWebview) &&
                  apart(shell::served::kWindow, unserved::kWindow),
              "a command that a service serves is not declared unserved");
// Uses the constant and not a second spelling of the name, so a change that parts the constant
// from the service's table stops the build.
static_assert(served_by(shell::served::kApp, kShellVersionCommand), "the app service serves the shell-version command");

// A manifest's command list: the service's commands, then the declared ones it does not serve.
std::vector<std::string> commands_of(std::span<const shell::ServedCommand> served,
                                     std::span<const std::string_view> declared = {}) {
  // Each name becomes an `allow-` and a `deny-` permission in build_manifests. Either list may be
  // empty: the log manifest passes no served rows, and services without unserved commands leave
  // out the second argument.
  std::vector<std::string> out;
  for (const auto& row : served) out.emplace_back(row.name);
  for (auto n : declared) out.emplace_back(n);
  return out;
}

// The range constructor converts each view explicitly, which std::string requires, and the result
// owns its text.
std::vector<std::string> texts(std::span<const std::string_view> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

// The fs permissions written out by hand (those that depart from the allow-/deny- rule).
struct NamedPermission {
  // Both members are views and own nothing, so they must refer to arrays and literals of static
  // storage, as the tables below do.
  std::string_view id;
  std::span<const std::string_view> allow;
};
// Replaces the generated `allow-read-text-file-lines`, which would hold the first command only, so
// that one grant brings both halves of reading by lines.
constexpr std::string_view kReadLines[] = {"read_text_file_lines", "read_text_file_lines_next"};
// Replaces the generated `allow-write-file`. The generated `deny-write-file` stays as it is and
// names `write_file` alone.
constexpr std::string_view kWriteFile[] = {"write_file", "open", "write"};
// The `-read` and `-read-recursive` sets of every base directory take their commands from this
// list, so a name added here widens all of them.
constexpr std::string_view kReadAll[] = {"read_dir", "read_file", "read", "open", "read_text_file",
                                         "read_text_file_lines", "read_text_file_lines_next", "seek", "stat",
                                         "lstat", "fstat", "exists", "watch", "unwatch"};
constexpr std::string_view kReadDirs[] = {"read_dir", "stat", "lstat", "fstat", "exists"};
// The list of kReadAll without `read_dir`, `watch` and `unwatch`; a new command for reading files
// belongs in both.
constexpr std::string_view kReadFiles[] = {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                                           "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"};
// The commands of kReadDirs and `size`. The `-meta` sets of the base directories are built on it.
constexpr std::string_view kReadMeta[] = {"read_dir", "stat", "lstat", "fstat", "exists", "size"};
// The commands of kWriteFiles and `mkdir`. Window `main` is granted this list through
// `fs:write-all`, so a name added here is at once open to the web interface, within the paths of
// that grant.
constexpr std::string_view kWriteAll[] = {"mkdir", "create", "copy_file", "remove", "rename", "truncate",
                                          "ftruncate", "write", "write_file", "write_text_file"};
constexpr std::string_view kWriteFiles[] = {"create", "copy_file", "remove", "rename", "truncate", "ftruncate",
                                            "write", "write_file", "write_text_file"};
// `scope-app-index` stands here as a command name. It is not a reference to the scope permission
// of the same identifier and brings no paths with it.
constexpr std::string_view kCreateAppDirs[] = {"mkdir", "scope-app-index"};
// As above, the last name adds no folders. The default set therefore gives commands without paths;
// the paths come from the separate grants `fs:scope` and `fs:scope-app`.
constexpr std::string_view kReadAppDirs[] = {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
                                             "read_text_file_lines_next", "exists", "scope-app-recursive"};
// An entry with an empty list still has a use as a name. `scope` lets a grant attach paths without
// allowing a command, and the two `deny-webview-data` entries let the members of `deny-default`
// resolve.
constexpr NamedPermission kFsPermissions[] = {
    {"allow-read-text-file-lines", kReadLines},
    {"allow-write-file", kWriteFile},
    {"read-all", kReadAll},
    {"read-dirs", kReadDirs},
    {"read-files", kReadFiles},
    {"read-meta", kReadMeta},
    {"write-all", kWriteAll},
    {"write-files", kWriteFiles},
    {"create-app-specific-dirs", kCreateAppDirs},
    {"read-app-specific-dirs-recursive", kReadAppDirs},
    {"scope", {}},
    {"deny-webview-data-linux", {}},
    {"deny-webview-data-windows", {}},
};

// Every command a hand-written permission names is one the service serves, one declared
// unserved, or one of the grant names above.
constexpr bool names_commands(std::span<const NamedPermission> permissions,
                              std::span<const shell::ServedCommand> served, std::span<const std::string_view> declared,
                              std::span<const std::string_view> grant_names) {
  // build_manifests copies these names without looking them up, so a misspelt one would give a
  // permission for a command that does not exist. This check finds it while compiling.
  for (const auto& p : permissions)
    for (auto n : p.allow)
      if (!served_by(served, n) && !listed(declared, n) && !listed(grant_names, n)) return false;
  return true;
}
static_assert(names_commands(kFsPermissions, shell::served::kFs, unserved::kFs, kFsGrantNames),
              "an fs permission names a command that the fs service does not serve");

// The program's own commands. Every row of the command list gets its two permissions here, but a
// window receives a command only through the sets below or a grant that names it, as
// `set_file_readonly` has.
ManifestSource app_manifest() {
  ManifestSource m;
  m.name = "__app-acl__";
  // Without a default set, build_manifests skips the `:default` check, and a grant of
  // `__app-acl__:default` has nothing to refer to.
  m.has_default = false;
  // Takes all rows, whatever their runs value. `email_connect_graph`, which is only declared, thus
  // gets permissions too, yet stands in no set.
  for (const auto& row : quorvane::kCommandRows) m.commands.emplace_back(row.name);
  // A new command must be added to its set by hand, in dashed form with `allow-` in front; a row
  // in the command list alone does not grant it. A member that matches no permission makes
  // build_manifests return an error.
  m.sets = {
      {"allow-citius",
       {"allow-citius-save-credentials", "allow-citius-clear-credentials", "allow-citius-get-status",
        "allow-citius-save-preferences", "allow-citius-test-connection", "allow-citius-sync",
        "allow-citius-import-active-processes"}},
      {"allow-desktop-sync",
       {"allow-desktop-sync-enabled", "allow-desktop-sync-begin", "allow-desktop-sync-finish",
        "allow-desktop-sync-stop", "allow-desktop-sync-open", "allow-desktop-sync-show",
        "allow-desktop-sync-recoveries", "allow-desktop-sync-export-recovery",
        "allow-desktop-sync-reapply-recovery"}},
      {"allow-email",
       {"allow-email-list-accounts", "allow-email-probe-imap", "allow-email-begin-graph",
        "allow-email-cancel-pending", "allow-email-list-mailbox-folders", "allow-email-mailbox-settings",
        "allow-email-commit-mailbox", "allow-email-test-mailbox", "allow-email-disconnect",
        "allow-email-set-interval", "allow-email-sync", "allow-email-sync-due", "allow-email-list-local-folders",
        "allow-email-list-messages", "allow-email-get-message", "allow-email-list-attachments",
        "allow-email-read-attachment", "allow-email-get-classification", "allow-email-put-classification",
        "allow-email-is-ingested", "allow-email-mark-ingested", "allow-email-put-suggestions",
        "allow-email-mark-classified", "allow-email-list-classified", "allow-email-list-suggestions"}},
  };
  return m;
}

// A manifest without commands whose default set joins the default sets of the other core
// manifests, so that the single grant `core:default` brings them all. Its members need the full
// reference, since a bare name would be sought in `core` itself.
ManifestSource core_default_manifest() {
  // The values are given by position: name, default flag, default members, commands, permissions,
  // sets, base-directory flag. A change to the field order of ManifestSource has to be followed in
  // every initialiser of this form.
  return {"core", true,
          {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
           "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
           "core:tray:default"},
          {}, {}, {}, false};
}

// Each default member must come from a name in one of the two command tables: `allow-bundle-type`
// exists only if `bundle_type` is listed. Otherwise the expansion of `core:app:default` fails, and
// the whole build with it.
ManifestSource core_app_manifest() {
  return {"core:app", true,
          {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
           "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"},
          commands_of(shell::served::kApp, unserved::kApp),
          {}, {}, false};
}

ManifestSource core_event_manifest() {
  return {"core:event", true,
          {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"},
          commands_of(shell::served::kEvent), {}, {}, false};
}

ManifestSource core_image_manifest() {
  return {"core:image", true,
          {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"},
          commands_of(shell::served::kImage), {}, {}, false};
}

ManifestSource core_menu_manifest() {
  return {"core:menu", true,
          {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
           "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
           "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled",
           "allow-set-enabled", "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp",
           "allow-set-as-help-menu-for-nsapp", "allow-is-checked", "allow-set-checked", "allow-set-icon"},
          commands_of(shell::served::kMenu), {}, {}, false};
}

ManifestSource core_path_manifest() {
  return {"core:path", true,
          {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
           "allow-extname", "allow-basename", "allow-is-absolute"},
          commands_of(shell::served::kPath), {}, {}, false};
}

ManifestSource core_resources_manifest() {
  return {"core:resources", true, {"allow-close"}, commands_of(shell::served::kResources), {}, {}, false};
}

ManifestSource core_tray_manifest() {
  return {"core:tray", true,
          {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
           "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
           "allow-set-icon-as-template", "allow-set-icon-with-as-template",
           "allow-set-show-menu-on-left-click"},
          commands_of(shell::served::kTray), {}, {}, false};
}

// The default set covers the position and size queries, the list of web views and the
// developer-tools toggle. The unserved calls are declared but left out.
ManifestSource core_webview_manifest() {
  return {"core:webview", true,
          {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
           "allow-internal-toggle-devtools"},
          commands_of(shell::served::kWebview, unserved::kWebview), {}, {}, false};
}

// Apart from `allow-internal-toggle-maximize`, the default members only ask for state. The calls
// that change a window are in unserved::kWindow and get permissions without a place in this set.
ManifestSource core_window_manifest() {
  return {"core:window", true,
          {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
           "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized",
           "allow-is-maximized", "allow-is-focused", "allow-is-decorated", "allow-is-resizable",
           "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable", "allow-is-visible",
           "allow-is-enabled", "allow-title", "allow-current-monitor", "allow-primary-monitor",
           "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
           "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
           "allow-internal-toggle-maximize"},
          commands_of(shell::served::kWindow, unserved::kWindow), {}, {}, false};
}

// The order is free, because sets are expanded only after all manifests are stored. A manifest
// left out here breaks `core:default`, which names it.
std::vector<ManifestSource> core_manifests() {
  std::vector<ManifestSource> out;
  out.push_back(core_default_manifest());
  out.push_back(core_app_manifest());
  out.push_back(core_event_manifest());
  out.push_back(core_image_manifest());
  out.push_back(core_menu_manifest());
  out.push_back(core_path_manifest());
  out.push_back(core_resources_manifest());
  out.push_back(core_tray_manifest());
  out.push_back(core_webview_manifest());
  out.push_back(core_window_manifest());
  return out;
}

// The one manifest that combines generated, hand-written and base-directory permissions.
ManifestSource fs_manifest() {
  ManifestSource m;
  m.name = "fs";
  m.default_members = {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"};
  m.commands = commands_of(shell::served::kFs, unserved::kFs);
  // Only identifier and commands are filled in; deny list and scope stay empty, as paths are
  // attached by the grants or by the base-directory permissions.
  for (const auto& p : kFsPermissions) m.permissions.push_back({std::string(p.id), texts(p.allow), {}, {}, {}});
  m.sets = {{"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}}};
  // Makes build_manifests add the scope permissions and sets for each base directory, for example
  // `scope-home` and `allow-home-read`. These sets refer to `read-all`, `write-all` and
  // `read-meta`, so those three must stay in kFsPermissions.
  m.base_directory_scopes = true;
  return m;
}

// The services outside `core`. Their names have no inner colon, so `store:default` splits into
// manifest `store` and set `default`.
std::vector<ManifestSource> added_manifests() {
  std::vector<ManifestSource> out;
  out.push_back({"deep-link", true, {"allow-get-current"},
                 commands_of(shell::served::kDeepLink, unserved::kDeepLink), {}, {}, false});
  out.push_back({"dialog", true, {"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"},
                 commands_of(shell::served::kDialog), {}, {}, false});
  out.push_back(fs_manifest());
  out.push_back({"log", true, {"allow-log"}, commands_of({}, unserved::kLog), {}, {}, false});
  // `allow-default-urls` holds URL patterns and no command. Reached through the default set, which
  // does have commands, its four entries go to the global scope of `opener`. `allow-open-path` is
  // not in the default set, so a window needs a grant of its own for it.
  out.push_back({"opener", true,
                 {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"},
                 commands_of(shell::served::kOpener),
                 {{"allow-default-urls", {}, {}, {"mailto:*", "tel:*", "http://*", "https://*"}, "url"}},
                 {}, false});
  out.push_back({"os", true,
                 {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type",
                  "allow-platform", "allow-version"},
                 commands_of(shell::served::kOs), {}, {}, false});
  out.push_back({"process", true, {"allow-exit", "allow-restart"}, commands_of(shell::served::kProcess), {}, {}, false});
  out.push_back({"store", true,
                 {"allow-load", "allow-get-store", "allow-set", "allow-get", "allow-has", "allow-delete",
                  "allow-clear", "allow-reset", "allow-keys", "allow-values", "allow-entries", "allow-length",
                  "allow-reload", "allow-save"},
                 commands_of(shell::served::kStore), {}, {}, false});
  out.push_back({"updater", true, {"allow-check", "allow-download", "allow-install", "allow-download-and-install"},
                 commands_of(shell::served::kUpdater), {}, {}, false});
  out.push_back({"upload", true, {"allow-upload", "allow-download"}, commands_of(shell::served::kUpload), {}, {},
                 false});
  return out;
}
}  // namespace

AclSource acl_source(std::string_view case_law_host) {
  AclSource src;
  // Must equal the name set in app_manifest() and the prefix of the app grants below.
  // build_acl_tables hands it to command_key with every command.
  src.app_manifest = "__app-acl__";
  src.manifests.push_back(app_manifest());
  for (auto& m : core_manifests()) src.manifests.push_back(std::move(m));
  for (auto& m : added_manifests()) src.manifests.push_back(std::move(m));

  src.base_directories = {
      {"appcache", "$APPCACHE"}, {"appconfig", "$APPCONFIG"}, {"appdata", "$APPDATA"},
      {"applocaldata", "$APPLOCALDATA"}, {"applog", "$APPLOG"}, {"audio", "$AUDIO"}, {"cache", "$CACHE"},
      {"config", "$CONFIG"}, {"data", "$DATA"}, {"desktop", "$DESKTOP"}, {"document", "$DOCUMENT"},
      {"download", "$DOWNLOAD"}, {"exe", "$EXE"}, {"font", "$FONT"}, {"home", "$HOME"},
      {"localdata", "$LOCALDATA"}, {"log", "$LOG"}, {"picture", "$PICTURE"}, {"public", "$PUBLIC"},
      {"resource", "$RESOURCE"}, {"runtime", "$RUNTIME"}, {"temp", "$TEMP"}, {"template", "$TEMPLATE"},
      {"video", "$VIDEO"}};
  src.app_folders = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};

  // Window `main`: everything the web interface uses, from local content and both origins.
  CapabilitySource main;
  // The builder uses the id only in its error texts, to tell which capability failed.
  main.id = "main";
  main.windows = {"main"};
  // Each row is a reference, its scope entries and the member they are stored under. Rows with
  // entries and commands get a scope of their own, so the paths of `fs:allow-read-file` do not
  // extend `fs:write-all`. The member must suit the service's entries: `url` for opening
  // addresses, `path` for files. Rows with empty braces add only what the permission or set itself
  // holds.
  main.grants = {
      {"__app-acl__:allow-citius", {}, {}},
      {"__app-acl__:allow-desktop-sync", {}, {}},
      {"__app-acl__:allow-email", {}, {}},
      {"__app-acl__:allow-set-file-readonly", {}, {}},
      {"core:default", {}, {}},
      {"deep-link:default", {}, {}},
      {"dialog:allow-save", {}, {}},
      {"opener:default", {}, {}},
      {"opener:allow-open-url", {"https://" + std::string(case_law_host) + "/*"}, "url"},
      {"opener:allow-open-path",
       {kAttachments, kVersionsDir, kVersions, "$HOME/**/*", "$DOWNLOAD/**/*", "$DOCUMENT/**/*", "$DESKTOP/**/*"},
       "path"},
      {"fs:default", {}, {}},
      {"fs:write-all", {kAttachments, kCitius, kVersionsDir, kVersions}, "path"},
      {"fs:allow-read-file", {kCitius}, "path"},
      {"fs:allow-exists", {kVersions}, "path"},
      // Scope entries on a grant that allows no command widen the service's global scope.
      {"fs:scope", {kAttachments, kCitius, kVersionsDir, kVersions}, "path"},
      {"fs:scope-app", {}, {}},
      {"os:default", {}, {}},
      {"process:default", {}, {}},
      {"store:default", {}, {}},
      {"updater:default", {}, {}},
      {"upload:default", {}, {}},
  };
  src.capabilities.push_back(std::move(main));

  // The updater for local content once more.
  CapabilitySource updater;
  updater.id = "updater";
  updater.windows = {"main"};
  // Keeps the builder from adding entries for the web origins. Window `main` already has
  // `updater:default` from the first capability, so this one only appends further local entries
  // for the same commands.
  updater.remote = false;
  updater.grants = {{"updater:default", {}, {}}};
  src.capabilities.push_back(std::move(updater));
  return src;
}

}  // namespace quorvane::config
