#pragma once
// The commands of the shell's services, a table per service, as X(name, lane, scope,
// paths, handler) rows:
//   lane:    "loop": on the event-loop thread, inside the call; "task": a task of the
//            runtime's task pool (short work that never waits); "walk": the lane of path
//            walks (a path on a stalled file system holds none of the task workers, and each
//            call has the walk bound); "waits": the blocking pool, for a command that waits
//            on the network or the disk; "own": a lane the service keeps for work whose cost
//            the caller chooses (image decoding, a store's writes).
//   scope:   what the command's path arguments (or its URL) are checked against, by their
//            text before anything of them is looked up and again once walked: "fs" the fs
//            service's scope of the call (its grants' and its global one), "fs_global" that
//            global scope alone, "opener_path"/"opener_url" the opener's, "store_file" the
//            application data folder, "tray_icons" the program's cache and runtime folders,
//            "any_path" any path, read as text and never looked up; "none": no path or URL.
//   paths:   the keys of the command's path arguments, separated by spaces ("" for none);
//            each is checked under `scope`, and the walk bound's answer names them.
//   handler: the function that serves it, in the service's own file (services/<name>.cpp),
//            which builds its dispatch table from these rows (table.hpp).
// A new command is one row here and its handler. The access tables' command lists of the
// services are made from these rows (app/config/acl_source.cpp), and a permission that
// names no served command fails the build there. app/config/ reads this header too: it
// stays free of any other dependency.
#include <cstddef>
#include <string_view>

#define QUORVANE_APP_COMMANDS(X)                             \
  X(bundle_type, loop, none, "", bundle_type)                \
  X(identifier, loop, none, "", identifier)                  \
  X(name, loop, none, "", product_name)                      \
  X(register_listener, loop, none, "", listener)             \
  X(remove_listener, loop, none, "", listener)               \
  X(shell_version, loop, none, "", shell_version)            \
  X(supports_multiple_windows, loop, none, "", many_windows) \
  X(version, loop, none, "", package_version)

#define QUORVANE_DEEP_LINK_COMMANDS(X) X(get_current, loop, none, "", get_current)

#define QUORVANE_DIALOG_COMMANDS(X)       \
  X(ask, loop, none, "", choice)          \
  X(confirm, loop, none, "", choice)      \
  X(message, loop, none, "", message_box) \
  X(open, loop, none, "", open_files)     \
  X(save, loop, none, "", save_file)

#define QUORVANE_EVENT_COMMANDS(X)      \
  X(emit, loop, none, "", emit)         \
  X(emit_to, loop, none, "", emit_to)   \
  X(listen, loop, none, "", listen)     \
  X(unlisten, loop, none, "", unlisten)

#define QUORVANE_FS_COMMANDS(X)                            \
  X(copy_file, walk, fs, "fromPath toPath", copy_file)     \
  X(create, walk, fs, "path", create)                      \
  X(exists, walk, fs, "path", exists)                      \
  X(ftruncate, walk, none, "", ftruncate)                  \
  X(mkdir, walk, fs, "path", mkdir)                        \
  X(read_dir, walk, fs, "path", read_dir)                  \
  X(read_file, walk, fs, "path", read_bytes)               \
  X(read_text_file, walk, fs, "path", read_text)           \
  X(read_text_file_lines, walk, fs, "path", read_lines)    \
  X(read_text_file_lines_next, walk, none, "", next_lines) \
  X(remove, walk, fs, "path", remove)                      \
  X(rename, walk, fs, "oldPath newPath", rename)           \
  X(truncate, walk, fs, "path", truncate)                  \
  X(write, walk, none, "", write)                          \
  X(write_file, walk, fs, "path", write_bytes)             \
  X(write_text_file, walk, fs, "path", write_text)

#define QUORVANE_IMAGE_COMMANDS(X)                 \
  X(from_bytes, own, none, "", from_bytes)         \
  X(from_path, walk, fs_global, "path", from_path) \
  X(new, own, none, "", from_rgba)                 \
  X(rgba, own, none, "", rgba)                     \
  X(size, loop, none, "", size)

#define QUORVANE_MENU_COMMANDS(X)                               \
  X(append, loop, none, "", append_items)                       \
  X(create_default, loop, none, "", make_default_menu)          \
  X(get, loop, none, "", read_item)                             \
  X(insert, loop, none, "", insert_items_at)                    \
  X(is_checked, loop, none, "", item_checked)                   \
  X(is_enabled, loop, none, "", item_enabled)                   \
  X(items, loop, none, "", read_items)                          \
  X(new, loop, none, "", make_menu)                             \
  X(popup, loop, none, "", popup)                               \
  X(prepend, loop, none, "", prepend_items)                     \
  X(remove, loop, none, "", remove_item)                        \
  X(remove_at, loop, none, "", remove_item_at)                  \
  X(set_accelerator, loop, none, "", set_item_accelerator)      \
  X(set_as_app_menu, loop, none, "", set_app_menu)              \
  X(set_as_help_menu_for_nsapp, loop, none, "", no_menu_bar)    \
  X(set_as_window_menu, loop, none, "", set_window_menu)        \
  X(set_as_windows_menu_for_nsapp, loop, none, "", no_menu_bar) \
  X(set_checked, loop, none, "", set_item_checked)              \
  X(set_enabled, loop, none, "", set_item_enabled)              \
  X(set_icon, loop, none, "", set_item_icon)                    \
  X(set_text, loop, none, "", set_item_text)                    \
  X(text, loop, none, "", item_text)

#define QUORVANE_OPENER_COMMANDS(X)                                       \
  X(open_path, walk, opener_path, "path", open_path)                      \
  X(open_url, task, opener_url, "", open_url)                             \
  X(reveal_item_in_dir, task, any_path, "path paths", reveal_item_in_dir)

#define QUORVANE_OS_COMMANDS(X)                   \
  X(arch, loop, none, "", arch)                   \
  X(exe_extension, loop, none, "", exe_extension) \
  X(family, loop, none, "", family)               \
  X(hostname, loop, none, "", hostname)           \
  X(locale, loop, none, "", locale)               \
  X(os_type, loop, none, "", linux_name)          \
  X(platform, loop, none, "", linux_name)         \
  X(version, loop, none, "", kernel_release)

#define QUORVANE_PATH_COMMANDS(X)                         \
  X(basename, task, none, "", basename)                   \
  X(dirname, task, none, "", dirname)                     \
  X(extname, task, none, "", extname)                     \
  X(is_absolute, task, none, "", is_absolute)             \
  X(join, task, none, "", join)                           \
  X(normalize, task, none, "", normalize)                 \
  X(resolve, task, none, "", resolve)                     \
  X(resolve_directory, task, none, "", resolve_directory)

#define QUORVANE_PROCESS_COMMANDS(X)          \
  X(exit, loop, none, "", exit_program)       \
  X(restart, loop, none, "", restart_program)

#define QUORVANE_RESOURCES_COMMANDS(X) X(close, loop, none, "", close_by_id)

#define QUORVANE_STORE_COMMANDS(X)                  \
  X(clear, own, none, "", clear)                    \
  X(delete, own, none, "", erase)                   \
  X(entries, task, none, "", entries)               \
  X(get, task, none, "", get)                       \
  X(get_store, walk, store_file, "path", get_store) \
  X(has, task, none, "", has)                       \
  X(keys, task, none, "", keys)                     \
  X(length, task, none, "", length)                 \
  X(load, walk, store_file, "path", load)           \
  X(reload, own, none, "", reload)                  \
  X(reset, own, none, "", reset)                    \
  X(save, own, none, "", save)                      \
  X(set, own, none, "", set)                        \
  X(values, task, none, "", values)

#define QUORVANE_TRAY_COMMANDS(X)                                         \
  X(get_by_id, loop, none, "", get_by_id)                                 \
  X(new, loop, tray_icons, "tempDirPath", make_tray)                      \
  X(remove_by_id, loop, none, "", remove_by_id)                           \
  X(set_icon, loop, none, "", set_icon)                                   \
  X(set_icon_as_template, loop, none, "", set_icon_as_template)           \
  X(set_icon_with_as_template, loop, none, "", set_icon_with_as_template) \
  X(set_menu, loop, none, "", set_menu)                                   \
  X(set_show_menu_on_left_click, loop, none, "", set_left_click)          \
  X(set_temp_dir_path, loop, tray_icons, "path", set_icon_dir)            \
  X(set_title, loop, none, "", set_title)                                 \
  X(set_tooltip, loop, none, "", set_tooltip)                             \
  X(set_visible, loop, none, "", set_visible)

#define QUORVANE_UPDATER_COMMANDS(X)                          \
  X(check, waits, none, "", find_update)                      \
  X(download, waits, none, "", fetch_update)                  \
  X(download_and_install, waits, none, "", fetch_and_install) \
  X(install, waits, none, "", install_update)

#define QUORVANE_UPLOAD_COMMANDS(X)                    \
  X(download, walk, fs_global, "filePath", fetch_file) \
  X(upload, walk, fs_global, "filePath", send_file)

#define QUORVANE_WEBVIEW_COMMANDS(X)                           \
  X(get_all_webviews, loop, none, "", all_webviews)            \
  X(internal_toggle_devtools, loop, none, "", toggle_devtools) \
  X(webview_position, loop, none, "", webview_position)        \
  X(webview_size, loop, none, "", webview_size)

#define QUORVANE_WINDOW_COMMANDS(X)                            \
  X(activity_name, loop, none, "", not_on_linux)               \
  X(available_monitors, loop, none, "", available_monitors)    \
  X(current_monitor, loop, none, "", current_monitor)          \
  X(cursor_position, loop, none, "", cursor_position)          \
  X(get_all_windows, loop, none, "", all_windows)              \
  X(inner_position, loop, none, "", fact<inner_position>)      \
  X(inner_size, loop, none, "", fact<inner_size>)              \
  X(internal_toggle_maximize, loop, none, "", toggle_maximize) \
  X(is_always_on_top, loop, none, "", fact<is_always_on_top>)  \
  X(is_closable, loop, none, "", fact<is_closable>)            \
  X(is_decorated, loop, none, "", fact<is_decorated>)          \
  X(is_enabled, loop, none, "", fact<is_enabled>)              \
  X(is_focused, loop, none, "", fact<is_focused>)              \
  X(is_fullscreen, loop, none, "", fact<is_fullscreen>)        \
  X(is_maximizable, loop, none, "", fact<is_maximizable>)      \
  X(is_maximized, loop, none, "", fact<is_maximized>)          \
  X(is_minimizable, loop, none, "", fact<is_minimizable>)      \
  X(is_minimized, loop, none, "", fact<is_minimized>)          \
  X(is_resizable, loop, none, "", fact<is_resizable>)          \
  X(is_visible, loop, none, "", fact<is_visible>)              \
  X(monitor_from_point, loop, none, "", monitor_from_point)    \
  X(outer_position, loop, none, "", fact<outer_position>)      \
  X(outer_size, loop, none, "", fact<outer_size>)              \
  X(primary_monitor, loop, none, "", primary_monitor)          \
  X(scale_factor, loop, none, "", fact<scale_factor>)          \
  X(scene_identifier, loop, none, "", not_on_linux)            \
  X(theme, loop, none, "", fact<theme>)                        \
  X(title, loop, none, "", fact<title>)

namespace quorvane::shell {

enum class Lane { loop, task, walk, waits, own };
enum class ScopeUse { none, fs, fs_global, opener_url, opener_path, any_path, store_file, tray_icons };

// A row as the access tables see it.
struct ServedCommand {
  std::string_view name;
  Lane lane;
  ScopeUse scope;
  std::string_view paths;  // the keys of its path arguments, space-separated
};

namespace served {
#define QUORVANE_SERVED_ROW(name, lane, scope, paths, handler) ServedCommand{#name, Lane::lane, ScopeUse::scope, paths},
inline constexpr ServedCommand kApp[] = {QUORVANE_APP_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kDeepLink[] = {QUORVANE_DEEP_LINK_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kDialog[] = {QUORVANE_DIALOG_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kEvent[] = {QUORVANE_EVENT_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kFs[] = {QUORVANE_FS_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kImage[] = {QUORVANE_IMAGE_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kMenu[] = {QUORVANE_MENU_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kOpener[] = {QUORVANE_OPENER_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kOs[] = {QUORVANE_OS_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kPath[] = {QUORVANE_PATH_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kProcess[] = {QUORVANE_PROCESS_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kResources[] = {QUORVANE_RESOURCES_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kStore[] = {QUORVANE_STORE_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kTray[] = {QUORVANE_TRAY_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kUpdater[] = {QUORVANE_UPDATER_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kUpload[] = {QUORVANE_UPLOAD_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kWebview[] = {QUORVANE_WEBVIEW_COMMANDS(QUORVANE_SERVED_ROW)};
inline constexpr ServedCommand kWindow[] = {QUORVANE_WINDOW_COMMANDS(QUORVANE_SERVED_ROW)};
#undef QUORVANE_SERVED_ROW
}  // namespace served

// Rows in byte order of their names, each name once: what a table must be.
template <class Row, std::size_t N>
constexpr bool names_in_order(const Row (&rows)[N]) {
  for (std::size_t i = 1; i < N; ++i)
    if (!(rows[i - 1].name < rows[i].name)) return false;
  return true;
}
static_assert(names_in_order(served::kApp) && names_in_order(served::kDeepLink) && names_in_order(served::kDialog) &&
                  names_in_order(served::kEvent) && names_in_order(served::kFs) && names_in_order(served::kImage) &&
                  names_in_order(served::kMenu) && names_in_order(served::kOpener) && names_in_order(served::kOs) &&
                  names_in_order(served::kPath) && names_in_order(served::kProcess) &&
                  names_in_order(served::kResources) && names_in_order(served::kStore) &&
                  names_in_order(served::kTray) && names_in_order(served::kUpdater) &&
                  names_in_order(served::kUpload) && names_in_order(served::kWebview) &&
                  names_in_order(served::kWindow),
              "a service's commands stand in byte order of their names, each once");

}  // namespace quorvane::shell
