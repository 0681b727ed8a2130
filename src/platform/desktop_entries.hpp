#pragma once
// The per-user desktop entries desktop sync keeps, in place of the Windows Run value and
// the Explorer navigation-pane entry:
//  - the start-at-log-on entry: an XDG autostart file, $XDG_CONFIG_HOME/autostart/
//    <identifier>.desktop, which desktop sessions run at log-on;
//  - the file manager's side-pane entry: a line of GTK's bookmarks file,
//    $XDG_CONFIG_HOME/gtk-3.0/bookmarks, which GNOME Files, Nemo, Caja, Thunar and the GTK
//    file chooser list under their places.
// Both files are replaced atomically; other lines of the bookmarks file stay byte for byte.
// (The tests' in-memory entries are tests/support/memory_desktop_entries.hpp.)
#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::platform {

class DesktopEntries {
 public:
  virtual ~DesktopEntries() = default;
  using Status = std::expected<void, int>;  // errno
  // Creates or replaces the start-at-log-on entry running program with args.
  virtual Status set_autostart(const std::filesystem::path& program, std::span<const std::string> args) = 0;
  // A missing entry counts as removed.
  virtual Status remove_autostart() = 0;
  // The side-pane entry of folder, named label; replaces entries of ours made before.
  virtual Status set_bookmark(const std::filesystem::path& folder, std::string_view label) = 0;
  // Removes the entries of ours that point at folder; none there counts as removed. An
  // entry made since for another folder stays: a release of one sync root never takes
  // away the entry of the root that replaced it.
  virtual Status remove_bookmark(const std::filesystem::path& folder) = 0;
};

class XdgDesktopEntries final : public DesktopEntries {
 public:
  // Entries of ours are those named display_name that point at a folder under owned.
  XdgDesktopEntries(std::filesystem::path config_home, std::string identifier, std::string display_name,
                    std::filesystem::path owned);
  Status set_autostart(const std::filesystem::path& program, std::span<const std::string> args) override;
  Status remove_autostart() override;
  Status set_bookmark(const std::filesystem::path& folder, std::string_view label) override;
  Status remove_bookmark(const std::filesystem::path& folder) override;

  std::filesystem::path autostart_file() const;
  std::filesystem::path bookmarks_file() const;

 private:
  std::expected<std::vector<std::string>, int> read_bookmarks();
  bool ours(std::string_view line) const;
  // Set at construction, then read-only.
  std::filesystem::path config_home_;
  std::string identifier_, display_name_;
  std::filesystem::path owned_;
  std::mutex mu_;  // one read-change-write of the entry files at a time
};

// The Exec value of a desktop entry for program and args (quoted and escaped as the
// Desktop Entry Specification asks); EILSEQ for text that is not UTF-8.
std::expected<std::string, int> desktop_exec_line(const std::filesystem::path& program,
                                                  std::span<const std::string> args);
// "file://" and the path, percent-encoded but for its separators.
std::string file_uri(const std::filesystem::path& path);

}  // namespace quorvane::platform
