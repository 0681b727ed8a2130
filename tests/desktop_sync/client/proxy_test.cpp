// The file-service client behind a firm's proxy: what the proxy answers or fails is told as
// the proxy's, never as the service's.
#include "desktop_sync/client/api.hpp"

#include "support/trusted_ca.hpp"
#include "support/web_proxy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace proxy_test {

using namespace quorvane;
using testsupport::WebProxy;

TEST(FileServiceBehindAProxy, TheProxysFailuresAreNotTheServices) {
  testsupport::trusted_test_ca();  // the client trusts the peer's certificate
  testsupport::FirmProxy scene(503);
  auto& [service, proxy, name, refusing] = scene;
  struct Case {
    const char* what;
    std::string proxy_url;
    WebProxy::Mode mode;
    std::string text;  // the error's text, or its beginning when it ends in libcurl's words
  };
  const std::string unreachable = "Could not reach the Quorvane file service: error sending request: ";
  const Case cases[] = {
      {"through the tunnel: the service's answer", proxy.url("firm:s3cret"), WebProxy::Mode::Forward,
       "Quorvane file service returned 503 Service Unavailable"},
      {"the proxy wants credentials", proxy.url(), WebProxy::Mode::Forward,
       unreachable + "the proxy " + name + " answered 407 Proxy Authentication Required"},
      {"the proxy's error page", proxy.url("firm:s3cret"), WebProxy::Mode::ErrorPage,
       unreachable + "the proxy " + name + " answered 502 Bad Gateway"},
      {"the proxy refuses the connection", "http://" + refusing, WebProxy::Mode::Forward,
       unreachable + "could not reach the proxy " + refusing + ": "},
  };
  auto client = desktop_sync::new_file_service_client(service.origin() + "/", desktop_sync::FileServiceOptions{});
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy.set_mode(c.mode);
    testsupport::ProxyVariables vars({{"https_proxy", c.proxy_url}});
    auto deleted = desktop_sync::delete_session(*client, "credential");
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().text().starts_with(c.text)) << deleted.error().text();
  }
}

}  // namespace proxy_test
