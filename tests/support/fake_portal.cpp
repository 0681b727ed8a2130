/*
 * Runs an HTTPS server on a loopback port that plays a form log-in, with a plain-HTTP listener
 * beside it that counts what reaches it. A log-in goes from the form page through its post to a
 * redirect hop that sets the session cookie, then to the landing page, which looks that cookie up.
 * Handlers run on the server's threads while a test changes switches and reads back requests, so
 * the switches, sessions and request log share one mutex. Each handler that consults the switches
 * works from a copy taken near its start, so a change made meanwhile leaves its own checks
 * consistent.
 */
#include "support/fake_portal.hpp"

#include "citius/client.hpp"
#include "common/text/text.hpp"
#include "support/eventually.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

using namespace quorvane;

namespace quorvane::testsupport {
namespace {
// Both spellings are in use: the form's action posts to "login.aspx", while the landing page sends
// a client without a session to "Login.aspx".
constexpr const char* kLoginRoute = R"(/habilus/myhabilus/[Ll]ogin\.aspx)";
constexpr const char* kLanding = "/habilus/myhabilus/Entrada.aspx";

}  // namespace

// A "%" not followed by two hex digits is kept as it stands, so "5%" stays "5%" and std::stoi
// never sees text it would throw on. "a%26b+c" becomes "a&b c".
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The pairs of a form body in their order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view body) {
  // The body is split before anything is decoded, so an encoded "&" or "=" stays inside its value.
  // "a=1&&b" gives ("a","1") and ("b",""): empty items are dropped, and a name without "=" gets an
  // empty value.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string_view item(body.data() + start, end - start);
    if (!item.empty()) {
      // Only the first "=" separates, so a value may hold further ones, as unencoded base64
      // padding does.
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(item), "");
      } else {
        out.emplace_back(form_decode(item.substr(0, eq)), form_decode(item.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

std::string html_escape(const std::string& s) { return common::html_escape(s); }

namespace {

std::string cookie_value(const httplib::Request& req, const std::string& name) {
  auto header = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    // The "=" is part of the comparison, so a cookie whose name merely begins with this one does
    // not match. An absent cookie and an empty one both come back as "".
    if (item.starts_with(name + "=")) return item.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}
}  // namespace

std::string FakePortal::auth_cookie_name() { return std::string(quorvane::citius::AUTH_COOKIE_NAME); }

FakePortal::FakePortal() : FakePortal(Options{}) {}

FakePortal::FakePortal(Options options) {
  dir_ = std::make_unique<TempDir>();
  if (options.same_ca_as) {
    // The signer is borrowed, not owned: the portal that owns the authority must outlive this
    // one's use of ca_cert() and env(). Borrowing from a portal that itself borrows leads to the
    // same authority.
    signer_ = options.same_ca_as->signer_;
  } else {
    ca_ = std::make_unique<TestCa>(dir_->path() / "ca");
    signer_ = ca_.get();
  }
  auto cert = signer_->issue(options.same_ca_as ? "portal2" : "portal", {"localhost"}, {"127.0.0.1"});
  server_ = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("fake portal: TLS server not valid");
  install_routes();
  // Runs after the portal's own routes are in place, and httplib takes the first matching handler,
  // so an added route cannot replace one of them. The port is not bound yet: base_url() is right
  // inside a handler called later, but not in the extend call itself.
  if (options.extend) options.extend(*server_, *this);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake portal: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });

  plain_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++plain_hits_; });
  plain_.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain_.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain_port_ = plain_.bind_to_any_port("127.0.0.1");
  plain_thread_ = std::thread([this] { plain_.listen_after_bind(); });

  // httplib's stop() has no effect on a server that is not running yet, so a portal destroyed
  // right after construction could otherwise wait forever in join().
  eventually([&] { return server_->is_running() && plain_.is_running(); }, kEventBound, std::chrono::milliseconds(5));
}

FakePortal::~FakePortal() {
  // The threads use this object's servers, so both must have ended before the members are
  // destroyed; stop() is what makes listen_after_bind() return.
  server_->stop();
  plain_.stop();
  if (thread_.joinable()) thread_.join();
  if (plain_thread_.joinable()) plain_thread_.join();
}

std::string FakePortal::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::map<std::string, std::string> FakePortal::env() const {
  return {{"QUORVANE_TEST_EXTRA_CA", ca_cert().string()}, {"QUORVANE_TEST_CITIUS_BASE_URL", base_url()}};
}

void FakePortal::export_env() const {
  // Overwrites values already set, so with two portals in one process the last export wins.
  for (auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
}

void FakePortal::configure(const std::function<void(Behaviour&)>& change) {
  std::lock_guard l(mu_);
  // The change runs with the mutex held, and the mutex is not recursive: calling behaviour(),
  // requests() or another locking method from inside it would deadlock.
  change(behaviour_);
}

FakePortal::Behaviour FakePortal::behaviour() const {
  std::lock_guard l(mu_);
  return behaviour_;
}

void FakePortal::expire_sessions() {
  std::lock_guard l(mu_);
  // The token counter is left alone, so an expired token is not issued again and an old cookie
  // stays dead.
  sessions_.clear();
}

std::string FakePortal::open_session() {
  std::lock_guard l(mu_);
  std::string token = "session" + std::to_string(next_session_++);
  sessions_.insert(token);
  return token;
}

std::vector<std::string> FakePortal::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::size_t FakePortal::request_count() const {
  std::lock_guard l(mu_);
  return requests_.size();
}

void FakePortal::clear_requests() {
  std::lock_guard l(mu_);
  requests_.clear();
}

std::string FakePortal::last_post_body() const {
  std::lock_guard l(mu_);
  return last_post_;
}

bool FakePortal::authenticated(const httplib::Request& req) const {
  // Takes the mutex itself, so a route added through extend can call it directly but must not
  // already hold a lock on it.
  auto token = cookie_value(req, auth_cookie_name());
  std::lock_guard l(mu_);
  return !token.empty() && sessions_.count(token) > 0;
}

void FakePortal::record(const httplib::Request& req) {
  std::lock_guard l(mu_);
  // httplib's path excludes the query, so a log-in request with a ReturnUrl is logged as plain
  // "GET /habilus/myhabilus/Login.aspx".
  requests_.push_back(req.method + " " + req.path);
}

std::string FakePortal::login_page(bool captcha, const std::string& error) const {
  // behaviour() locks the mutex, so the caller must not be holding it.
  const auto b = behaviour();
  std::string html =
      "<!DOCTYPE html><html><head><title>\n  CITIUS - Autenticação\n</title></head><body>"
      "<form method=\"post\" action=\"./login.aspx?ReturnUrl=%2fhabilus%2f\" id=\"form1\">";
  // Only the page changes: the post still demands the __VIEWSTATE value.
  if (!b.omit_viewstate)
    html += std::string("<input type=\"hidden\" name=\"__VIEWSTATE\" id=\"__VIEWSTATE\" value=\"") +
            html_escape(kViewState) + "\" />";
  html += std::string("<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" value=\"") + kGenerator + "\" />";
  // The value contains "&", so the client has to undo the HTML escaping before it posts the field
  // back.
  html += std::string("<input type=\"hidden\" name=\"__EVENTVALIDATION\" value=\"") + html_escape(kValidation) + "\" />";
  // Present on ordinary log-in pages too, with or without a CAPTCHA. It is not among the nine
  // pairs the post accepts, so a client that sends back all hidden fields gets a 400.
  html += "<input type=\"hidden\" name=\"CaptchaToken\" value=\"t\" />";
  if (!error.empty()) html += "<span id=\"lblError\" class=\"msg\">" + html_escape(error) + "</span>";
  html += "<input name=\"txtUserName\" type=\"text\" id=\"txtUserName\" />"
          "<input name=\"txtUserPass\" type=\"password\" id=\"txtUserPass\" />";
  if (captcha) html += "<img id=\"imgCaptcha\" src=\"/habilus/CaptchaImage.axd?g=1\" /><input name=\"txtCaptchaCode\" />";
  html += "<input type=\"image\" name=\"ImBtnLogin\" src=\"entrar.gif\" /></form></body></html>";
  return html;
}

void FakePortal::install_routes() {
  auto& s = *server_;
  s.Get(kLoginRoute, [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    const auto b = behaviour();
    if (b.login_page_status != 200) {
      res.status = b.login_page_status;
      res.set_content("<html><head><title>Service Unavailable</title></head><body>busy</body></html>", "text/html");
      return;
    }
    res.set_header("Set-Cookie", "ASP.NET_SessionId=fakesessionid; path=/; HttpOnly");
    res.set_content(login_page(b.captcha_on_form, ""), b.login_content_type);
  });

  s.Post(kLoginRoute, [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    const auto b = behaviour();
    {
      std::lock_guard l(mu_);
      // Stored before any check, so a test can read the body of a refused or redirected post as
      // well.
      last_post_ = req.body;
    }
    // An exact comparison: a charset parameter after the type also gives 415.
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
      res.status = 415;
      return;
    }
    if (!b.redirect_post_to.empty()) {
      // A 307 asks the client to repeat the post with its body, credentials included, at the new
      // address, whereas a 302 commonly turns it into a GET.
      res.status = 307;
      res.set_header("Location", b.redirect_post_to);
      return;
    }
    if (b.redirect_post_to_http) {
      res.status = 307;
      res.set_header("Location", "http://127.0.0.1:" + std::to_string(plain_port_) + "/habilus/myhabilus/login.aspx");
      return;
    }
    const auto pairs = form_pairs(req.body);
    const std::vector<std::string> names{"__EVENTTARGET", "__EVENTARGUMENT", "__VIEWSTATE",  "__VIEWSTATEGENERATOR",
                                         "__EVENTVALIDATION", "txtUserName", "txtUserPass", "ImBtnLogin.x",
                                         "ImBtnLogin.y"};
    // The names must match in number and order. The count is compared first, which keeps the
    // indexing below in range. A client that posts the validation value "/wEdAAT&x=1" unencoded
    // produces a tenth pair, "x", and fails here; an unencoded "+" in the view state would decode
    // to a blank and fail the value check.
    bool shape_ok = pairs.size() == names.size();
    for (std::size_t i = 0; shape_ok && i < names.size(); ++i) shape_ok = pairs[i].first == names[i];
    shape_ok = shape_ok && pairs[0].second.empty() && pairs[1].second.empty() && pairs[2].second == kViewState &&
               pairs[3].second == kGenerator && pairs[4].second == kValidation && pairs[7].second == "32" &&
               pairs[8].second == "29";
    if (!shape_ok) {
      res.status = 400;
      res.set_content("<html><body>bad form</body></html>", "text/html");
      return;
    }
    // Comes before the credentials are compared, so even a correct password gets the CAPTCHA form.
    if (b.captcha_after_post) {
      res.set_content(login_page(true, "Introduza o código."), b.login_content_type);
      return;
    }
    // A refusal is the form again with no redirect and no auth cookie. With an empty refusal_text
    // the page carries no error element at all.
    if (pairs[5].second != b.username || pairs[6].second != b.password) {
      res.set_content(login_page(false, b.refusal_text), b.login_content_type);
      return;
    }
    // Skips the cookie hop, and the landing page lets such a client in, so only the missing cookie
    // shows that no session exists.
    if (b.no_auth_cookie) {
      res.status = 302;
      res.set_header("Location", kLanding);
      return;
    }
    std::string token;
    {
      // Uses the same counter and set as open_session(), so tokens from either way never collide.
      std::lock_guard l(mu_);
      token = "session" + std::to_string(next_session_++);
      sessions_.insert(token);
    }
    // The session cookie comes on a redirect hop, as the portal does it.
    res.status = 302;
    res.set_header("Set-Cookie", auth_cookie_name() + "=" + token + "; path=/; secure; HttpOnly");
    res.set_header("Location", "/habilus/Default.aspx");
  });

  s.Get("/habilus/Default.aspx", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 302;
    res.set_header("Location", kLanding);
  });

  s.Get(kLanding, [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    const auto b = behaviour();
    // Tested before the session, so it applies to clients with and without a valid cookie.
    if (!b.landing_redirect.empty()) {
      res.status = 302;
      res.set_header("Location", b.landing_redirect);
      return;
    }
    if (!authenticated(req) && !b.no_auth_cookie) {
      res.status = 302;
      res.set_header("Location", "/habilus/myhabilus/Login.aspx?ReturnUrl=%2fhabilus%2fmyhabilus%2fEntrada.aspx");
      return;
    }
    // Reached only past the session check: a client without a session sees the log-in redirect,
    // not this status.
    res.status = b.landing_status;
    res.set_content("<html><head><title>Citius - Entrada</title></head><body><h1>Bem-vindo</h1></body></html>",
                    "text/html; charset=utf-8");
  });
}

}  // namespace quorvane::testsupport
