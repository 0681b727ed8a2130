#pragma once
// The core "tray" service: status icons in the desktop's tray, each with an id, an icon
// (an image resource; the program's icon by default), a menu, a title and a tooltip.
// Shown through the desktop; where it has no tray, `new` answers why.
#include "shell/loop/app.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/desktop/resources.hpp"

#include <map>
#include <memory>

namespace quorvane::shell {

class TrayService final : public Service, public ResourceOwner {
 public:
  std::string_view name() const override { return "tray"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
  bool close_resource(App& app, std::uint64_t rid) override;

 private:
  struct Entry {
    TrayState state;
    std::unique_ptr<TrayIcon> icon;
  };
  std::map<std::uint64_t, Entry> trays_;

  // The commands' steps: handle finds a command's step in its table.
  struct Request;
  std::uint64_t find_id(const std::string& id) const;  // 0: none has it
  bool make_tray(Request& r);
  bool get_by_id(Request& r);
  bool remove_by_id(Request& r);
  std::expected<std::uint64_t, std::string> tray_of(Request& r);
  using Edit = std::expected<void, std::string> (TrayService::*)(Request&, TrayState&);
  bool change_tray(Request& r, Edit edit);
  std::expected<void, std::string> edit_icon(Request& r, TrayState& next);
  std::expected<void, std::string> edit_template(Request& r, TrayState& next);
  std::expected<void, std::string> edit_icon_and_template(Request& r, TrayState& next);
  std::expected<void, std::string> edit_menu(Request& r, TrayState& next);
  std::expected<void, std::string> edit_left_click(Request& r, TrayState& next);
  std::expected<void, std::string> edit_title(Request& r, TrayState& next);
  std::expected<void, std::string> edit_tooltip(Request& r, TrayState& next);
  std::expected<void, std::string> edit_visible(Request& r, TrayState& next);
  bool set_icon(Request& r);
  bool set_icon_as_template(Request& r);
  bool set_icon_with_as_template(Request& r);
  bool set_menu(Request& r);
  bool set_left_click(Request& r);
  bool set_title(Request& r);
  bool set_tooltip(Request& r);
  bool set_visible(Request& r);
  bool set_icon_dir(Request& r);
  bool move_icon_dir(Request& r, std::uint64_t tray);
};

}  // namespace quorvane::shell
