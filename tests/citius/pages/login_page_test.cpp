// The log-in page readers.
#include "citius/pages/login_page.hpp"

#include "support/fixtures.hpp"

#include <gtest/gtest.h>

namespace login_page_test {

using namespace quorvane;

namespace {
using namespace quorvane::citius;
using testsupport::fixture;

// Wraps a fragment in a page that parses: parse_login_page fails without a __VIEWSTATE value. The
// two txtUser fields also make it a log-in page, which the last landing check below relies on.
std::string page(const std::string& inner) {
  return "<html><body><form><input type=\"hidden\" name=\"__VIEWSTATE\" value=\"vs\">" + inner +
         "<input name=\"txtUserName\"><input name=\"txtUserPass\"></form></body></html>";
}

TEST(LoginPage, CaptchaDetection) {
  struct Case {
    const char* inner;
    bool captcha;
  };
  // The first two rows differ only in letter case: a field typed exactly "hidden" does not count,
  // while "HIDDEN" does. The bare word in a paragraph is not enough either, yet the text
  // "CAPTCHA.JPG" is.
  const Case cases[] = {
      {R"(<input type="hidden" name="CaptchaToken" value="t">)", false},
      {R"(<input type="HIDDEN" name="CaptchaToken" value="t">)", true},
      {R"(<input name="captchaCode">)", true},
      {R"(<input type="text" id="txtCaptcha1">)", true},
      {R"(<img src="/img/GetCaptcha.ashx">)", true},
      {R"(<img id="captchaImage" src="x.png">)", true},
      {R"(<p>Escreva o texto da imagem CAPTCHA.JPG</p>)", true},
      {R"(<div name="captchafield"></div>)", true},
      {R"(<p>captcha</p>)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto form = parse_login_page(page(c.inner));
    ASSERT_TRUE(form) << c.inner;
    EXPECT_EQ(form->captcha, c.captcha) << c.inner;
  }
}

TEST(LoginPage, HiddenState) {
  auto full = parse_login_page(fixture("citius/login/login.html"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->viewstate, "/wEPDwUKLTk2 Mz&amp;");
  EXPECT_EQ(full->viewstate_generator, "C2EE9ABB");
  EXPECT_EQ(full->event_validation, "/wEdAAN");
  EXPECT_FALSE(full->captcha);

  // An empty value attribute is a valid state and gives "", whereas a field with no value
  // attribute is refused just like a page without the field.
  auto empty = parse_login_page(R"(<input name="__VIEWSTATE" value="">)");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->viewstate, "");
  EXPECT_EQ(empty->viewstate_generator, "");
  for (const char* body : {"<html><body>nothing</body></html>", R"(<input name="__VIEWSTATE">)"}) {
    auto missing = parse_login_page(body);
    ASSERT_FALSE(missing) << body;
    EXPECT_EQ(missing.error().code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(missing.error().message, "login page missing __VIEWSTATE");
  }
}

TEST(LoginPage, RefusalText) {
  struct Case {
    const char* body;
    std::optional<std::string> text;
  };
  // A blank lblError does not end the search: the second row falls through to the field-error
  // text. Outer spaces are trimmed and tags dropped, but the double space inside "a  b" stays.
  const Case cases[] = {
      {R"(<span id="lblError">  Dados de acesso inválidos.  </span>)", "Dados de acesso inválidos."},
      {R"(<span id="lblError"> </span><div class="field-error">Segundo <b>erro</b></div>)", "Segundo erro"},
      {R"(<span id="msgerror">a  b</span>)", "a  b"},
      {R"(<ul class="validation-summary-errors"><li>Lista</li></ul>)", "Lista"},
      {R"(<p>nada</p>)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_error_message(c.body), c.text) << c.body;
  EXPECT_EQ(login_error_or_default(std::nullopt), "invalid username or password");
  EXPECT_TRUE(is_login_page("<INPUT NAME=TXTUSERNAME><input name=txtUserPass>"));
  // One of the two fields alone is not a log-in page.
  EXPECT_FALSE(is_login_page("<input name=txtUserName>"));
  EXPECT_TRUE(is_authenticated_landing("<p>ok</p>", "https://h/habilus/myhabilus/ENTRADA.aspx"));
  // The address is an accepted one, so it is the log-in form in the body that turns this landing
  // down.
  EXPECT_FALSE(is_authenticated_landing(page(""), "https://h/habilus/myhabilus/Entrada.aspx"));
}

}  // namespace

}  // namespace login_page_test
