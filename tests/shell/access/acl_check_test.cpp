// The access check against the built-in tables: pattern shapes, local content versus
// remote pages, and which calls are admitted from where.
#include "app/config/acl_build.hpp"
#include "app/config/context.hpp"
#include "support/development_build.hpp"
#include "shell/access/acl.hpp"

#include <gtest/gtest.h>

namespace acl_check_test {

using namespace quorvane;

namespace {
using namespace shell::acl;

const Authority& authority() {
  static const auto ctx = config::build_generated_context(testsupport::development_build());
  return *ctx.acl;
}
}  // namespace

TEST(AclPatterns, UrlShapesAcceptedAndRefused) {
  for (const char* ok : {"https://app.quorvane.pt", "https://app.quorvane.pt/*", "http://127.0.0.1:3001",
                         "http://127.0.0.1:3001/*", "https://Host.Example/docs/*", "https://h.example/exact"}) {
    EXPECT_TRUE(UrlPattern::compile(ok).has_value()) << ok;
  }
  for (const char* bad : {"", "app.quorvane.pt", "://x", "https://", "https://*.quorvane.pt", "http*://x",
                          "https://x:*", "https://x:port", "https://x/*/y", "https://x/:id", "https://x/(a|b)",
                          "https://x/?q=*", "https://x/#frag", "https://user@x/", "https://x/{a}"}) {
    EXPECT_FALSE(UrlPattern::compile(bad).has_value()) << bad;
  }
  // Labels know only "*" and "?" as wildcards; an empty label, brackets or a backslash are refused
  // at compile time instead of being matched literally.
  for (const char* ok : {"main", "*", "editor-?"}) EXPECT_TRUE(LabelPattern::compile(ok).has_value()) << ok;
  for (const char* bad : {"", "[main]", "ma\\in"}) EXPECT_FALSE(LabelPattern::compile(bad).has_value()) << bad;
  // With "editor-1" the star takes "itor" and "?" takes the "1". "editor-12" fails because "?"
  // stands for exactly one character and two follow the only hyphen.
  auto star = LabelPattern::compile("ed*-?");
  EXPECT_TRUE(star->matches("editor-1"));
  EXPECT_FALSE(star->matches("editor-12"));
  EXPECT_FALSE(LabelPattern::compile("main")->matches("Main"));
}

TEST(AclPatterns, UrlMatching) {
  struct Case {
    const char* pattern;
    const char* page;
    bool match;
  } cases[] = {
      {"https://app.quorvane.pt", "https://app.quorvane.pt/", true},
      {"https://app.quorvane.pt", "https://APP.quorvane.pt:443/cases/12?tab=x#top", true},
      {"https://app.quorvane.pt/*", "https://app.quorvane.pt/a/b", true},
      {"https://app.quorvane.pt", "http://app.quorvane.pt/", false},
      {"https://app.quorvane.pt", "https://app.quorvane.pt:8443/", false},
      {"https://app.quorvane.pt", "https://app.quorvane.pt.evil.example/", false},
      {"https://app.quorvane.pt", "https://evil.example/?https://app.quorvane.pt", false},
      {"https://app.quorvane.pt", "https://app.quorvane.pt@evil.example/", false},
      {"http://127.0.0.1:3001", "http://127.0.0.1:3001/x", true},
      {"http://127.0.0.1:3001", "http://127.0.0.1:3002/x", false},
      {"https://h.example/docs/*", "https://h.example/docs/a", true},
      {"https://h.example/docs/*", "https://h.example/doc", false},
      {"https://h.example/docs/*", "https://h.example/docs/../admin", false},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::compile(c.pattern);
    auto page = parse_page_url(c.page);
    // Both optionals must hold a value before they are dereferenced below; this also keeps a
    // refused pattern or page from passing as a plain mismatch.
    ASSERT_TRUE(p && page) << c.pattern << " " << c.page;
    EXPECT_EQ(p->matches(*page), c.match) << c.pattern << " " << c.page;
  }
}

// The hosted front end counts as local content, while the development origin is a remote page that
// gets in only through its own grants. The local scheme is not enough without the host localhost,
// and an empty or unparsable address is simply not local.
TEST(AclCheck, LocalContentAndRemotePages) {
  const auto& a = authority();
  EXPECT_TRUE(a.origin_of(kLocalContentUrl).local);
  EXPECT_TRUE(a.origin_of("quorvane-local://localhost/index.html").local);
  EXPECT_TRUE(a.origin_of("https://app.quorvane.pt/cases?id=1").local);  // the front-end location
  EXPECT_FALSE(a.origin_of("http://127.0.0.1:3001/").local);
  EXPECT_FALSE(a.origin_of("https://evil.example/").local);
  EXPECT_FALSE(a.origin_of("quorvane-local://evil.example/").local);
  EXPECT_FALSE(a.origin_of("").local);
  EXPECT_FALSE(a.origin_of("not a url").local);
}

// Key, window and page must all fit a grant. Keys are compared exactly, so a capital letter, a
// leading space or an extra "core:" is refused.
TEST(AclCheck, AdmittedAndRefusedCalls) {
  const auto& a = authority();
  const std::string local(kLocalContentUrl);
  const std::string hosted = "https://app.quorvane.pt/processos/7?aba=docs#x";
  const std::string dev = "http://127.0.0.1:3001/inbox";
  const std::string foreign = "https://evil.example/";
  struct Case {
    std::string key, window, url;
    bool admitted;
  } cases[] = {
      {"email_sync", "main", local, true},
      {"email_sync", "main", hosted, true},
      {"email_sync", "main", dev, true},
      {"email_sync", "main", foreign, false},
      {"email_sync", "other", local, false},
      {"email_sync", "other", dev, false},
      {"set_file_readonly", "main", hosted, true},
      {"email_connect_graph", "main", hosted, false},
      {"email_connect_imap", "main", local, false},
      {"plugin:window|title", "main", hosted, true},
      {"plugin:window|title", "main", foreign, false},
      {"plugin:window|set_title", "main", hosted, false},
      {"plugin:dialog|save", "main", dev, true},
      {"plugin:dialog|open", "main", hosted, false},
      {"plugin:os|hostname", "main", local, false},
      {"plugin:os|platform", "main", local, true},
      {"plugin:fs|stat", "main", hosted, false},
      {"plugin:deep-link|register", "main", hosted, false},
      {"plugin:deep-link|get_current", "main", dev, true},
      {"plugin:updater|check", "main", dev, true},
      {"plugin:fs|scope-app-index", "main", local, true},
      {"plugin:log|log", "main", local, false},
      {"Email_sync", "main", local, false},
      {" email_sync", "main", local, false},
      {"plugin:core:window|title", "main", local, false},
  };
  for (const auto& c : cases) {
    auto r = a.check(shell::CallOrigin{c.window, "main", c.url}, c.key);
    EXPECT_EQ(r.has_value(), c.admitted) << c.key << " " << c.window << " " << c.url;
    // error() may be read only when the result holds no value, and a failed EXPECT above does not
    // stop the loop, hence the test of r as well.
    if (!c.admitted && !r) {
      EXPECT_EQ(r.error(), "Command " + c.key + " not allowed by ACL");
    }
  }
}

TEST(AclCheck, GrantsTravelInStoredOrder) {
  const auto& a = authority();
  auto check = a.check({"main", "main", std::string(kLocalContentUrl)}, "plugin:updater|check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->size(), 2u);  // the first of its group and its sixth grant
  auto mkdir = a.check({"main", "main", "http://127.0.0.1:3001/"}, "plugin:fs|mkdir");
  ASSERT_TRUE(mkdir);
  // The size is asserted, not just expected, because the lines below index up to element 2.
  ASSERT_EQ(mkdir->size(), 4u);  // bare and "/*" of the development origin, without and with scope 3
  EXPECT_TRUE((*mkdir)[0]["scopeId"].is_null());
  EXPECT_EQ((*mkdir)[2]["scopeId"], 3);
  // Two of the four grants name scope 3, yet its 4 entries are merged once: 4 + 14 = 18, where
  // counting it per grant would give 22.
  auto scope = a.assemble_scope("fs", *mkdir);
  EXPECT_EQ(scope.allow.size(), 4u + 14u);  // scope 3 once, then the global fs scope
}

TEST(AclBuild, PatternThatDoesNotCompileFailsTheBuild) {
  auto source = config::acl_source("www.dgsi.pt");
  EXPECT_TRUE(config::build_acl_tables(source, {"https://app.quorvane.pt", "http://127.0.0.1:3001"}));
  auto bad_origin = config::build_acl_tables(source, {"https://*.quorvane.pt", "http://127.0.0.1:3001"});
  ASSERT_FALSE(bad_origin);
  EXPECT_NE(bad_origin.error().find("unsupported URL pattern `https://*.quorvane.pt`"), std::string::npos);
  // The origins passed next are the ones that just built, so the failure can come only from this
  // window label.
  source.capabilities[0].windows = {"[main"};
  EXPECT_FALSE(config::build_acl_tables(source, {"https://app.quorvane.pt", "http://127.0.0.1:3001"}));
  // A fresh source is needed: the first now carries the bad label and would fail for that reason,
  // hiding whether the misspelled grant is caught.
  auto typo = config::acl_source("www.dgsi.pt");
  typo.capabilities[0].grants.push_back({"fs:allow-evrything", {}, {}});
  EXPECT_FALSE(config::build_acl_tables(typo, {"https://app.quorvane.pt", "http://127.0.0.1:3001"}));
}

// A path's text is checked before anything of it is looked up: each step of its walk, read as
// text, stays on the way down to a scope's fixed folder or inside it, and the walk ends inside.
// A step out and back ("/mnt/share/../…") would wait on whatever is mounted there.
TEST(AclCheck, APathTextWhoseWalkLeavesTheScopeForOneStepIsRefused) {
  // The fixed folders are /srv/a and /srv/b, the parts before the first wildcard.
  // "/srv/a/../b/x.pdf" walks /srv, /srv/a, /srv, /srv/b and ends inside, so it passes;
  // "/mnt/share/../../srv/a/x" fails at its first step, /mnt, although it ends at /srv/a/x.
  GrantedScope scope;
  scope.allow.push_back({{"path", "/srv/a/*"}});
  scope.allow.push_back({{"path", "/srv/b/**/*.pdf"}});
  const shell::PathResolver resolver{"tech.tessary.quorvane"};
  struct Case {
    const char* text;
    bool within;
  } cases[] = {
      {"/srv/a/x", true},
      {"/srv/a", true},
      {"/srv//a/./x", true},
      {"/srv/a/../b/x.pdf", true},            // back up along the way, into the other
      {"/srv/a/../../srv/a/x", true},         // up to the root itself is on the way
      {"/srv/a/sub/../x", true},
      {"/srv", false},                        // on the way, but not inside
      {"/srv/c/x", false},
      {"/mnt/share/../../srv/a/x", false},    // one step out, on another file system
      {"/srv/c/../a/x", false},
      {"/srv/a/../../etc/passwd", false},
      {"/srv/a/../c", false},
  };
  for (const auto& c : cases) {
    auto within = may_lie_within(scope, resolver, c.text);
    // A refused path is a result holding false, not an error, so the result itself must be present
    // in each case before its value is compared.
    ASSERT_TRUE(within) << c.text;
    EXPECT_EQ(*within, c.within) << c.text;
  }
}

}  // namespace acl_check_test
