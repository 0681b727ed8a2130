// The portal client against an HTTPS portal of our own on loopback.
#include "citius/client.hpp"

#include "citius/credentials.hpp"
#include "citius/login.hpp"
#include "common/json.hpp"
#include "support/fake_portal.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace client_test {

using namespace quorvane;

namespace {
using namespace quorvane::citius;
using testsupport::FakePortal;

// Drives the portal client against HTTPS servers on loopback and checks what each call returns,
// what the servers received and how soon a failing request ends. A test that needs a server
// describes it with a FakePortal, whose extend hook adds routes, and usually takes its client from
// client_for. The order in that helper matters: export_env must come before new_citius_client,
// since the client picks up its settings from the environment when it is built. A client that
// cannot be built throws, which fails the test at once. Route handlers run on the server's
// threads, so whatever they share with a test body is held by shared_ptr and outlives either side.
CitiusClient client_for(const FakePortal& portal, CitiusClientOptions options = {}) {
  portal.export_env();
  auto c = new_citius_client(options);
  if (!c) throw std::runtime_error(c.error().message);
  return std::move(*c);
}

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
// wrapper, which is what Content-Encoding: gzip calls for. Everything goes through one Z_FINISH
// call, so the output must fit in text.size() + 64 bytes; the gzip framing takes 18 of the spare
// ones. The string is then cut to the bytes really produced.
std::string gzip(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(CitiusError, TextDebugAndCodes) {
  // The message holds quotes, a backslash and a real newline. text() gives them back untouched,
  // while debug() escapes each one, so the raw string below spells the newline as a backslash and
  // an n.
  const auto e = new_citius_error(CitiusErrorCode::CaptchaRequired, "say \"hi\"\\\n");
  EXPECT_EQ(e.text(), "say \"hi\"\\\n");
  EXPECT_EQ(e.debug(), R"(CitiusError { code: CaptchaRequired, message: "say \"hi\"\\\n" })");
  EXPECT_EQ(new_citius_error(CitiusErrorCode::Network, "").debug(), R"(CitiusError { code: Network, message: "" })");
  const std::pair<CitiusErrorCode, const char*> codes[] = {
      {CitiusErrorCode::NotConfigured, "\"not_configured\""},
      {CitiusErrorCode::CaptchaRequired, "\"captcha_required\""},
      {CitiusErrorCode::InvalidCredentials, "\"invalid_credentials\""},
      {CitiusErrorCode::Network, "\"network\""},
      {CitiusErrorCode::UnexpectedResponse, "\"unexpected_response\""},
  };
  // dump() yields JSON text, so the expected values carry their own quotation marks.
  for (auto [code, text] : codes) EXPECT_EQ(serialize_citius_error_code(code).dump(), text);
  EXPECT_EQ(network_error({"connection refused"}).message, "network error: connection refused");
  // The parts are joined with a colon and a space after the fixed prefix, in the order given:
  // {"a", "b", "c"} ends in "a: b: c".
  EXPECT_EQ(network_error({"a", "b", "c"}).message, "network error: a: b: c");
}

TEST(CitiusClient, SettingsOfTheBuild) {
  // Lengths are compared rather than texts, so whoever changes one of these constants must recount
  // its characters here.
  EXPECT_EQ(PORTAL_BASE_URL.size(), 33u);
  EXPECT_TRUE(PORTAL_BASE_URL.starts_with("https://"));
  EXPECT_EQ(AUTH_COOKIE_NAME.size(), 36u);
  EXPECT_EQ(PORTAL_USER_AGENT.size(), 84u);
  EXPECT_EQ(LOGIN_PATH.size(), 53u);
}

TEST(CitiusClient, AbsoluteUrls) {
  FakePortal portal;
  auto client = client_for(portal);
  EXPECT_EQ(*absolute_url(client, "/habilus/myhabilus/Entrada.aspx"), portal.base_url() + "/habilus/myhabilus/Entrada.aspx");
  // The query passes through as written: %2F stays escaped and is not turned into a slash.
  EXPECT_EQ(*absolute_url(client, "/a/b.aspx?x=%2F&y=1"), portal.base_url() + "/a/b.aspx?x=%2F&y=1");
  // An address that already has a scheme and host is not joined to the portal's base, even when it
  // names another host.
  EXPECT_EQ(*absolute_url(client, "https://other.example/p?q=1"), "https://other.example/p?q=1");
  // A scheme without a host cannot be parsed. The failure is UnexpectedResponse rather than
  // Network, and the message repeats the text that was refused.
  auto bad = absolute_url(client, "https://");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, CitiusErrorCode::UnexpectedResponse);
  EXPECT_TRUE(bad.error().message.starts_with("invalid URL https://: ")) << bad.error().message;
}

TEST(CitiusClient, FetchesJudgeNoStatusAndDecodeBodies) {
  FakePortal portal({.extend = [](httplib::SSLServer& s, FakePortal&) {
    // An HTTP error status is still an answer: get_page succeeds and leaves the 500 for its caller
    // to judge.
    s.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("broken", "text/html");
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      // In ISO-8859-1 the bytes e7 and e3 are ç and ã. The page body must come back as UTF-8,
      // where each takes two bytes: C3 A7 and C3 A3.
      res.set_content(std::string("Ac\xe7\xe3o"), "text/html; charset=iso-8859-1");
    });
    s.Get("/gz", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Encoding", req.get_header_value("Accept-Encoding"));
      // The handler checks the request headers itself and answers 400 if one differs, so the
      // status 200 expected further down also proves what the client sent.
      if (req.get_header_value("Accept-Encoding") != "gzip" || req.get_header_value("Accept") != "*/*" ||
          req.get_header_value("User-Agent") != std::string(PORTAL_USER_AGENT)) {
        res.status = 400;
        return;
      }
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzip("<p>compressed \xc3\xa9</p>"), "text/html");
    });
    s.Get("/pdf", [](const httplib::Request&, httplib::Response& res) {
      // The explicit length is needed because the sixth byte is zero: built from the bare literal,
      // the string would end after five bytes instead of seven.
      res.set_content(std::string("%PDF\xff\x00\x01", 7), "application/pdf");
    });
  }});
  auto client = client_for(portal);
  auto fail = get_page(client, "/fail");
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->status, 500);
  EXPECT_EQ(fail->body, "broken");

  auto latin = get_page(client, "/latin1");
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->body, "Ac\xC3\xA7\xC3\xA3o");  // read in the charset it declares

  auto gz = get_page(client, "/gz");
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->status, 200);
  EXPECT_EQ(gz->body, "<p>compressed \xc3\xa9</p>");

  // get_bytes must hand the body over undecoded. The byte ff is not valid UTF-8, so any charset
  // conversion would show up as a difference here.
  auto pdf = get_bytes(client, "/pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->body, std::string("%PDF\xff\x00\x01", 7));
  EXPECT_EQ(pdf->url, portal.base_url() + "/pdf");
}

TEST(CitiusClient, RedirectsUpToTenAndPostBecomesGet) {
  FakePortal portal({.extend = [](httplib::SSLServer& s, FakePortal&) {
    // Each hop redirects to the number below it, so /hop/10 takes exactly ten redirects to reach
    // /hop/0, and /hop/11 needs one more than the client follows.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
        return;
      }
      res.status = 302;
      res.set_header("Location", "/hop/" + std::to_string(n - 1));
    });
    s.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      // This is the form encoding of the fields posted below: the space becomes +, é becomes its
      // two UTF-8 bytes %C3%A9, & becomes %26, and the empty field is still sent as "c=".
      if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded" || req.body != "a=x+y&b=%C3%A9%26&c=") {
        res.status = 400;
        return;
      }
      // After a 303 the client must go on with GET. /after has only a GET route, so a repeated
      // POST would not find it.
      res.status = 303;
      res.set_header("Location", "/after");
    });
    s.Post("/keep", [](const httplib::Request& req, httplib::Response& res) {
      // A 307 keeps method and body. /echo exists only for POST and returns the body it got, which
      // shows that both survived the redirect.
      res.status = 307;
      res.set_header("Location", "/echo");
      (void)req;
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) { res.set_content("POST " + req.body, "text/plain"); });
    s.Get("/after", [](const httplib::Request&, httplib::Response& res) { res.set_content("GET after", "text/plain"); });
  }});
  auto client = client_for(portal);
  auto ten = get_page(client, "/hop/10");
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "arrived");
  // The answer's url is the address reached last, not the one asked for.
  EXPECT_EQ(ten->url, portal.base_url() + "/hop/0");
  auto eleven = get_page(client, "/hop/11");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(eleven.error().message.starts_with("network error: ")) << eleven.error().message;

  auto posted = post_form(client, "/form", {{"a", "x y"}, {"b", "é&"}, {"c", ""}});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "GET after");
  auto kept = post_form(client, "/keep", {{"k", "v"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, "POST k=v");
}

TEST(CitiusClient, RedirectToPlainHttpIsRefused) {
  FakePortal portal;
  portal.configure([](auto& b) { b.redirect_post_to_http = true; });
  auto client = client_for(portal);
  auto r = post_form(client, "/habilus/myhabilus/login.aspx",
                     {{"txtUserName", "u"}, {"txtUserPass", "the password"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CitiusErrorCode::Network);
  // The error alone would not show that nothing was sent, so the portal's count of plain-HTTP
  // requests is checked as well.
  EXPECT_EQ(portal.plain_http_requests(), 0u) << "the password must not reach a plain-HTTP address";
}

// A 307 or 308 answer to a form post is repeated only at the portal's own origin: the
// password never reaches another host name or another port, even one whose certificate the
// client trusts. A redirect of a plain request to another host carries none of the portal's
// cookies.
TEST(CitiusClient, FormsGoOnlyToThePortalsOrigin) {
  auto other_cookies = std::make_shared<std::vector<std::string>>();
  FakePortal portal({.extend = [](httplib::SSLServer& s, FakePortal&) {
    s.Get("/away", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      // The target comes from the query because the second server's port is known only once that
      // server has started.
      res.set_header("Location", req.get_param_value("to"));
    });
  }});
  FakePortal other({.extend =
                        [other_cookies](httplib::SSLServer& s, FakePortal&) {
                          s.Get("/landing", [other_cookies](const httplib::Request& req, httplib::Response& res) {
                            other_cookies->push_back(req.get_header_value("Cookie"));
                            res.set_content("elsewhere", "text/plain");
                          });
                        },
                    .same_ca_as = &portal});
  // The behaviour holds the user name and password this portal accepts, so the logins below can
  // fail only because of the redirect.
  const auto b = portal.behaviour();
  const quorvane::citius::CitiusCredentials credentials{b.username, b.password};
  const std::string login_path = "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";
  // Each target differs from the portal's origin in one part: the first keeps the port and changes
  // the host name, the second changes the port.
  const std::vector<std::pair<std::string, std::string>> targets{
      {"another host name", "https://localhost:" + std::to_string(portal.port()) + login_path},
      {"another port", other.base_url() + login_path},
  };
  for (const auto& [what, target] : targets) {
    SCOPED_TRACE(what);
    // Both request lists are emptied so that the counts below belong to this round alone.
    portal.clear_requests();
    other.clear_requests();
    portal.configure([&](FakePortal::Behaviour& x) { x.redirect_post_to = target; });
    auto client = client_for(portal);
    auto r = login(client, credentials);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(r.error().message, "refused to send the form to another origin than the portal's: " + target);
    // Only POST lines are counted, as a login may also fetch pages. "localhost" leads back to this
    // same portal, so a form that followed the redirect there would make the count 2.
    std::size_t posts = 0;
    for (const auto& line : portal.requests()) posts += line.starts_with("POST ");
    EXPECT_EQ(posts, 1u) << "the form was sent once, to the portal";
    EXPECT_EQ(other.request_count(), 0u);
  }

  portal.configure([](FakePortal::Behaviour& x) { x.redirect_post_to.clear(); });
  auto client = client_for(portal);
  // This login has to succeed: without a session cookie in the client, finding none at the other
  // host would prove nothing.
  ASSERT_TRUE(login(client, credentials));
  // Another host name (cookies know no ports: another port of the same host is the same host).
  auto away = get_page(client, "/away?to=https://localhost:" + std::to_string(other.port()) + "/landing");
  ASSERT_TRUE(away) << away.error().message;
  EXPECT_EQ(away->body, "elsewhere");
  // One entry means the landing page was reached once; front() below relies on the list not being
  // empty.
  ASSERT_EQ(other_cookies->size(), 1u);
  EXPECT_EQ(other_cookies->front().find(FakePortal::auth_cookie_name()), std::string::npos) << other_cookies->front();
}

// A portal that trickles its answer far below what any real portal sends is cut off by the
// speed floor; one that sends steadily above the floor, but for ever, by the bound on the
// whole request. (Each answer would end by itself after 30 s.)
TEST(CitiusClient, TricklingAnswersAreCutOff) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  FakePortal portal({.extend = [released](httplib::SSLServer& s, FakePortal&) {
    // Builds a handler that sends one piece, sleeps, and is called again by the server for the
    // next. The counter n lives in the provider made for each request, so every request starts
    // from zero.
    auto paced = [released](std::size_t piece, std::chrono::milliseconds every) {
      return [released, piece, every](const httplib::Request&, httplib::Response& res) {
        // A type the server does not compress: its compressor would hold the pieces back.
        res.set_chunked_content_provider("application/octet-stream", [released, piece, every, n = 0](std::size_t,
                                                                                     httplib::DataSink& sink) mutable {
          const std::string bytes(piece, 'x');
          // The product is the time spent so far. At 100 ms a piece the 301st call exceeds 30 s
          // and ends the answer; at 50 ms it is the 601st.
          if (released->load() || ++n * every > std::chrono::seconds(30)) {
            sink.done();
            return true;
          }
          // A failed write means the client has gone, and returning false stops the provider.
          if (!sink.write(bytes.data(), bytes.size())) return false;
          std::this_thread::sleep_for(every);
          return true;
        });
      };
    };
    s.Get("/trickle", paced(1, std::chrono::milliseconds(100)));   // 10 bytes a second
    s.Get("/steady", paced(4096, std::chrono::milliseconds(50)));  // 80 KiB a second
  }});
  struct Case {
    const char* path;
    CitiusClientOptions options;
  };
  // Each case shortens only the limit it is about. The trickle never falls silent, so a timer that
  // waited for complete silence would not end it.
  const Case cases[] = {
      {"/trickle", {.stall_timeout = std::chrono::seconds(3)}},
      {"/steady", {.page_timeout = std::chrono::seconds(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = client_for(portal, c.options);
    const auto start = std::chrono::steady_clock::now();
    auto r = get_page(client, c.path);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << "read " << r->body.size() << " bytes";
    EXPECT_EQ(r.error().code, CitiusErrorCode::Network);
    EXPECT_TRUE(r.error().message.starts_with("network error: ")) << r.error().message;
    // The bound lies well below the 30 s after which the server would finish by itself, with room
    // for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(20));
  }
  released->store(true);
}

TEST(CitiusClient, SessionCookieTestAndReset) {
  FakePortal portal({.extend = [](httplib::SSLServer& s, FakePortal&) {
    s.Get("/deep", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", FakePortal::auth_cookie_name() + "=x; path=/deeper; secure");
      res.set_content("ok", "text/plain");
    });
    s.Get("/root", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", FakePortal::auth_cookie_name() + "=x; path=/; secure; HttpOnly");
      res.set_content("ok", "text/plain");
    });
  }});
  auto client = client_for(portal);
  EXPECT_FALSE(client.has_session_cookie());
  ASSERT_TRUE(get_page(client, "/deep"));
  EXPECT_FALSE(client.has_session_cookie()) << "a cookie for a deeper path is not sent for /";
  ASSERT_TRUE(get_page(client, "/root"));
  EXPECT_TRUE(client.has_session_cookie());
  // Both answers set the same cookie name for different paths, yet the list holds it once.
  EXPECT_EQ(client.cookie_names(), std::vector<std::string>{FakePortal::auth_cookie_name()});
  // Set by hand, since no login took place, to show that clear_session resets the flag along with
  // the cookies.
  client.logged_in = true;
  client.clear_session();
  EXPECT_FALSE(client.has_session_cookie());
  EXPECT_FALSE(client.logged_in);
  EXPECT_TRUE(client.cookie_names().empty());
}

TEST(CitiusClient, ResponseSummaryListsHeadersInFixedOrder) {
  HttpAnswer a;
  a.status = 302;
  a.url = "https://h/x";
  // The headers are given in another order than the summary prints them: server comes before
  // location there. The content type, whose value ends in a control byte, does not appear in the
  // expected line at all.
  a.headers = {{"location", "/y"}, {"server", "IIS"}, {"content-type", "text/html\x01"}};
  EXPECT_EQ(response_summary(a), "HTTP 302 Found url=https://h/x server=IIS location=/y");
  // 299 has no registered reason phrase, so the placeholder stands in. With no headers the line
  // ends right after the url.
  a.status = 299;
  a.headers.clear();
  EXPECT_EQ(response_summary(a), "HTTP 299 <unknown status code> url=https://h/x");
}

// A listener that completes TCP but never speaks TLS: without a connect time-out the
// request would wait for ever while holding the portal lock.
TEST(CitiusClient, SilentPeerEndsInNetworkErrorWithinTheConnectTimeout) {
  // This portal only supplies the environment the client is built from; the request itself goes to
  // the bare socket below.
  FakePortal portal;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the kernel picks a free one, and getsockname reads it back
  // afterwards.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No accept() is needed: the kernel completes TCP connections for the backlog, and the client
  // then waits for a TLS reply that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  // With the stall limit at 30 s, an end within 5 s can only come from the 400 ms connect limit,
  // which therefore has to cover the TLS handshake too.
  auto client = client_for(portal, {.connect_timeout = std::chrono::milliseconds(400), .stall_timeout = std::chrono::seconds(30)});
  const auto start = std::chrono::steady_clock::now();
  auto r = get_page(client, "https://127.0.0.1:" + std::to_string(port) + "/x");
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CitiusErrorCode::Network);
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(CitiusClient, StalledAnswerIsAborted) {
  // The peer answers only when the test lets it (or after 20 s), so a client without a
  // stall abort would still be waiting.
  auto released = std::make_shared<std::atomic<bool>>(false);
  FakePortal portal({.extend = [released](httplib::SSLServer& s, FakePortal&) {
    s.Get("/stall", [released](const httplib::Request&, httplib::Response& res) {
      // 2000 rounds of 10 ms give the 20 s, and the flag is looked at before each one.
      for (int i = 0; i < 2000 && !released->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("late", "text/plain");
    });
  }});
  auto client = client_for(portal, {.connect_timeout = std::chrono::seconds(10), .stall_timeout = std::chrono::seconds(1)});
  const auto start = std::chrono::steady_clock::now();
  auto r = get_page(client, "/stall");
  const auto took = std::chrono::steady_clock::now() - start;
  // Set before the assertions, because a failing ASSERT leaves the test at once and the handler
  // would go on sleeping.
  released->store(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(r.error().message.starts_with("network error: ")) << r.error().message;
  EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace

namespace {
TEST(CitiusClientTrust, PortalCertificateOutsideTheTrustedStoreIsRefused) {
  FakePortal portal;
  portal.export_env();
  ::unsetenv("QUORVANE_TEST_EXTRA_CA");  // only the system's CA store
  // Built directly, not through client_for, which would export the portal's environment again just
  // before building the client.
  auto client = new_citius_client();
  ASSERT_TRUE(client);
  auto r = get_page(*client, "/habilus/myhabilus/login.aspx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CitiusErrorCode::Network);
  // The refusal falls in the TLS handshake, before any HTTP request is sent.
  EXPECT_EQ(portal.request_count(), 0u);

  ::setenv("QUORVANE_TEST_EXTRA_CA", "/nonexistent/ca.pem", 1);
  // The extra CA file is read while the client is being built, so an unreadable path fails here
  // and not at the first request.
  auto unbuilt = new_citius_client();
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(unbuilt.error().message.starts_with("failed to create TLS verifier: ")) << unbuilt.error().message;
}
}  // namespace

}  // namespace client_test
