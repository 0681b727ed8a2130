#pragma once
// Readers of the portal's log-in page: whether a page is the log-in form, its hidden
// state, whether it asks for a CAPTCHA, and the portal's own refusal text.
#include "citius/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::citius {

struct LoginForm {
  std::string viewstate;
  std::string viewstate_generator;
  std::string event_validation;
  bool captcha = false;
};

// The body (ASCII lower-cased) holds both "txtusername" and "txtuserpass".
bool is_login_page(std::string_view body);
// The URL names entrada.aspx and the body is not the log-in form.
bool is_authenticated_landing(std::string_view body, std::string_view url);
// Error: unexpected_response "login page missing __VIEWSTATE".
CitiusResult<LoginForm> parse_login_page(std::string_view body);
// The first non-empty error element's text, trimmed.
std::optional<std::string> extract_error_message(std::string_view body);
// The text, or "invalid username or password".
std::string login_error_or_default(const std::optional<std::string>& text);

}  // namespace quorvane::citius
