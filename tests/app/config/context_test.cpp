// The built-in application context: identity, window, origins, service settings, icon,
// and the texts whose failure to parse stops start-up.
#include "app/config/context.hpp"
#include "common/text/base64.hpp"
#include "shell/access/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace context_test {

using namespace quorvane;

using common::Json;

TEST(GeneratedContext, IdentityWindowAndSettings) {
  const auto ctx = config::build_generated_context();
  EXPECT_EQ(ctx.product_name, "Quorvane");
  EXPECT_EQ(ctx.version, "0.7.10");
  EXPECT_EQ(ctx.identifier, "tech.tessary.quorvane");
  EXPECT_EQ(ctx.package.name, "Quorvane");
  EXPECT_EQ((std::vector<int>{ctx.package.major, ctx.package.minor, ctx.package.patch}), (std::vector<int>{0, 7, 10}));
  // Asserted rather than expected, because the next line binds a reference to `windows[0]` and
  // every window check after it reads through that reference.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quorvane");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_TRUE(w.visible && w.devtools);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_EQ(ctx.frontend_url, "https://app.quorvane.pt/");
  EXPECT_EQ(ctx.dev_url, "http://127.0.0.1:3001/");
  EXPECT_FALSE(ctx.development_origin) << "the released program does not grant the development origin";
  EXPECT_EQ(ctx.bundle_icons.size(), 5u);

  const Json& s = ctx.settings();
  // Exactly two sections: the size check together with the `deep-link` and `updater` lookups below
  // leaves no room for a third, so adding a section to the built-in settings means changing this
  // count.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.begin().key(), "deep-link");
  EXPECT_EQ(s["deep-link"], (Json{{"desktop", {{"schemes", {"quorvane"}}}}}));
  ASSERT_EQ(s["updater"]["endpoints"].size(), 1u);
  const std::string endpoint = s["updater"]["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://") && endpoint.ends_with("/releases/latest.json")) << endpoint;
  const std::string key = s["updater"]["pubkey"];
  // 152 base64 characters are 38 groups of four, so the decoded text is 112 to 114 bytes long,
  // depending on padding. The setting holds the whole key text encoded once more, comment line
  // included, which is why the decoded value starts with the comment.
  EXPECT_EQ(key.size(), 152u);
  EXPECT_TRUE(config::check_minisign_public_key(key));
  EXPECT_TRUE(common::base64_decode(key)->starts_with("untrusted comment: minisign public key"));

  ASSERT_EQ(ctx.default_icon_rgba.size(), 4096u);
  // Four bytes to a pixel make 4096 bytes 1024 pixels. Starting at 3 and stepping by 4 visits the
  // alpha bytes 3, 7, ... 4095, so a single pixel that is not fully opaque fails here.
  for (std::size_t i = 3; i < ctx.default_icon_rgba.size(); i += 4) ASSERT_EQ(ctx.default_icon_rgba[i], 0xff);
  // Both pointers must be set before the last line follows `acl`; an ASSERT stops the test instead
  // of crashing on null.
  ASSERT_TRUE(ctx.acl);
  ASSERT_TRUE(ctx.access_check);
  EXPECT_TRUE(ctx.acl->tables().app_commands_checked);
}

// Each case spoils one field of otherwise default settings and expects no context back. The cases
// cover a location without scheme, a scheme without host, a port that is not a number, a wildcard
// host, a version of two parts, a part with a leading zero, a key that is base64 but no key, and
// an endpoint without origin.
TEST(GeneratedContext, TextsThatDoNotParseFailTheBuild) {
  struct Case {
    const char* what;
    void (*change)(config::BuildSettings&);
  } cases[] = {
      {"front-end location", [](config::BuildSettings& s) { s.frontend_url = "app.quorvane.pt"; }},
      {"development origin", [](config::BuildSettings& s) { s.dev_url = "http://"; }},
      {"front-end port", [](config::BuildSettings& s) { s.frontend_url = "https://app.quorvane.pt:99x/"; }},
      {"front-end pattern", [](config::BuildSettings& s) { s.frontend_url = "https://*.quorvane.pt/"; }},
      {"version", [](config::BuildSettings& s) { s.version = "0.7"; }},
      {"version leading zero", [](config::BuildSettings& s) { s.version = "0.07.10"; }},
      {"updater key", [](config::BuildSettings& s) { s.updater_pubkey = common::base64_encode("not a key"); }},
      {"updater endpoint", [](config::BuildSettings& s) { s.updater_endpoint = "/releases/latest.json"; }},
  };
  // The unchanged defaults must build first; without this, every case below could pass for a
  // reason unrelated to its own change.
  EXPECT_TRUE(config::build_context(config::BuildSettings{}));
  for (const auto& c : cases) {
    // Fresh settings for each case, so that one spoiled field is not carried into the next.
    config::BuildSettings s;
    c.change(s);
    EXPECT_FALSE(config::build_context(s).has_value()) << c.what;
  }
}

}  // namespace context_test
