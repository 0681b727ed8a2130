/*
 * Turns BuildSettings into the application context the shell starts from. build_context fills it
 * step by step, checks the built-in URLs, updater key and version as it goes, and returns the
 * first error text it meets. The access-control tables come after those checks, since they are
 * built from the same URLs, and end up in one shared, constant Authority. build_generated_context
 * applies the test seams and turns an error into an exception.
 */
#include "app/config/context.hpp"

#include "app/config/acl_build.hpp"
#include "app/config/acl_source.hpp"
#include "common/text/base64.hpp"
#include "common/seams.hpp"
#include "shell/access/acl.hpp"

#include <charconv>
#include <memory>
#include <stdexcept>

namespace quorvane::config {
using common::Json;

namespace {
// A URL that parses but has no host is refused as well; `what` only names the setting in the error
// text.
std::expected<shell::acl::PageUrl, std::string> absolute_url(const std::string& url, const char* what) {
  auto p = shell::acl::parse_page_url(url);
  if (!p || p->host.empty()) return std::unexpected(std::string("invalid built-in URL for ") + what + ": " + url);
  return *p;
}

// "scheme://host[:port]" of an absolute URL, with no trailing "/".
std::string origin_text(const std::string& url) {
  auto sep = url.find("://");
  auto slash = url.find('/', sep + 3);
  return url.substr(0, slash);
}

struct SemVer {
  int major = 0, minor = 0, patch = 0;
};
// Reads exactly three dot-separated numbers: "0.7.10" gives 0, 7 and 10, while "0.7" and "0.07.1"
// are refused.
std::expected<SemVer, std::string> parse_semver(const std::string& text) {
  auto refuse = [&] { return std::unexpected("invalid built-in version: " + text); };
  SemVer v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    // This also keeps out a minus sign, which from_chars would accept for an int.
    if (p == end || *p < '0' || *p > '9') return refuse();
    if (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9') return refuse();  // no leading zeros
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // A digit is certain here, so what fails is a number too large for int.
    if (ec != std::errc()) return refuse();
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return refuse();
      ++p;
    }
  }
  // The program's version has neither a pre-release nor a build part.
  if (p != end) return refuse();
  return v;
}

// A 32 x 32 opaque icon: a light ring on the brand's dark blue.
std::vector<std::uint8_t> default_icon() {
  std::vector<std::uint8_t> px(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Doubled coordinates keep the centre, which lies between pixels 15 and 16, in whole
      // numbers: dx runs from -31 to 31 in steps of 2.
      const int dx = 2 * x - 31, dy = 2 * y - 31;
      const int r2 = dx * dx + dy * dy;
      // The radii are in half pixels, so the ring spans 8.5 to 11.5 pixels from the centre. Pixel
      // (16, 6) has dx 1, dy -19 and r2 362, between 289 and 529, and is on it.
      const bool ring = r2 >= 17 * 17 && r2 <= 23 * 23;
      std::uint8_t* o = &px[static_cast<std::size_t>(y * 32 + x) * 4];
      o[0] = ring ? 0xe8 : 0x1f;
      o[1] = ring ? 0xee : 0x3a;
      o[2] = ring ? 0xf5 : 0x5f;
      o[3] = 0xff;
    }
  }
  return px;
}

// An error path: kept out of line, where GCC 12 no longer mistakes the string's copy for
// an overflow of its small buffer (-Warray-bounds).
[[gnu::cold, gnu::noinline]] std::unexpected<std::string> refused_public_key(const char* why) {
  return std::unexpected(std::string("invalid updater public key: ") + why);
}
}  // namespace

std::expected<void, std::string> check_minisign_public_key(const std::string& base64_text) {
  auto refuse = [](const char* why) { return refused_public_key(why); };
  auto file = common::base64_decode(base64_text);
  if (!file) return refuse("not base64");
  const auto nl = file->find('\n');
  // The key is read from after the first line break, so a text without one is refused.
  if (nl == std::string::npos || !file->starts_with("untrusted comment: ")) return refuse("no comment line");
  std::string line = file->substr(nl + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto key = common::base64_decode(line);
  // The length is that of the decoded bytes: 2 + 8 + 32 = 42.
  if (!key || key->size() != 42 || !key->starts_with("Ed")) return refuse("no Ed25519 key line");
  return {};
}

std::expected<shell::AppContext, std::string> build_context(const BuildSettings& s) {
  shell::AppContext ctx;
  // 1. Identity.
  ctx.product_name = "Quorvane";
  ctx.version = s.version;
  ctx.identifier = "tech.tessary.quorvane";
  // 2. Window `main`; the defaults of WindowConfig are its settings.
  shell::WindowConfig main;
  main.label = "main";
  main.title = "Quorvane";
  main.width = 1440;
  main.height = 900;
  main.url = "index.html";
  main.devtools = true;
  main.drag_drop_enabled = false;
  // The list takes a copy, so window settings must be made before this line.
  ctx.windows.push_back(main);
  // 3. The two origins.
  auto dev = absolute_url(s.dev_url, "the development origin");
  if (!dev) return std::unexpected(dev.error());
  auto front = absolute_url(s.frontend_url, "the front-end location");
  if (!front) return std::unexpected(front.error());
  ctx.dev_url = s.dev_url;
  // The development URL is checked and stored even when this is off; the flag decides whether its
  // origin or an empty text goes into the tables.
  ctx.development_origin = s.development_origin;
  ctx.frontend_url = s.frontend_url;
  // 4. No security settings; the packaging icons.
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  // 5. Service settings: deep-link, then updater.
  if (auto k = check_minisign_public_key(s.updater_pubkey); !k) return std::unexpected(k.error());
  // Only the check matters here; the settings below carry the endpoint as text.
  if (auto u = absolute_url(s.updater_endpoint, "the release-manifest endpoint"); !u) return std::unexpected(u.error());
  Json settings = Json::object();
  settings["deep-link"] = Json{{"desktop", Json{{"schemes", Json::array({"quorvane"})}}}};
  settings["updater"] = Json{{"endpoints", Json::array({s.updater_endpoint})}, {"pubkey", s.updater_pubkey}};
  ctx.service_settings = std::make_shared<const Json>(std::move(settings));
  // 6. Package information.
  auto v = parse_semver(s.version);
  if (!v) return std::unexpected(v.error());
  ctx.package = {"Quorvane", v->major, v->minor, v->patch};
  // 7-9. The access-control tables and their authority.
  auto tables = build_acl_tables(acl_source(s.case_law_host), {origin_text(s.frontend_url), s.development_origin ? origin_text(s.dev_url) : std::string()});
  if (!tables) return std::unexpected(tables.error());
  // Must be set before the tables move into the constant Authority.
  tables->local.frontend = *front;
  auto authority = std::make_shared<const shell::acl::Authority>(std::move(*tables));
  ctx.acl = authority;
  // The closure holds its own reference, so the Authority lives as long as any copy of the check.
  ctx.access_check = [authority](const shell::CallOrigin& who, std::string_view key) {
    return authority->check(who, key);
  };
  // 10. The default window icon.
  ctx.default_icon_rgba = default_icon();
  return ctx;
}

shell::AppContext build_generated_context() {
  BuildSettings s;
  if (auto front = common::test_seam("FRONTEND_URL")) s.frontend_url = *front;
  // Only "1" has an effect: the seam can switch the development origin on, but not off.
  if (common::test_seam("DEVELOPMENT_ORIGIN") == "1") s.development_origin = true;
  return build_generated_context(s);
}

shell::AppContext build_generated_context(const BuildSettings& s) {
  auto ctx = build_context(s);
  if (!ctx) throw std::runtime_error(ctx.error());
  return std::move(*ctx);
}

}  // namespace quorvane::config
