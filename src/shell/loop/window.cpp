/*
 * Updates the window's flags, then calls changed(), so the observer sees the new state.
 */
#include "shell/loop/window.hpp"

namespace quorvane::shell {
namespace {
std::expected<void, std::string> gone() { return std::unexpected(std::string("window closed")); }
}

std::expected<void, std::string> Window::hide() {
  if (closed_) return gone();
  visible_ = false;
  focused_ = false;
  changed();
  return {};
}

std::expected<void, std::string> Window::show() {
  if (closed_) return gone();
  // hide() cleared the focus, and this does not bring it back.
  visible_ = true;
  changed();
  return {};
}

std::expected<void, std::string> Window::set_focus() {
  if (closed_) return gone();
  focused_ = true;
  changed();
  return {};
}

// Nothing here clears closed_ again, so hide(), show() and set_focus() fail from now on.
void Window::mark_closed() {
  closed_ = true;
  visible_ = false;
  focused_ = false;
  changed();
}

}  // namespace quorvane::shell
