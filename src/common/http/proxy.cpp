/*
 * Decides whether a request goes through a proxy, and which one, from the process's environment
 * variables. proxy_for parses the URL, sends loopback hosts and no_proxy matches direct, then lets
 * proxy_for_scheme pick a variable and parse_proxy turn its text into scheme, host, port and
 * credentials. The no_proxy tests come before that choice, so a listed host goes direct whatever
 * the proxy variables hold. No state is kept: the one-argument proxy_for reads the environment
 * again on each call.
 */
#include "common/http/proxy.hpp"

#include "common/http/url.hpp"
#include "common/text/text.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace quorvane::common {
namespace {

std::string env(const char* name) {
  // An unset variable and an empty one both give "", so callers test only for emptiness.
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An IP address as 16 bytes (IPv4 in the first four), its family, or nullopt.
struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};
std::optional<Address> parse_address(std::string_view text) {
  std::string s(strip_brackets(text));
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool same_prefix(const Address& a, const Address& b, unsigned bits) {
  for (unsigned i = 0; i < bits / 8; ++i)
    if (a.bytes[i] != b.bytes[i]) return false;
  // Also keeps a full 128-bit compare from reading bytes[16], past the end of the array.
  if (bits % 8 == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
  return (a.bytes[bits / 8] & mask) == (b.bytes[bits / 8] & mask);
}

bool entry_matches(std::string_view entry, std::string_view host) {
  if (auto address = parse_address(host)) {
    std::string_view block = entry;
    unsigned bits = address->family == AF_INET ? 32 : 128;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
      block = entry.substr(0, slash);
      const std::string count(entry.substr(slash + 1));
      char* end = nullptr;
      const unsigned long n = std::strtoul(count.c_str(), &end, 10);
      if (count.empty() || *end != '\0' || n > bits) return false;
      bits = static_cast<unsigned>(n);
    }
    auto wanted = parse_address(block);
    return wanted && wanted->family == address->family && same_prefix(*address, *wanted, bits);
  }
  std::string name = ascii_lower(entry);
  if (name.starts_with('.')) name.erase(0, 1);
  std::string h = ascii_lower(host);
  if (name.ends_with('.')) name.pop_back();
  if (h.ends_with('.')) h.pop_back();
  if (name.empty()) return false;
  // The character before the suffix must be a dot, so "example.com" covers api.example.com but not
  // badexample.com, where that character is 'd'.
  return h == name || (h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.');
}

// The port written in an absolute URL's authority, if any.
std::optional<std::uint16_t> written_port(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto colon = authority.rfind(':');
  // A ']' after the last colon means the colon belongs to an IPv6 literal such as [::1], which has
  // no port.
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos) return std::nullopt;
  const std::string digits(authority.substr(colon + 1));
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long n = std::strtoul(digits.c_str(), nullptr, 10);
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

ProxyEnvironment ProxyEnvironment::current() {
  ProxyEnvironment e;
  // libcurl's order: the lower-case name first; http_proxy has no upper-case form (a CGI
  // program's HTTP_PROXY is the request's "Proxy:" header).
  e.http = env("http_proxy");
  e.https = env("https_proxy");
  // An empty lower-case variable counts as not set, so the upper-case one still applies.
  if (e.https.empty()) e.https = env("HTTPS_PROXY");
  e.all = env("all_proxy");
  if (e.all.empty()) e.all = env("ALL_PROXY");
  e.no_proxy = env("no_proxy");
  if (e.no_proxy.empty()) e.no_proxy = env("NO_PROXY");
  return e;
}

std::string Proxy::address() const { return scheme + "://" + name(); }
std::string Proxy::name() const { return host + ":" + std::to_string(port); }

std::optional<Proxy> parse_proxy(std::string_view text) {
  std::string written(trim(text));
  if (written.empty()) return std::nullopt;
  if (written.find("://") == std::string::npos) written = "http://" + written;
  auto url = parse_url(written);
  if (!url) return std::nullopt;
  Proxy p;
  p.scheme = url->scheme;
  p.host = url->host;
  if (url->port) {
    p.port = *url->port;
  } else if (auto port = written_port(written)) {
    p.port = *port;  // the scheme's default, which the parser leaves out
  } else {
    p.port = url->scheme == "https" ? 443 : 1080;
  }
  p.username = percent_decode(url->username);
  p.password = percent_decode(url->password.value_or(""));
  return p;
}

// An exact comparison with three spellings: the host must already be lower case, as parse_url
// returns it, and other 127.x.x.x addresses do not count.
bool is_loopback_host(std::string_view host) {
  host = strip_brackets(host);
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::vector<std::string> no_proxy_entries(std::string_view no_proxy) {
  std::vector<std::string> out;
  std::string current;
  for (char c : no_proxy) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  // The star works only as the whole list; among other entries it is compared as an ordinary name.
  if (trim(no_proxy) == "*") return true;
  for (const auto& entry : no_proxy_entries(no_proxy))
    if (entry_matches(entry, host)) return true;
  return false;
}

std::optional<Proxy> proxy_for(std::string_view url, const ProxyEnvironment& env) {
  auto parsed = parse_url(url);
  // A URL that does not parse gives the same nullopt as one that goes direct.
  if (!parsed || is_loopback_host(parsed->host)) return std::nullopt;
  if (no_proxy_matches(env.no_proxy, strip_brackets(parsed->host))) return std::nullopt;
  return proxy_for_scheme(parsed->scheme, env);
}

std::optional<Proxy> proxy_for_scheme(std::string_view scheme, const ProxyEnvironment& env) {
  const std::string* chosen = nullptr;
  // The scheme's own variable wins over the general one even if its text then fails to parse; the
  // result is nullopt, with no second try of env.all.
  if (scheme == "https" && !env.https.empty()) chosen = &env.https;
  if (scheme == "http" && !env.http.empty()) chosen = &env.http;
  if (!chosen && !env.all.empty()) chosen = &env.all;
  if (!chosen) return std::nullopt;
  return parse_proxy(*chosen);
}

std::optional<Proxy> proxy_for(std::string_view url) { return proxy_for(url, ProxyEnvironment::current()); }

}  // namespace quorvane::common
