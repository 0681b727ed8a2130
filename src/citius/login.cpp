/*
 * Signs in through the portal's log-in form and confirms a session on the landing page, logging
 * each answer on the way. login first tries the session the client already holds, and otherwise
 * fetches the form, sends it back with the credentials and looks for the session cookie. The
 * cookie store and the logged_in flag live in the client, so the order of calls on one client
 * matters. login_and_verify, verify_stored_credentials and sign_in_with are built on login.
 */
#include "citius/login.hpp"

#include "citius/pages/html.hpp"
#include "citius/pages/login_page.hpp"
#include "common/log.hpp"

namespace quorvane::citius {

// ---- diagnostics ----

namespace {
std::shared_ptr<spdlog::logger> client_log() { return common::logger("quorvane::citius::client"); }
}  // namespace

void log_page(const CitiusClient& client, std::string_view label, std::string_view summary, std::string_view body) {
  auto log = client_log();
  // Returns before the title and the log-in form are searched for, so a silenced log costs no page
  // parsing.
  if (!log->should_log(spdlog::level::info)) return;
  const std::string title = page_title(body).value_or("(none)");
  const bool login_page = is_login_page(body);
  const auto names = client.cookie_names();
  std::string cookies;
  // The separator goes before every name but the first: two names give "a, b".
  for (std::size_t i = 0; i < names.size(); ++i) cookies += (i ? ", " : "") + names[i];
  if (cookies.empty()) cookies = "(none)";
  log->info("{}: {} bytes={} title={} login_page={} cookies=[{}]", label, summary, body.size(), title,
            login_page ? "true" : "false", cookies);
}

void log_body(std::string_view label, std::string_view body) {
  auto log = client_log();
  if (!log->should_log(spdlog::level::info)) return;
  const std::string preview = body_preview(body, 400);
  log->info("{} body: {}", label, preview.empty() ? std::string("(empty)") : preview);
}

// ---- log-in and session check ----

namespace {
// Built once and shared by the two places where login can meet a CAPTCHA: the form as first
// fetched and the form shown again after the post.
const CitiusError& captcha_error() {
  static const CitiusError e =
      new_citius_error(CitiusErrorCode::CaptchaRequired, "CITIUS requires a CAPTCHA; automated login is not possible");
  return e;
}
}  // namespace

CitiusResult<void> check_session(CitiusClient& client) {
  auto log = client_log();
  const std::string url = client.base_url() + std::string(LANDING_PATH);
  log->info("GET {}", url);
  auto answer = client.send_get(url);
  if (!answer) return std::unexpected(answer.error());
  const std::string summary = response_summary(*answer);
  const std::string body = answer->text();
  log_page(client, "Entrada.aspx", summary, body);
  // Tested before the status, because a log-in form can arrive with a 200. Either sign is enough,
  // the page's content or the address it ended at; the address is lower-cased so that its spelling
  // does not matter.
  if (is_login_page(body) || is_login_url(ascii_lower(answer->url))) {
    log_body("Entrada.aspx", body);
    return std::unexpected(
        new_citius_error(CitiusErrorCode::InvalidCredentials, "session is not authenticated (redirected to login)"));
  }
  // A good status alone does not prove a session: the page must also be recognised as the
  // signed-in landing page, or the answer counts as unexpected.
  if (answer->status >= 200 && answer->status <= 299 && is_authenticated_landing(body, answer->url)) {
    log->info("Entrada.aspx check ok");
    return {};
  }
  log_body("Entrada.aspx", body);
  return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse, "Entrada.aspx check failed (HTTP " +
                                                                                   status_text(answer->status) +
                                                                                   ", url " + answer->url + ")"));
}

CitiusResult<void> login(CitiusClient& client, const CitiusCredentials& credentials) {
  auto log = client_log();
  // 1. Reuse a session the portal still accepts; any failure only leads to a fresh log-in.
  if (client.logged_in && client.has_session_cookie()) {
    // Costs one request to the landing page, and only when both the flag and the cookie say that a
    // session may exist.
    if (check_session(client)) return {};
    client.clear_session();
  }
  // 2. A fresh log-in starts from an empty cookie store.
  client.clear_session();

  const std::string url = client.base_url() + std::string(LOGIN_PATH);
  log->info("GET {}", url);
  auto page = client.send_get(url);
  if (!page) return std::unexpected(page.error());
  std::string body = page->text();
  log_page(client, "login page", response_summary(*page), body);
  // Checked before parsing, so that an error answer is reported by its status and not as a form
  // that could not be read.
  if (page->status < 200 || page->status > 299) {
    log_body("login page", body);
    return std::unexpected(
        new_citius_error(CitiusErrorCode::UnexpectedResponse, "login page returned HTTP " + status_text(page->status)));
  }
  auto form = parse_login_page(body);
  if (!form) return std::unexpected(form.error());
  log->info("login form: captcha={} viewstate_len={} event_validation_len={}", form->captcha ? "true" : "false",
            form->viewstate.size(), form->event_validation.size());
  // Stops before the post, so the credentials are not sent when a CAPTCHA would have to be solved.
  if (form->captcha) {
    log_body("login page", body);
    return std::unexpected(captcha_error());
  }

  // The state and validation values must come from the page just fetched, since the server checks
  // them on postback; that is why the GET comes first. The event target stays empty because the
  // form is sent by its image button, which a browser reports as the clicked point, in the .x and
  // .y pairs.
  const FormPairs pairs{
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", form->viewstate},
      {"__VIEWSTATEGENERATOR", form->viewstate_generator},
      {"__EVENTVALIDATION", form->event_validation},
      {"txtUserName", credentials.username},
      {"txtUserPass", credentials.password},
      {"ImBtnLogin.x", "32"},
      {"ImBtnLogin.y", "29"},
  };
  log->info("POST {}", url);
  auto answer = client.send_post_form(url, pairs);
  if (!answer) return std::unexpected(answer.error());
  body = answer->text();
  log_page(client, "login response", response_summary(*answer), body);

  // Comes before the cookie test: a form shown again means a refused log-in, even if the client
  // holds a session cookie by then.
  if (is_login_page(body)) {
    // The portal showed its form again.
    log_body("login response", body);
    // A CAPTCHA on the returned form takes precedence over the page's message, so the caller does
    // not take it for a wrong password.
    auto again = parse_login_page(body);
    if (again && again->captcha) return std::unexpected(captcha_error());
    return std::unexpected(
        new_citius_error(CitiusErrorCode::InvalidCredentials, login_error_or_default(extract_error_message(body))));
  }
  // The cookie decides, not the status. Whether the portal honours it is left to check_session,
  // which login_and_verify adds.
  if (client.has_session_cookie()) {
    // Lets the next login on this client try this session before it fetches the form.
    client.logged_in = true;
    return {};
  }
  log_body("login response", body);
  return std::unexpected(new_citius_error(CitiusErrorCode::InvalidCredentials,
                                          "login did not issue auth cookie (HTTP " + status_text(answer->status) +
                                              ", url " + answer->url + ")"));
}

// When login reuses a session, the landing page is fetched twice: once inside login and once here.
CitiusResult<void> login_and_verify(CitiusClient& client, const CitiusCredentials& credentials) {
  if (auto r = login(client, credentials); !r) return r;
  return check_session(client);
}

CitiusResult<void> verify_stored_credentials(CitiusClient& client, platform::CredentialStore& store) {
  auto stored = load_citius_credentials(store);
  if (!stored) return std::unexpected(stored.error());
  // An empty inner value means that nothing is stored, which is a different error from a store
  // that failed to load.
  if (!*stored)
    return std::unexpected(new_citius_error(CitiusErrorCode::NotConfigured, "CITIUS credentials are not configured"));
  return login_and_verify(client, **stored);
}

SignIn sign_in_with(const CitiusCredentials& credentials) {
  // Captured by value, so the function may outlive the argument. When it runs after a dropped
  // session, login finds the old one refused, clears it and posts the form again.
  return [credentials](CitiusClient& client) { return login(client, credentials); };
}

}  // namespace quorvane::citius
