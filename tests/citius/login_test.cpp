// Log-in and session check against the fake portal.
#include "citius/login.hpp"

#include "citius/client.hpp"
#include "citius/credentials.hpp"
#include "support/fake_portal.hpp"
#include "platform/test_credentials.hpp"

#include <gtest/gtest.h>

namespace login_test {

using namespace quorvane;

namespace {
using namespace quorvane::citius;
using testsupport::FakePortal;

// Gives each test its own fake portal and a client made for it. The portal's environment is
// exported before the client is created, so that the client is set up against the fake. client_ is
// optional because it can only be filled in SetUp, once creation has succeeded, and being declared
// after portal_ it is destroyed first.
class PortalLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    portal_.export_env();
    auto c = new_citius_client();
    ASSERT_TRUE(c) << c.error().message;
    client_.emplace(std::move(*c));
  }
  // Reads the portal's settings at each call, so the result matches whatever user and password are
  // configured at that moment.
  CitiusCredentials good() const {
    auto b = portal_.behaviour();
    return {b.username, b.password};
  }
  FakePortal portal_;
  std::optional<CitiusClient> client_;
};

TEST_F(PortalLogin, FreshLoginPostsTheNinePairsAndKeepsTheCookie) {
  auto r = login(*client_, good());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(client_->logged_in);
  EXPECT_TRUE(client_->has_session_cookie());
  // The form is fetched before it is posted, and the log-in ends on the landing page rather than
  // at the answer to the post.
  EXPECT_EQ(portal_.requests(), (std::vector<std::string>{
                                    "GET /habilus/myhabilus/login.aspx",
                                    "POST /habilus/myhabilus/login.aspx",
                                    "GET /habilus/Default.aspx",
                                    "GET /habilus/myhabilus/Entrada.aspx",
                                }));
  // The password travels form-encoded exactly as stored.
  EXPECT_NE(portal_.last_post_body().find("&txtUserPass=s3gredo+%22forte%22&"), std::string::npos);
  // The same client passes the session check without credentials, on the cookie it kept.
  EXPECT_TRUE(check_session(*client_));
}

TEST_F(PortalLogin, ReusedSessionCostsOneRequest) {
  ASSERT_TRUE(login(*client_, good()));
  // Drops the first log-in's requests, so the list below holds only what the second call cost.
  portal_.clear_requests();
  ASSERT_TRUE(login(*client_, good()));
  EXPECT_EQ(portal_.requests(), std::vector<std::string>{"GET /habilus/myhabilus/Entrada.aspx"});

  // A session the portal dropped leads to a fresh log-in, silently.
  portal_.expire_sessions();
  portal_.clear_requests();
  ASSERT_TRUE(login(*client_, good()));
  // The landing page is tried first; once that shows the session is gone, the form is posted as
  // the fourth request. The two requests in between are not pinned down.
  EXPECT_EQ(portal_.requests().front(), "GET /habilus/myhabilus/Entrada.aspx");
  EXPECT_EQ(portal_.requests().at(3), "POST /habilus/myhabilus/login.aspx");
}

TEST_F(PortalLogin, EachFailureHasItsCodeAndText) {
  const std::string base = portal_.base_url();
  // One row per failure: a label for messages, a change to the portal's default behaviour, whether
  // to send a wrong password, and the exact error expected.
  struct Case {
    const char* what;
    std::function<void(FakePortal::Behaviour&)> change;
    bool wrong_password;
    CitiusErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"captcha on the form", [](auto& b) { b.captcha_on_form = true; }, false, CitiusErrorCode::CaptchaRequired,
       "CITIUS requires a CAPTCHA; automated login is not possible"},
      {"captcha after the post", [](auto& b) { b.captcha_after_post = true; }, false, CitiusErrorCode::CaptchaRequired,
       "CITIUS requires a CAPTCHA; automated login is not possible"},
      {"refused with the portal's text", [](auto&) {}, true, CitiusErrorCode::InvalidCredentials,
       "Utilizador ou palavra-passe inválidos."},
      {"refused without text", [](auto& b) { b.refusal_text = ""; }, true, CitiusErrorCode::InvalidCredentials,
       "invalid username or password"},
      // Its bytes in windows-1252 on a page that declares no charset, as a browser reads it.
      {"refused in windows-1252, undeclared",
       [](auto& b) {
         // The byte E1 is á in windows-1252 and is not valid UTF-8 before an l. The content type
         // below names no charset, so the client has to decode the page itself to give the UTF-8
         // message expected.
         b.refusal_text = "Utilizador ou palavra-passe inv\xE1lidos.";
         b.login_content_type = "text/html";
       },
       true, CitiusErrorCode::InvalidCredentials, "Utilizador ou palavra-passe inválidos."},
      {"no auth cookie", [](auto& b) { b.no_auth_cookie = true; }, false, CitiusErrorCode::InvalidCredentials,
       "login did not issue auth cookie (HTTP 200 OK, url " + base + "/habilus/myhabilus/Entrada.aspx)"},
      {"portal busy", [](auto& b) { b.login_page_status = 503; }, false, CitiusErrorCode::UnexpectedResponse,
       "login page returned HTTP 503 Service Unavailable"},
      {"no page state", [](auto& b) { b.omit_viewstate = true; }, false, CitiusErrorCode::UnexpectedResponse,
       "login page missing __VIEWSTATE"},
  };
  for (const auto& c : cases) {
    // Starts again from the defaults before applying the row's change; otherwise a CAPTCHA set by
    // the first row would hide every later failure.
    portal_.configure([&](auto& b) {
      b = FakePortal::Behaviour{};
      c.change(b);
    });
    // Taken after configure, since good() reads the behaviour just set.
    auto creds = good();
    if (c.wrong_password) creds.password = "wrong";
    auto r = login(*client_, creds);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    // The client is shared by all rows, so this also ensures that the next row starts logged out.
    EXPECT_FALSE(client_->logged_in) << c.what;
  }
}

TEST_F(PortalLogin, SessionCheckFailures) {
  // Never logged in: the landing page sends us to Login.aspx (capital L).
  auto r = check_session(*client_);
  // Being sent to the log-in page counts as a credentials failure, while a portal fault further
  // down is an unexpected response. Callers can tell the two apart by the code.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CitiusErrorCode::InvalidCredentials);
  EXPECT_EQ(r.error().message, "session is not authenticated (redirected to login)");

  ASSERT_TRUE(login(*client_, good()));
  // The session itself is still good here; only the landing page fails.
  portal_.configure([](auto& b) { b.landing_status = 500; });
  r = check_session(*client_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CitiusErrorCode::UnexpectedResponse);
  EXPECT_EQ(r.error().message, "Entrada.aspx check failed (HTTP 500 Internal Server Error, url " + portal_.base_url() +
                                   "/habilus/myhabilus/Entrada.aspx)");
  EXPECT_TRUE(client_->logged_in) << "a failed check alone does not log the client out";
}

// The session check follows redirects and looks at the address it ends on. Both extra pages answer
// 200 and have no log-in form, so neither status nor content gives them away.
TEST(PortalSessionCheck, JudgedByTheFinalUrl) {
  FakePortal portal({.extend = [](httplib::SSLServer& s, FakePortal&) {
    s.Get("/habilus/outro/Login.aspx", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<p>Sessao terminada</p>", "text/html");
    });
    s.Get("/habilus/myhabilus/Outra.aspx", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<p>outra</p>", "text/html");
    });
  }});
  portal.export_env();
  auto client = new_citius_client();
  ASSERT_TRUE(client);
  // Not the form, but the URL names Login.aspx (compared lower-cased).
  portal.configure([](auto& b) { b.landing_redirect = "/habilus/outro/Login.aspx"; });
  auto r = check_session(*client);
  ASSERT_FALSE(r);
  // The path differs from the real log-in page's, so the page name in the address is what decides.
  EXPECT_EQ(r.error().code, CitiusErrorCode::InvalidCredentials);
  // A 200 on another page of the portal is no landing page.
  portal.configure([](auto& b) { b.landing_redirect = "/habilus/myhabilus/Outra.aspx"; });
  r = check_session(*client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CitiusErrorCode::UnexpectedResponse);
  // The message carries the final address, because "HTTP 200 OK" alone would not explain the
  // failure.
  EXPECT_EQ(r.error().message,
            "Entrada.aspx check failed (HTTP 200 OK, url " + portal.base_url() + "/habilus/myhabilus/Outra.aspx)");
}

TEST_F(PortalLogin, VerifyStoredCredentials) {
  platform::MemoryCredentialStore store;
  // The store is still empty, so this must fail with its own code, and without a request as
  // checked below.
  auto r = verify_stored_credentials(*client_, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CitiusErrorCode::NotConfigured);
  EXPECT_EQ(r.error().message, "CITIUS credentials are not configured");
  EXPECT_EQ(portal_.request_count(), 0u);

  ASSERT_TRUE(store_citius_credentials(store, good()));
  ASSERT_TRUE(verify_stored_credentials(*client_, store));
  EXPECT_EQ(portal_.requests().back(), "GET /habilus/myhabilus/Entrada.aspx");
  // Four requests for a fresh log-in plus one for the check make five.
  EXPECT_EQ(portal_.request_count(), 5u) << "log-in, then the landing page checked once more";
}

}  // namespace

}  // namespace login_test
