// Page addresses read as the web view reads them: the parts the access check compares
// (scheme, host, port) for the forms a hostile page address can take.
#include "app/config/context.hpp"
#include "support/development_build.hpp"
#include "shell/access/acl.hpp"
#include "shell/access/page_url.hpp"

#include <gtest/gtest.h>

namespace page_url_test {

using namespace quorvane;

namespace {
using namespace shell::acl;

TEST(PageUrl, SchemeHostAndPortAsABrowserSeesThem) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
  } cases[] = {
      // "\" ends the host of a special scheme; under libcurl's rules it was user-info.
      {"https://evil.test\\@app.quorvane.pt/", "https", "evil.test", ""},
      {"http://evil.test\\@127.0.0.1:3001/", "http", "evil.test", ""},
      {"https://app.quorvane.pt@evil.test/", "https", "evil.test", ""},
      {"https://a@b@evil.test/", "https", "evil.test", ""},
      // Tabs and newlines vanish anywhere; leading and trailing blanks go.
      {" \thttps://app.quor\tvane.pt\n/x ", "https", "app.quorvane.pt", ""},
      {"ht\ntps://evil.test/", "https", "evil.test", ""},
      // Any number of slashes of either kind before the authority.
      {"https:app.quorvane.pt/", "https", "app.quorvane.pt", ""},
      {"https:\\\\\\app.quorvane.pt/", "https", "app.quorvane.pt", ""},
      // Case, percent-encoding and IDNA of the host; full stops of other scripts.
      {"HTTPS://APP.Quorvane.PT:443/", "https", "app.quorvane.pt", ""},
      {"https://app%2Equorvane%2ept/", "https", "app.quorvane.pt", ""},
      {"https://\xEF\xBD\x81pp.quorvane.pt/", "https", "app.quorvane.pt", ""},  // fullwidth a
      {"https://app\xE3\x80\x82quorvane.pt/", "https", "app.quorvane.pt", ""},  // ideographic full stop
      {"https://b\xC3\xBC" "cher.example/", "https", "xn--bcher-kva.example", ""},
      // IPv4 in all its forms, and IPv6.
      {"http://0x7f.1:3001/", "http", "127.0.0.1", "3001"},
      {"http://2130706433:3001/", "http", "127.0.0.1", "3001"},
      {"http://0177.0.0.1:3001/", "http", "127.0.0.1", "3001"},
      {"http://127.1:3001/", "http", "127.0.0.1", "3001"},
      {"http://127.0.0.1.:3001/", "http", "127.0.0.1", "3001"},
      {"http://[0:0:0:0:0:0:0:1]:3001/", "http", "[::1]", "3001"},
      {"http://[::ffff:127.0.0.1]/", "http", "[::ffff:7f00:1]", ""},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http", "[2001:db8::1:0:0:1]", ""},
      // Ports: leading zeros, the default dropped.
      {"http://127.0.0.1:03001/", "http", "127.0.0.1", "3001"},
      {"https://app.quorvane.pt:0443/", "https", "app.quorvane.pt", ""},
      {"http://h.example:/", "http", "h.example", ""},
      // A non-special scheme keeps its host as written.
      {"quorvane-local://localhost/index.html", "quorvane-local", "localhost", ""},
      {"quorvane-local://LOCALHOST/", "quorvane-local", "LOCALHOST", ""},
      {"quorvane-local://evil.test\\@localhost/", "quorvane-local", "localhost", ""},
      {"file://localhost/etc/passwd", "file", "", ""},
  };
  for (const auto& c : cases) {
    auto u = parse_page_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }
}

TEST(PageUrl, AddressesTheStandardRefuses) {
  for (const char* bad : {
           "", "not a url", "://x", "1https://x/", "https://", "https:///", "https://user@/", "https://:443/",
           "https://h.example:65536/", "https://h.example:12a/", "https://a b.example/", "https://a%20b.example/",
           "https://a%00b.example/", "https://a<b.example/", "https://a^b.example/", "https://a|b.example/",
           "https://[::1/", "https://[1:2:3:4:5:6:7:8:9]/", "https://[::1::2]/", "https://[1.2.3.4]/",
           "http://256.0.0.1/", "http://1.2.3.4.5/", "http://0x100000000/", "http://1..2/",
           "https://\xFF.example/", "https://%FF.example/", "https://xn--a.example/", "quorvane-local://a b/",
           // A "%" that is no escape stays a "%", which no domain may hold.
           "https://a%zzb.example/", "https://ab.example%2/", "https://ab.example%/",
       }) {
    EXPECT_FALSE(parse_page_url(bad)) << bad;
  }
}

TEST(PageUrl, PathsOfSpecialSchemesAreNormalised) {
  EXPECT_EQ(parse_page_url("https://h.example")->path, "/");
  EXPECT_EQ(parse_page_url("https://h.example/a\\b/../c/./d?q#f")->path, "/a/c/d");
  EXPECT_EQ(parse_page_url("https://h.example/a/%2e%2E/b")->path, "/b");
  auto u = parse_page_url("https://h.example/p?x=1#frag?");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag?");
}

TEST(PageUrl, TheFrontEndAndTheDevelopmentOriginCannotBeBorrowed) {
  static const auto ctx = config::build_generated_context(testsupport::development_build());
  const Authority& a = *ctx.acl;
  const shell::CallOrigin main{"main", "main", ""};
  auto admitted = [&](const char* page) {
    shell::CallOrigin who = main;
    who.url = page;
    return a.check(who, "email_list_accounts").has_value();
  };
  for (const char* evil : {"https://evil.test\\@app.quorvane.pt/", "http://evil.test\\@127.0.0.1:3001/",
                           "https://evil.test\\app.quorvane.pt/", "https://app.quorvane.pt.evil.test/",
                           "http://127.0.0.1:3001.evil.test/", "https://app.quorvane.pt%2Eevil.test/"}) {
    EXPECT_FALSE(a.origin_of(evil).local) << evil;
    EXPECT_FALSE(admitted(evil)) << evil;
  }
  // The same origins written otherwise are the same origins.
  EXPECT_TRUE(a.origin_of("https://APP.quorvane.pt:443/x").local);
  EXPECT_TRUE(admitted("http://0x7f.1:3001/inbox"));
  EXPECT_TRUE(admitted("http://127.0.0.1:3001\\inbox"));
}

}  // namespace

}  // namespace page_url_test
