#pragma once
// Page addresses as a browser reads them (the WHATWG URL standard), for the access check:
// scheme, host and port decide whether a page is the hosted front end, the development
// origin or local content, so they must come out exactly as the web view itself sees them.
// Tabs and newlines are dropped, "\" ends the host of an http(s) address, hosts are
// percent-decoded and brought to ASCII (IDNA), and the IPv4 forms ("0x7f.1", "2130706433")
// become dotted decimal. Whatever the standard refuses is refused here.
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::shell::acl {

// A page address, split and canonicalised: lower-case scheme, the host as the standard
// serialises it (lower-case ASCII, IPv4 dotted, IPv6 in brackets; the host of a non-special
// scheme is kept as written, percent-encoded), no port when it is the scheme's default,
// dot segments removed from the path of a special scheme.
struct PageUrl {
  std::string scheme, host, port, path, query, fragment;
};
std::optional<PageUrl> parse_page_url(std::string_view url);

// Whether two addresses have one origin: scheme, host and port, as the standard reads them.
// An address that does not parse, or has no host, shares its origin with nothing.
bool same_origin(std::string_view a, std::string_view b);

// The port a special scheme has when none is written ("" for the others).
std::string_view default_port(std::string_view scheme);

// The host parser alone (a special scheme's host): the serialised host, or nullopt.
std::optional<std::string> parse_url_host(std::string_view text);

}  // namespace quorvane::shell::acl
