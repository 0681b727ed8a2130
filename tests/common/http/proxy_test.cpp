#include "common/http/proxy.hpp"

#include "common/http/http_client.hpp"
#include "support/web_proxy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace proxy_test {

using namespace quorvane;

using testsupport::ProxyVariables;

// Which proxy a request goes through, as libcurl picks it from the environment.
TEST(ProxyFromTheEnvironment, PicksAsLibcurlDoes) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    const char* url;
    const char* proxy;  // name, or nullptr: direct
  };
  const Case cases[] = {
      {"https_proxy for https", {{"https_proxy", "http://p.firm.pt:3128"}}, "https://app.quorvane.pt/", "p.firm.pt:3128"},
      {"HTTPS_PROXY too", {{"HTTPS_PROXY", "p.firm.pt:8080"}}, "https://app.quorvane.pt/", "p.firm.pt:8080"},
      {"not for http", {{"https_proxy", "http://p.firm.pt:3128"}}, "http://app.quorvane.pt/", nullptr},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "http://p.firm.pt:3128"}}, "http://app.quorvane.pt/", nullptr},
      {"http_proxy for http", {{"http_proxy", "http://p.firm.pt:3128"}}, "http://app.quorvane.pt/", "p.firm.pt:3128"},
      {"all_proxy otherwise", {{"ALL_PROXY", "http://all.firm.pt:3128"}}, "https://app.quorvane.pt/", "all.firm.pt:3128"},
      {"no port: 1080", {{"https_proxy", "p.firm.pt"}}, "https://app.quorvane.pt/", "p.firm.pt:1080"},
      {"a written 80 stays", {{"https_proxy", "http://u:80@p.firm.pt:80"}}, "https://app.quorvane.pt/", "p.firm.pt:80"},
      {"no_proxy names the host", {{"https_proxy", "p:3128"}, {"no_proxy", "app.quorvane.pt"}}, "https://app.quorvane.pt/", nullptr},
      {"and the names under it", {{"https_proxy", "p:3128"}, {"no_proxy", "x.pt, .quorvane.pt"}}, "https://app.quorvane.pt/", nullptr},
      {"but not a longer name", {{"https_proxy", "p:3128"}, {"no_proxy", "vane.pt"}}, "https://app.quorvane.pt/", "p:3128"},
      {"an address block", {{"https_proxy", "p:3128"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.20.30.40/", nullptr},
      {"outside the block", {{"https_proxy", "p:3128"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.0.0.1/", "p:3128"},
      {"a star: nothing", {{"https_proxy", "p:3128"}, {"no_proxy", "*"}}, "https://app.quorvane.pt/", nullptr},
      {"loopback never", {{"https_proxy", "p:3128"}}, "https://127.0.0.1:8443/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyVariables vars(c.vars);
    auto proxy = common::proxy_for(c.url);
    if (!c.proxy) {
      EXPECT_FALSE(proxy) << proxy->name();
    } else {
      ASSERT_TRUE(proxy);
      EXPECT_EQ(proxy->name(), c.proxy);
    }
  }
  // Credentials in the address are taken apart and never part of its name.
  auto p = common::parse_proxy("http://fi%40rm:p%3Aw@proxy.firm.pt:3128/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->username, "fi@rm");
  EXPECT_EQ(p->password, "p:w");
  EXPECT_EQ(p->address(), "http://proxy.firm.pt:3128");
}


// Through a proxy, what the proxy itself answers or fails is the proxy's, and says so; an
// answer through the tunnel is the peer's.
TEST(HttpThroughAProxy, TheProxysAnswersAreNamedAsItsOwn) {
  testsupport::FirmProxy scene;
  auto& [peer, proxy, name, refusing] = scene;
  struct Case {
    const char* what;
    std::string proxy_url;
    testsupport::WebProxy::Mode mode;
    long status;        // the peer's answer (0: none)
    long proxy_status;  // the proxy's own (0: none)
    std::string text;   // the error's text ("" when it is answered)
  };
  const Case cases[] = {
      {"the right credentials", proxy.url("firm:s3cret"), testsupport::WebProxy::Mode::Forward, 200, 0, ""},
      {"no credentials", proxy.url(), testsupport::WebProxy::Mode::Forward, 0, 407,
       "error sending request: the proxy " + name + " answered 407 Proxy Authentication Required"},
      {"wrong credentials", proxy.url("firm:wrong"), testsupport::WebProxy::Mode::Forward, 0, 407,
       "error sending request: the proxy " + name + " answered 407 Proxy Authentication Required"},
      {"its error page", proxy.url("firm:s3cret"), testsupport::WebProxy::Mode::ErrorPage, 0, 502,
       "error sending request: the proxy " + name + " answered 502 Bad Gateway"},
      {"a proxy that is down", "http://" + refusing, testsupport::WebProxy::Mode::Forward, 0, 0,
       "error sending request: could not reach the proxy " + refusing + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy.set_mode(c.mode);
    ProxyVariables vars({{"https_proxy", c.proxy_url}});
    common::HttpRequest request;
    request.url = peer.origin() + "/";
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "opened" : "sent whole");
      long status = 0;
      std::expected<void, common::HttpError> done;
      if (streamed) {
        auto opened = common::http_open(request);
        if (opened) status = (*opened)->status();
        else done = std::unexpected(opened.error());
      } else {
        auto sent = common::http_send(request);
        if (sent) status = sent->status;
        else done = std::unexpected(sent.error());
      }
      if (c.text.empty()) {
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(status, c.status);
        continue;
      }
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, common::HttpError::Kind::Proxy);
      EXPECT_EQ(done.error().status, 0) << "the proxy's answer passed for the peer's";
      EXPECT_EQ(done.error().proxy_status, c.proxy_status);
      EXPECT_TRUE(done.error().text.starts_with(c.text)) << done.error().text;
      EXPECT_EQ(done.error().text.find("s3cret"), std::string::npos) << done.error().text;
    }
  }
  // Beside it: a host that no_proxy sends direct is not the proxy's failure, whatever the proxy.
  ProxyVariables vars({{"https_proxy", proxy.url()}, {"no_proxy", "quorvane.test"}});
  common::HttpRequest direct;
  direct.url = peer.origin() + "/";
  auto sent = common::http_send(direct);
  ASSERT_FALSE(sent);  // the name resolves nowhere but at the proxy
  EXPECT_NE(sent.error().kind, common::HttpError::Kind::Proxy) << sent.error().text;
}

}  // namespace proxy_test
