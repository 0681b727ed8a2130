#pragma once
// The window model: one web-view window per label, visible or hidden, focused or not.
// Backends mirror every change to whatever shows the window.
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quorvane::shell {

class Window {
 public:
  using Observer = std::function<void(const Window&)>;
  Window(std::string label, bool visible, Observer observer)
      : label_(std::move(label)), visible_(visible), focused_(visible), observer_(std::move(observer)) {}

  const std::string& label() const { return label_; }
  bool visible() const { return visible_; }
  bool focused() const { return focused_; }
  bool closed() const { return closed_; }

  std::expected<void, std::string> hide();
  std::expected<void, std::string> show();
  std::expected<void, std::string> set_focus();
  void mark_closed();

 private:
  void changed() const {
    if (observer_) observer_(*this);
  }
  std::string label_;
  bool visible_;
  bool focused_;
  bool closed_ = false;
  Observer observer_;
};

// A window event as handlers see it. Only a close request can be acted on.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed };
  Kind kind;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

}  // namespace quorvane::shell
