/*
 * Recognises the log-in page and reads from it what a log-in attempt needs: hidden form state, a
 * CAPTCHA flag and any error text. The two page tests scan the raw body without parsing it, and
 * the landing test builds on the log-in test. parse_login_page and extract_error_message each
 * parse the body into their own document and query it with CSS selectors. No state is kept between
 * calls.
 */
#include "citius/pages/login_page.hpp"

#include "citius/pages/dom.hpp"
#include "citius/pages/html.hpp"

#include <array>

namespace quorvane::citius {

namespace {
// Whether `text` holds `lower` (ASCII lower case) in any ASCII letter case; every page read
// asks this of its whole body, so no lower-cased copy is made.
bool contains_folded(std::string_view text, std::string_view lower) {
  if (lower.empty()) return true;
  const char first = lower.front();
  const char upper = static_cast<char>(first >= 'a' && first <= 'z' ? first - 32 : first);
  // Adding to i rather than subtracting from text.size() avoids unsigned wrap-around when the text
  // is shorter than the needle. The first-byte test then spares most positions the full
  // comparison.
  for (std::size_t i = 0; i + lower.size() <= text.size(); ++i) {
    if (text[i] != first && text[i] != upper) continue;
    if (common::ascii_iequal(text.substr(i, lower.size()), lower)) return true;
  }
  return false;
}
}  // namespace

bool is_login_page(std::string_view body) {
  return contains_folded(body, "txtusername") && contains_folded(body, "txtuserpass");
}

// The URL alone does not decide: a log-in form served under that address is still refused.
bool is_authenticated_landing(std::string_view body, std::string_view url) {
  return ascii_lower(url).find("entrada.aspx") != std::string::npos && !is_login_page(body);
}

namespace {
bool has_captcha(const dom::Document& doc, std::string_view body) {
  // A visible (or untyped) CAPTCHA input; hidden token fields do not count.
  static constexpr std::array<std::string_view, 4> kInputs{
      R"(input[name*="Captcha"])", R"(input[id*="Captcha"])", R"(input[name*="captcha"])", R"(input[id*="captcha"])"};
  // Attribute values are matched case-sensitively, hence both spellings of each selector. An input
  // without a type yields an empty optional, which differs from "hidden" and so counts as visible.
  for (auto sel : kInputs)
    for (const auto& el : doc.select(sel))
      if (el.attr("type") != std::optional<std::string>("hidden")) return true;
  static constexpr std::array<std::string_view, 4> kImages{
      R"(img[src*="Captcha"])", R"(img[id*="Captcha"])", R"(img[src*="captcha"])", R"(img[id*="captcha"])"};
  for (auto sel : kImages)
    if (doc.select_first(sel)) return true;
  // The raw text is searched last, in any letter case, for names the selectors did not turn up,
  // such as one mentioned only in a script.
  const std::string lower = ascii_lower(body);
  return lower.find("txtcaptcha") != std::string::npos || lower.find("captcha.jpg") != std::string::npos ||
         lower.find("name=\"captchafield\"") != std::string::npos;
}
}  // namespace

CitiusResult<LoginForm> parse_login_page(std::string_view body) {
  const auto doc = dom::Document::parse(body);
  auto viewstate = input_value(doc, "__VIEWSTATE");
  // An input without a value attribute counts as missing too, but an empty value is accepted. The
  // other two fields fall back to "" instead of failing.
  if (!viewstate)
    return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse, "login page missing __VIEWSTATE"));
  LoginForm form;
  form.viewstate = std::move(*viewstate);
  form.viewstate_generator = input_value(doc, "__VIEWSTATEGENERATOR").value_or("");
  form.event_validation = input_value(doc, "__EVENTVALIDATION").value_or("");
  form.captcha = has_captcha(doc, body);
  return form;
}

std::optional<std::string> extract_error_message(std::string_view body) {
  static constexpr std::array<std::string_view, 6> kSelectors{
      R"(span[id*="Error"])", R"(span[id*="error"])", R"(span[class*="error"])",
      R"(div[class*="error"])", "#lblError", ".validation-summary-errors"};
  const auto doc = dom::Document::parse(body);
  // The order of the selectors decides, not the position in the page: a span with an error class
  // is preferred to a div with one that stands earlier. Elements with blank text are passed over,
  // so an empty placeholder does not hide a real message.
  for (auto sel : kSelectors)
    for (const auto& el : doc.select(sel)) {
      std::string text = element_text(el);
      if (!text.empty()) return text;
    }
  return std::nullopt;
}

std::string login_error_or_default(const std::optional<std::string>& text) {
  // Only an absent text is replaced; an empty string would be returned as it is.
  return text.value_or("invalid username or password");
}

}  // namespace quorvane::citius
