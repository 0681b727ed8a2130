#pragma once
// A court portal of our own on 127.0.0.1 over HTTPS: the log-in form and its post (the
// nine pairs checked), the session cookie set on a redirect hop, the landing page, and
// switches for the portal's other answers (CAPTCHA, refused log-in, 503, lost session).
// Other tests add their own pages through Options::extend before the server starts.
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testsupport {

class FakePortal {
 public:
  // The portal's behaviour; change it between requests through configure().
  struct Behaviour {
    std::string username = "adv.silva";
    std::string password = "s3gredo \"forte\"";
    int login_page_status = 200;           // e.g. 503
    bool captcha_on_form = false;          // a visible CAPTCHA input on the log-in page
    bool captcha_after_post = false;       // the post shows the form again with a CAPTCHA
    bool omit_viewstate = false;           // log-in page without __VIEWSTATE
    bool no_auth_cookie = false;           // accepted, but the auth cookie is not set
    bool redirect_post_to_http = false;    // the post answers 307 to a plain-HTTP address
    std::string redirect_post_to;          // when set, the post answers 307 to this address
    std::string refusal_text = "  Utilizador ou palavra-passe inválidos.  ";  // "" for none
    std::string login_content_type = "text/html; charset=utf-8";  // of the log-in form's pages
    int landing_status = 200;
    std::string landing_redirect;          // when set, the landing page redirects there
  };
  struct Options {
    // Called with the server before it starts, to add more routes.
    std::function<void(httplib::SSLServer&, FakePortal&)> extend;
    // A portal whose certificate authority signs this one's certificate too (one CA the
    // client trusts for both), with a certificate named after this portal ("portal2").
    const FakePortal* same_ca_as = nullptr;
  };

  FakePortal();
  explicit FakePortal(Options options);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // "https://127.0.0.1:{port}", no trailing "/".
  std::string base_url() const;
  int port() const { return port_; }
  const std::filesystem::path& ca_cert() const { return signer_->ca_cert(); }
  // QUORVANE_TEST_EXTRA_CA and QUORVANE_TEST_CITIUS_BASE_URL for a program or this process.
  std::map<std::string, std::string> env() const;
  // Sets those two variables in this process (for clients built in-process).
  void export_env() const;

  void configure(const std::function<void(Behaviour&)>& change);
  Behaviour behaviour() const;
  // Forgets every issued session: the next landing request goes to the log-in page.
  void expire_sessions();
  // A session as a sign-in issues it, for a tool that does not sign in itself (a bench's
  // curl): the value of the auth cookie.
  std::string open_session();

  // "GET /habilus/myhabilus/Entrada.aspx", ... in arrival order.
  std::vector<std::string> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // The raw body of the last log-in post.
  std::string last_post_body() const;
  // Requests that reached the plain-HTTP listener (the target of redirect_post_to_http).
  std::size_t plain_http_requests() const { return plain_hits_.load(); }

  // Whether the request carries a live session cookie.
  bool authenticated(const httplib::Request& req) const;
  void record(const httplib::Request& req);

  // The auth cookie's name, as the client expects it.
  static std::string auth_cookie_name();
  static constexpr const char* kViewState = "dDwtMTA4MzE0MjEwNTs7Pg==+/x";
  static constexpr const char* kGenerator = "C2EE9ABB";
  static constexpr const char* kValidation = "/wEdAAT&x=1";

 private:
  void install_routes();
  std::string login_page(bool captcha, const std::string& error) const;

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TestCa> ca_;
  const TestCa* signer_ = nullptr;
  std::unique_ptr<httplib::SSLServer> server_;
  httplib::Server plain_;
  std::thread thread_, plain_thread_;
  int port_ = 0;
  int plain_port_ = 0;
  std::atomic<std::size_t> plain_hits_{0};
  mutable std::mutex mu_;
  Behaviour behaviour_;
  std::set<std::string> sessions_;
  std::vector<std::string> requests_;
  std::string last_post_;
  int next_session_ = 1;
};

// Escapes text for an HTML attribute or element body of a fake page.
std::string html_escape(const std::string& s);
// application/x-www-form-urlencoded text decoded ("+" a blank, "%XX" a byte).
std::string form_decode(std::string_view s);
// The key=value pairs of a form body or query, decoded, in their order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view body);

}  // namespace quorvane::testsupport
