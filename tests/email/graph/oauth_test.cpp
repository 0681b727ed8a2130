/*
 * Tests a Microsoft sign-in end to end on one machine, along with the URL, PKCE and callback
 * parsing helpers it rests on. Identity answers the authorize, token and profile requests, while
 * Browser supplies the opener that graph_sign_in calls with the authorize URL. The redirect then
 * travels over a raw socket to the sign-in's own loopback listener, and the code it carries is
 * exchanged for a token. Browser works on a separate thread, so a test joins that thread before it
 * reads the page. The later tests break one step at a time and check the error text.
 */
#include "common/text/base64.hpp"
#include "common/http/http_client.hpp"
#include "common/json.hpp"
#include "email/graph/oauth.hpp"
#include "support/eventually.hpp"
#include "support/graph_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

namespace oauth_test {

using namespace quorvane;

using namespace quorvane::email;
using common::Json;
using testsupport::GraphServer;
using testsupport::PeerReply;
using testsupport::RecordedRequest;

namespace {

// Values stay percent-encoded, so callers decode what they need. A repeated name keeps its last
// value, and a piece without "=" is dropped.
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  // The "<=" lets a trailing "&" through: pos then equals the size, substr gives an empty piece,
  // and the loop ends.
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string piece = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = piece.find('=');
    if (eq != std::string::npos) out[piece.substr(0, eq)] = piece.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Leaves "+" as it is, unlike form decoding. "%3A" becomes ":", and a "%" with fewer than two
// characters after it is copied unchanged. Two characters that don't start with a hex number make
// std::stoi throw.
std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Sends raw bytes to the loopback listener and reads the answer until the peer closes.
std::string call_loopback(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Limits each read to ten seconds, so a listener that neither answers nor closes can't hang the
  // test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // A marker rather than an empty string, so tests can tell a refused connection from one that
    // closed without an answer.
    return "<connect failed>";
  }
  // An empty request connects and sends nothing, which is enough to probe whether the port is
  // open.
  if (!request.empty()) (void)::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  for (int i = 0; i < 1000; ++i) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is the peer's close and a negative value an error or timeout; both end the read and
    // keep what has arrived.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int port_of(const std::string& redirect) {
  auto colon = redirect.rfind(':');
  return std::stoi(redirect.substr(colon + 1));
}

// The identity platform and Graph in one peer: the authorize page redirects with a code,
// the token endpoint checks PKCE S256 against the challenge it saw, Graph gives a profile.
struct Identity {
  GraphServer server;
  // The handler stores the challenge and redirect URI at the authorize step; the token step
  // compares against that challenge, so authorize has to come first.
  std::string challenge, redirect_uri, code = "code+with/odd=chars";
  int token_status = 200;
  Json profile = {{"mail", "Lawyer@Firm.PT"}, {"userPrincipalName", "upn@firm.pt"}};
  Identity() {
    server.use_for_microsoft();
    // The handler captures this, so an Identity has to stay at the same address while its server
    // can still call it.
    server.set_handler([this](const RecordedRequest& r) -> PeerReply {
      if (r.path == "/common/oauth2/v2.0/authorize") {
        auto q = query_of(r.target);
        challenge = q["code_challenge"];
        redirect_uri = url_decode(q["redirect_uri"]);
        return PeerReply{.status = 302, .body = "", .content_type = "text/plain",
                         .headers = {{"Location", redirect_uri + "?code=" + code_param()}}};
      }
      if (r.path == "/common/oauth2/v2.0/token") {
        // query_of looks for a "?", so one is put in front of the form body. The verifier is used
        // undecoded, which works because base64url characters need no percent-encoding.
        auto form = query_of("?" + r.body);
        std::string verifier = form["code_verifier"];
        unsigned char d[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
        // The 32-byte digest encodes to 43 characters without padding. A verifier that doesn't
        // hash to the stored challenge gets invalid_grant.
        if (common::base64url_encode(std::string_view(reinterpret_cast<char*>(d), sizeof d)) != challenge)
          return PeerReply{.status = 400, .body = R"({"error":"invalid_grant"})"};
        // Comes after the PKCE check, so a forced status is seen only with a matching verifier.
        if (token_status != 200) return PeerReply{.status = token_status, .body = "{}"};
        return PeerReply{.status = 200, .body = R"({"access_token":"at-1","expires_in":3600,"token_type":"Bearer"})"};
      }
      // The profile is serialised per request, so a test may replace it after construction and
      // before signing in.
      if (r.path == "/v1.0/me") return PeerReply{.status = 200, .body = profile.dump()};
      return PeerReply{.status = 404, .body = "{}"};
    });
  }
  // The code as the platform puts it in the redirect: "+" for blank, %2B for "+".
  std::string code_param() const { return "code%2Bwith%2Fodd%3Dchars"; }
};

// An opener that plays the browser: follows the authorize URL, then calls the redirect.
struct Browser {
  std::thread thread;
  std::string page;
  std::string request_override;  // when set, sent to the listener instead of the redirect
  // Destroying a joinable std::thread ends the process, so this covers a test that leaves early on
  // a failed assertion.
  ~Browser() {
    if (thread.joinable()) thread.join();
  }
  UrlOpener opener() {
    return [this](const std::string& url) -> std::expected<void, std::string> {
      // The opener returns without waiting for the exchange. The URL is captured by value because
      // the reference may not outlive the call.
      thread = std::thread([this, url] {
        common::HttpRequest req;
        req.url = url;
        // With no redirects followed, the 302 itself comes back and its Location header can be
        // read.
        req.max_redirects = 0;
        auto resp = common::http_send(req);
        if (!resp) return;
        auto location = resp->header("Location").value_or("");
        std::string origin_and_port = location.substr(0, location.find("/callback"));
        std::string target = location.substr(origin_and_port.size());
        std::string request = request_override.empty()
                                  ? "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                  : request_override;
        page = call_loopback(port_of(origin_and_port), request);
      });
      return {};
    };
  }
};

}  // namespace

TEST(MicrosoftSignIn, PkceAndAuthorizeUrl) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto bytes = random_bytes(PKCE_VERIFIER_BYTES);
  ASSERT_TRUE(bytes);
  std::string verifier = common::base64url_encode(*bytes);
  // 43 is the unpadded base64url length of 32 bytes: 256 bits at 6 bits a character, rounded up.
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(pkce_challenge(verifier).size(), 43u);
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  ::unsetenv("QUORVANE_TEST_MICROSOFT_LOGIN_BASE");
  EXPECT_EQ(authorize_url("http://127.0.0.1:51234/callback", "CH"),
            "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=" +
                std::string(MICROSOFT_CLIENT_ID) +
                "&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A51234%2Fcallback&response_mode=query"
                "&scope=https%3A%2F%2Fgraph.microsoft.com%2FMail.Read%20offline_access&code_challenge=CH"
                "&code_challenge_method=S256&prompt=select_account");
  // A seam that is not an https loopback URL is ignored.
  ::setenv("QUORVANE_TEST_MICROSOFT_LOGIN_BASE", "https://evil.example", 1);
  EXPECT_EQ(microsoft_token_url(), std::string(MICROSOFT_TOKEN_URL));
  ::unsetenv("QUORVANE_TEST_MICROSOFT_LOGIN_BASE");
}

// The table pins the parsing rules: "+" is a blank, the first duplicate wins, names are
// case-sensitive and broken escapes stay as written. A byte that isn't valid UTF-8 becomes U+FFFD,
// and an empty value differs from a missing one.
TEST(MicrosoftSignIn, CallbackQueryParameter) {
  struct Case {
    std::string request, name;
    std::optional<std::string> value;
  } cases[] = {
      {"GET /callback?code=abc HTTP/1.1\r\nHost: x\r\n\r\n", "code", "abc"},
      {"GET /callback?code=a+b%2Bc%2f HTTP/1.1\r\n", "code", "a b+c/"},
      {"GET /other/path?x=1&code=first&code=second HTTP/1.1", "code", "first"},
      {"GET /callback?Code=abc HTTP/1.1", "code", std::nullopt},
      {"GET /callback HTTP/1.1", "code", std::nullopt},
      {"GET /callback?error=access_denied&error_description=x HTTP/1.1", "code", std::nullopt},
      {"GET /callback?code=%zz%4 HTTP/1.1", "code", "%zz%4"},
      {"GET /callback?code=%C3%A0%FF HTTP/1.1", "code", "\xC3\xA0\xEF\xBF\xBD"},
      {"GET /callback?flag&code= HTTP/1.1", "code", ""},
      {"", "code", std::nullopt},
      {"NOBLANK", "code", std::nullopt},
      {"GET /c?code=x", "code", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(callback_query_param(c.request, c.name), c.value) << c.request;
}

TEST(MicrosoftSignIn, WholeSignInThroughTheLoopbackListener) {
  Identity id;
  Browser browser;
  // Taken before the sign-in, so adding the 3600 seconds of expires_in gives a lower bound for
  // expires_at however long the run takes.
  std::int64_t before = unix_now_secs();
  auto r = graph_sign_in(browser.opener());
  ASSERT_TRUE(r) << r.error();
  if (browser.thread.joinable()) browser.thread.join();
  // The profile offers both mail and userPrincipalName; mail wins and keeps its letter case.
  EXPECT_EQ(r->address, "Lawyer@Firm.PT");
  EXPECT_EQ(r->secret.access_token, "at-1");
  // The token reply has no refresh_token, which has to end up as an empty string and not as a
  // failure.
  EXPECT_EQ(r->secret.refresh_token, "");
  EXPECT_GE(r->secret.expires_at, before + 3600);
  EXPECT_EQ(browser.page,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
            "<html><body>Pode voltar \xC3\xA0 Quorvane.</body></html>");
  auto token = id.server.requests_to("/common/oauth2/v2.0/token");
  ASSERT_EQ(token.size(), 1u);
  auto form = query_of("?" + token[0].body);
  // The verifier is random, so it is taken from the sent body; the handler has already checked it
  // against the challenge.
  EXPECT_EQ(token[0].body, code_exchange_form("code+with/odd=chars", id.redirect_uri, form["code_verifier"]));
  EXPECT_TRUE(id.redirect_uri.starts_with("http://127.0.0.1:") && id.redirect_uri.ends_with("/callback"));
  auto authorize = id.server.requests_to("/common/oauth2/v2.0/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  // Compares only up to the challenge, which changes with every run.
  EXPECT_EQ(authorize[0].target.substr(0, authorize[0].target.find("&code_challenge=")),
            "/common/oauth2/v2.0/authorize?client_id=" + std::string(MICROSOFT_CLIENT_ID) +
                "&response_type=code&redirect_uri=" + percent_encode(id.redirect_uri) +
                "&response_mode=query&scope=https%3A%2F%2Fgraph.microsoft.com%2FMail.Read%20offline_access");
  EXPECT_EQ(id.server.requests_to("/v1.0/me").at(0).header("Authorization"), "Bearer at-1");
}

TEST(MicrosoftSignIn, FailuresLeaveTheBrowserWithoutAPage) {
  {
    Identity id;
    Browser browser;
    browser.request_override = "GET /callback?error=access_denied HTTP/1.1\r\n\r\n";
    auto r = graph_sign_in(browser.opener());
    if (browser.thread.joinable()) browser.thread.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Microsoft sign-in did not return a code");
    // A refused connection would have left "<connect failed>" here.
    EXPECT_EQ(browser.page, "");
    EXPECT_TRUE(id.server.requests_to("/common/oauth2/v2.0/token").empty());
  }
  {
    Identity id;
    id.token_status = 400;
    Browser browser;
    auto r = graph_sign_in(browser.opener());
    if (browser.thread.joinable()) browser.thread.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Microsoft token request failed");
    EXPECT_EQ(browser.page, "");
  }
  {
    Identity id;
    // Replaces the whole profile, so userPrincipalName is gone as well and there is no address to
    // fall back on.
    id.profile = {{"mail", nullptr}};
    Browser browser;
    auto r = graph_sign_in(browser.opener());
    if (browser.thread.joinable()) browser.thread.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Microsoft profile has no mailbox address");
    EXPECT_TRUE(browser.page.starts_with("HTTP/1.1 200 OK")) << "the page goes out once the code was exchanged";
  }
  {
    // The opener's own error has to reach the caller unchanged.
    auto r = graph_sign_in([](const std::string&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("no browser"));
    });
    EXPECT_EQ(r.error(), "no browser");
  }
}

TEST(MicrosoftSignIn, AnAbandonedSignInTimesOut) {
  Identity id;
  int port = 0;
  auto start = std::chrono::steady_clock::now();
  auto r = graph_sign_in(
      [&](const std::string& url) -> std::expected<void, std::string> {
        // Only notes the listener's port; nothing connects, so the 300 ms browser timeout has to
        // end the wait.
        port = port_of(url_decode(query_of(url)["redirect_uri"]).substr(0, url_decode(query_of(url)["redirect_uri"]).find("/callback")));
        return {};
      },
      SignInOptions{.browser_timeout = std::chrono::milliseconds(300), .io_timeout = std::chrono::milliseconds(300), .http = {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Microsoft sign-in timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(call_loopback(port, ""), "<connect failed>") << "the listener is closed afterwards";

  // A browser that connects and then says nothing until the sign-in has given up.
  std::promise<void> given_up;
  // The silent thread holds its own copy of this future and keeps its socket open until the
  // sign-in has returned.
  std::shared_future<void> over = given_up.get_future().share();
  std::thread silent;
  // The browser timeout of 5 s is far longer than the I/O timeout of 300 ms, so the error shows
  // that the silent connection ended the wait.
  auto r2 = graph_sign_in(
      [&](const std::string& url) -> std::expected<void, std::string> {
        std::string redirect = url_decode(query_of(url)["redirect_uri"]);
        int p = port_of(redirect.substr(0, redirect.find("/callback")));
        silent = std::thread([p, over] {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(static_cast<uint16_t>(p));
          ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
          (void)over.wait_for(testsupport::kEventBound);
          ::close(fd);
        });
        return {};
      },
      SignInOptions{.browser_timeout = std::chrono::seconds(5), .io_timeout = std::chrono::milliseconds(300), .http = {}});
  // Has to precede the join, or the thread would sit out its full wait. Both come before the
  // assertions, which can leave the test early.
  given_up.set_value();
  silent.join();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "Microsoft sign-in timed out: a connection reached the sign-in listener but sent no request "
                        "within 300 ms");
}

TEST(MicrosoftSignIn, ACancelledWaitForTheBrowserEndsAtOnce) {
  Identity id;
  auto cancel = std::make_shared<SignInCancel>();
  std::thread canceller;
  auto start = std::chrono::steady_clock::now();
  auto r = graph_sign_in(
      [&](const std::string&) -> std::expected<void, std::string> {
        // The cancel may land before or after the wait begins; either order has to give the same
        // result. The lambda's copy of the shared pointer keeps the object alive for the thread.
        canceller = std::thread([cancel] { cancel->cancel(); });
        return {};
      },
      SignInOptions{.browser_timeout = std::chrono::minutes(10), .io_timeout = std::chrono::seconds(30), .http = {},
                    .cancel = cancel});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSignInReplaced);
  // Far below the ten-minute browser timeout, yet loose enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

}  // namespace oauth_test
