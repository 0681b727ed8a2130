#include "app/config/acl_source.hpp"

#include "app/command_list.hpp"

namespace config {

namespace {
// The sub-folders of the application cache folder the web interface works in.
const std::string kAttachments = "$APPCACHE/case_movement_attachments/*";
const std::string kCitius = "$APPCACHE/citius/*";
const std::string kVersionsDir = "$APPCACHE/document_versions";
const std::string kVersions = "$APPCACHE/document_versions/*";

ManifestSource app_manifest() {
  ManifestSource m;
  m.name = "__app-acl__";
  m.has_default = false;
  for (const auto& row : app_lib::kCommandRows) m.commands.emplace_back(row.name);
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

ManifestSource core_default_manifest() {
  return {"core", true,
          {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
           "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
           "core:tray:default"},
          {}, {}, {}, false};
}

ManifestSource core_app_manifest() {
  return {"core:app", true,
          {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
           "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"},
          {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
           "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
           "set_app_theme", "set_dock_visibility", "supports_multiple_windows",
           std::string(kShellVersionCommand), "version"},
          {}, {}, false};
}

ManifestSource core_event_manifest() {
  return {"core:event", true,
          {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"},
          {"emit", "emit_to", "listen", "unlisten"}, {}, {}, false};
}

ManifestSource core_image_manifest() {
  return {"core:image", true,
          {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"},
          {"from_bytes", "from_path", "new", "rgba", "size"}, {}, {}, false};
}

ManifestSource core_menu_manifest() {
  return {"core:menu", true,
          {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
           "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
           "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled",
           "allow-set-enabled", "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp",
           "allow-set-as-help-menu-for-nsapp", "allow-is-checked", "allow-set-checked", "allow-set-icon"},
          {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
           "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
           "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
           "set_checked", "set_enabled", "set_icon", "set_text", "text"},
          {}, {}, false};
}

ManifestSource core_path_manifest() {
  return {"core:path", true,
          {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
           "allow-extname", "allow-basename", "allow-is-absolute"},
          {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
           "resolve_directory"},
          {}, {}, false};
}

ManifestSource core_resources_manifest() {
  return {"core:resources", true, {"allow-close"}, {"close"}, {}, {}, false};
}

ManifestSource core_tray_manifest() {
  return {"core:tray", true,
          {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
           "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
           "allow-set-icon-as-template", "allow-set-icon-with-as-template",
           "allow-set-show-menu-on-left-click"},
          {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
           "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
           "set_visible"},
          {}, {}, false};
}

ManifestSource core_webview_manifest() {
  return {"core:webview", true,
          {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
           "allow-internal-toggle-devtools"},
          {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
           "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
           "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
           "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
           "webview_size"},
          {}, {}, false};
}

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
          {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
           "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
           "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
           "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
           "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position",
           "outer_size", "primary_monitor", "request_user_attention", "scale_factor", "scene_identifier",
           "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
           "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
           "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
           "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
           "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon",
           "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
           "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
           "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
           "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
          {}, {}, false};
}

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

ManifestSource fs_manifest() {
  ManifestSource m;
  m.name = "fs";
  m.default_members = {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"};
  m.commands = {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
                "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
                "remove", "rename", "seek", "size", "stat", "truncate", "unwatch", "watch", "write", "write_file",
                "write_text_file"};
  m.permissions = {
      {"allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}, {}, {}, {}},
      {"allow-write-file", {"write_file", "open", "write"}, {}, {}, {}},
      {"read-all",
       {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"},
       {}, {}, {}},
      {"read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}, {}, {}, {}},
      {"read-files",
       {"read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "seek",
        "stat", "lstat", "fstat", "exists"},
       {}, {}, {}},
      {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}, {}, {}, {}},
      {"write-all",
       {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
        "write_text_file"},
       {}, {}, {}},
      {"write-files",
       {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
        "write_text_file"},
       {}, {}, {}},
      // The scope permission names stand here as command names, as the web interface's
      // grants carry them; no command of the service bears them.
      {"create-app-specific-dirs", {"mkdir", "scope-app-index"}, {}, {}, {}},
      {"read-app-specific-dirs-recursive",
       {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "exists",
        "scope-app-recursive"},
       {}, {}, {}},
      {"scope", {}, {}, {}, {}},
      {"deny-webview-data-linux", {}, {}, {}, {}},
      {"deny-webview-data-windows", {}, {}, {}, {}},
  };
  m.sets = {{"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}}};
  m.base_directory_scopes = true;
  return m;
}

std::vector<ManifestSource> added_manifests() {
  std::vector<ManifestSource> out;
  out.push_back({"deep-link", true, {"allow-get-current"}, {"get_current", "is_registered", "register", "unregister"},
                 {}, {}, false});
  out.push_back({"dialog", true, {"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"},
                 {"ask", "confirm", "message", "open", "save"}, {}, {}, false});
  out.push_back(fs_manifest());
  out.push_back({"log", true, {"allow-log"}, {"log"}, {}, {}, false});
  out.push_back({"opener", true,
                 {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"},
                 {"open_path", "open_url", "reveal_item_in_dir"},
                 {{"allow-default-urls", {}, {}, {"mailto:*", "tel:*", "http://*", "https://*"}, "url"}},
                 {}, false});
  out.push_back({"os", true,
                 {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type",
                  "allow-platform", "allow-version"},
                 {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"}, {}, {},
                 false});
  out.push_back({"process", true, {"allow-exit", "allow-restart"}, {"exit", "restart"}, {}, {}, false});
  out.push_back({"store", true,
                 {"allow-load", "allow-get-store", "allow-set", "allow-get", "allow-has", "allow-delete",
                  "allow-clear", "allow-reset", "allow-keys", "allow-values", "allow-entries", "allow-length",
                  "allow-reload", "allow-save"},
                 {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
                  "reset", "save", "set", "values"},
                 {}, {}, false});
  out.push_back({"updater", true, {"allow-check", "allow-download", "allow-install", "allow-download-and-install"},
                 {"check", "download", "download_and_install", "install"}, {}, {}, false});
  out.push_back({"upload", true, {"allow-upload", "allow-download"}, {"download", "upload"}, {}, {}, false});
  return out;
}
}  // namespace

AclSource acl_source(std::string_view case_law_host) {
  AclSource src;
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
  main.id = "main";
  main.windows = {"main"};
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
  updater.remote = false;
  updater.grants = {{"updater:default", {}, {}}};
  src.capabilities.push_back(std::move(updater));
  return src;
}

}  // namespace config
