// The program's own page: what it says comes from outside (a server's redirect, a
// certificate's issuer, an address), and none of it may become markup or script.
#include "shell/bridge/webkit_page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace webkit_page_test {

using namespace quorvane;
using shell::WindowFault;

TEST(ProgramPage, OutsideTextNeverBecomesMarkupOrScript) {
  const std::string hostile = "</b></p><script>alert(1)</script><img src=x onerror=alert(2)>\"'";
  struct Case {
    const char* what;
    WindowFault fault;
  };
  auto fault = [](WindowFault::Kind kind, std::string target, std::string detail) {
    WindowFault f;
    f.kind = kind;
    f.target = std::move(target);
    f.detail = std::move(detail);
    f.status = 502;
    f.proxy = "proxy.firm.pt:3128";
    return f;
  };
  const Case cases[] = {
      {"a redirect's target", fault(WindowFault::Kind::Redirect, "https://app.quorvane.pt/", "https://x.pt/?q=" + hostile)},
      {"a certificate's issuer", fault(WindowFault::Kind::Certificate, "https://app.quorvane.pt/", "CN=" + hostile)},
      {"the address tried again", fault(WindowFault::Kind::Status, "https://app.quorvane.pt/?" + hostile, "")},
      {"a proxy's name", [&] {
         auto f = fault(WindowFault::Kind::ProxyAnswer, "https://app.quorvane.pt/", "");
         f.proxy = hostile;
         return f;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (unsigned delay : {0u, 5u}) {
      const std::string page = shell::program_page(c.fault, delay);
      EXPECT_EQ(page.find("<script>alert"), std::string::npos) << page;
      EXPECT_EQ(page.find("<img"), std::string::npos) << page;
      // One script, the page's own, and it closes where the page ends.
      EXPECT_EQ(page.find("<script>"), page.rfind("<script>"));
      EXPECT_EQ(page.find("</script>"), page.rfind("</script></body>"));
    }
  }
}

}  // namespace webkit_page_test
