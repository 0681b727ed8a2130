#pragma once
// The core "tray" service: status icons in the desktop's tray, each with an id, an icon
// (an image resource; the program's icon by default), a menu, a title and a tooltip.
// Shown through the desktop; where it has no tray, `new` answers why.
#include "shell/app.hpp"
#include "shell/desktop.hpp"
#include "shell/resources.hpp"

#include <map>
#include <memory>

namespace shell {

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
  bool by_id(Request& r);
  bool change_tray(Request& r);
  bool move_icon_dir(Request& r, std::uint64_t tray);
};

}  // namespace shell
