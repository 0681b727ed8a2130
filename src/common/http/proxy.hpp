#pragma once
// The proxy a request goes through, read from the environment as libcurl reads it, so that
// the program's HTTP clients, the window's web view and the error texts agree on it:
// "https_proxy" (or "HTTPS_PROXY") for https, "http_proxy" (lower case only) for http,
// else "all_proxy" (or "ALL_PROXY"); "no_proxy" (or "NO_PROXY") lists the hosts that go
// direct. Loopback addresses never go through a proxy taken from the environment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::common {

struct ProxyEnvironment {
  std::string http, https, all, no_proxy;  // empty: not set
  // The process's own variables.
  static ProxyEnvironment current();
};

struct Proxy {
  std::string scheme;  // "http", "https", "socks5", …
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;
  // Percent-decoded; empty when the address names none.
  std::string username, password;

  // "scheme://host:port", without the credentials: what the web view is given.
  std::string address() const;
  // "host:port": how texts name it (never with the credentials).
  std::string name() const;
};

// The proxy that a request to `url` goes through, or nullopt: direct.
std::optional<Proxy> proxy_for(std::string_view url, const ProxyEnvironment& env);
std::optional<Proxy> proxy_for(std::string_view url);

// The proxy the environment names for every address of a scheme ("http", "https"), before
// no_proxy and the loopback rule pick the addresses that go direct.
std::optional<Proxy> proxy_for_scheme(std::string_view scheme, const ProxyEnvironment& env);

// A proxy as written in a variable ("[scheme://][user:password@]host[:port]"); a missing
// scheme is http, a missing port 1080 (443 for an https proxy), as libcurl takes them.
std::optional<Proxy> parse_proxy(std::string_view text);

// Hosts that a request never sends through a proxy from the environment.
bool is_loopback_host(std::string_view host);

// Whether `host` is one the no_proxy list sends direct: "*" (all), a name (that host and
// every name under it; a leading dot is the same), an IP address, or an address block
// ("10.0.0.0/8", "fd00::/8"). Entries are separated by commas or blanks.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// The entries of a no_proxy list, trimmed, in order.
std::vector<std::string> no_proxy_entries(std::string_view no_proxy);

}  // namespace quorvane::common
