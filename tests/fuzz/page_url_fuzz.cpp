// Page addresses as the access check reads them.
#include "shell/access/page_url.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = shell::acl::parse_page_url(text); u && u->host.find("xn--") == std::string::npos) {
    // What comes out reads back the same (IDNA aside, whose checks are the library's).
    auto again = shell::acl::parse_page_url(u->scheme + "://" + u->host + (u->port.empty() ? "" : ":" + u->port) + "/");
    if (u->scheme != "file" && !u->host.empty() && (!again || again->host != u->host)) __builtin_trap();
  }
  (void)shell::acl::parse_url_host(text);
  return 0;
}
