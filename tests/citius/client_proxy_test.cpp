// The portal client behind a firm's proxy: what the proxy answers or fails is told as the
// proxy's, never as the portal's.
#include "citius/client.hpp"

#include "support/trusted_ca.hpp"
#include "support/web_proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace client_proxy_test {

using namespace quorvane;
using testsupport::WebProxy;

TEST(CitiusBehindAProxy, TheProxysFailuresAreNamed) {
  testsupport::trusted_test_ca();  // sets the extra anchor the client trusts
  testsupport::FirmProxy scene(503);
  auto& [portal, proxy, name, refusing] = scene;
  ::setenv("QUORVANE_TEST_CITIUS_BASE_URL", portal.origin().c_str(), 1);
  struct Case {
    const char* what;
    std::string proxy_url;
    WebProxy::Mode mode;
    std::string text;  // the error's message, or its beginning; "" when the portal answers
  };
  const Case cases[] = {
      {"through the tunnel: the portal's answer", proxy.url("firm:s3cret"), WebProxy::Mode::Forward, ""},
      {"the proxy wants credentials", proxy.url(), WebProxy::Mode::Forward,
       "network error: the proxy " + name + " answered 407 Proxy Authentication Required"},
      {"the proxy's error page", proxy.url("firm:s3cret"), WebProxy::Mode::ErrorPage,
       "network error: the proxy " + name + " answered 502 Bad Gateway"},
      {"the proxy refuses the connection", "http://" + refusing, WebProxy::Mode::Forward,
       "network error: could not reach the proxy " + refusing + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy.set_mode(c.mode);
    testsupport::ProxyVariables vars({{"https_proxy", c.proxy_url}});
    auto client = citius::new_citius_client();
    ASSERT_TRUE(client) << client.error().message;
    auto answer = client->send_get(portal.origin() + "/citius/pt/consultas");
    if (c.text.empty()) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->status, 503);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message.starts_with(c.text)) << answer.error().message;
  }
}

}  // namespace client_proxy_test
