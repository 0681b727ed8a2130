/*
 * Reads the release manifest and compares versions for the updater, and interprets the redirect
 * and length headers of a server's answer. parse_release_manifest picks the package entry for one
 * target and returns a Release only when the version, the https address and the signature text
 * have passed its checks. It calls parse_version to validate the version, and compare_versions
 * orders two parsed versions. The signature is only required to be present here; its content is
 * not verified. The functions share no state and report bad input through their return values.
 */
#include "shell/updater/manifest.hpp"

#include "common/http/http_client.hpp"
#include "common/strict_json.hpp"

#include <curl/curl.h>
#include <strings.h>
#include <sys/utsname.h>

#include <charconv>

namespace quorvane::shell::updater {
using common::Json;

namespace {
// Empty text is not a number, so the result is false for it.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Refuses leading zeros, so "0" is accepted and "01" is not. A value too large for 64 bits makes
// from_chars report an error and is refused as well.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}
}  // namespace

// Works by cutting pieces off the text: "v1.2.3-rc.1+b5" loses the "v", then "+b5", then splits at
// the first dash into core "1.2.3" and pre-release "rc.1". The build part must go first, or the
// dash in "1.2.3+a-b" would be taken for the start of a pre-release.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    text = text.substr(0, plus);
    for (std::string_view rest = build;;) {
      auto dot = rest.find('.');
      // Without a further dot, substr(0, npos) takes the whole rest. An empty identifier fails, so
      // "1.2.3+" and "1.2.3+a." are both refused.
      if (!identifier_ok(rest.substr(0, dot))) return std::nullopt;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  std::string_view core = text;
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    // Numeric identifiers may not have leading zeros, and compare_versions relies on this: "rc.1"
    // passes and "rc.01" does not, while "01a" is fine because it isn't all digits.
    if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id.front() == '0')) return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // Catches a trailing dot as in "rc.", which would otherwise just end the loop and be accepted.
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release comes before the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    if (an && bn) {
      // Numeric identifiers are compared as text, so their size has no limit. Without leading
      // zeros the longer one is the larger, so "9" comes before "10"; at equal length, text order
      // is number order.
      if (a.pre[i].size() != b.pre[i].size()) return cmp(a.pre[i].size(), b.pre[i].size());
      if (int c = a.pre[i].compare(b.pre[i])) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;  // numeric identifiers come first
    } else if (int c = a.pre[i].compare(b.pre[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // When the shared identifiers are equal, the shorter list comes first: "rc" is lower than
  // "rc.1".
  return cmp(a.pre.size(), b.pre.size());
}

std::expected<Release, std::string> parse_release_manifest(std::string_view text, std::string_view target) {
  auto invalid = [](const std::string& why) { return std::unexpected("invalid release manifest: " + why); };
  common::JsonLimits limits;
  // Caps the manifest at 1 MiB and its nesting at 32 levels, so an oversized answer is refused by
  // the parser.
  limits.max_bytes = std::size_t{1} << 20;
  limits.max_depth = 32;
  auto parsed = common::parse_json(text, limits);
  if (!parsed) return invalid(parsed.error().message);
  const Json& m = *parsed;
  if (!m.is_object()) return invalid("not a JSON object");
  Release r;
  auto version = m.find("version");
  if (version == m.end() || !version->is_string()) return invalid("no version");
  if (!parse_version(version->get<std::string>())) return invalid("version " + version->dump() + " is not a semantic version");
  r.version = version->get<std::string>();
  if (r.version.starts_with('v')) r.version.erase(0, 1);
  // Both texts are optional: a missing key or a null leaves the field empty, while any other type
  // that isn't a string rejects the manifest.
  for (auto [key, out] : {std::pair{"notes", &r.notes}, std::pair{"pub_date", &r.pub_date}}) {
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) continue;
    if (!it->is_string()) return invalid(std::string(key) + " is not a text");
    *out = it->get<std::string>();
  }
  // The top level serves as the entry unless "platforms" exists. Once it does, a "url" at the top
  // is no longer considered, even if the target has no entry.
  const Json* entry = &m;
  if (auto platforms = m.find("platforms"); platforms != m.end()) {
    if (!platforms->is_object()) return invalid("platforms is not an object");
    auto it = platforms->find(std::string(target));
    if (it == platforms->end()) return std::unexpected("no package for " + std::string(target) + " in the release manifest");
    if (!it->is_object()) return invalid("the entry for " + std::string(target) + " is not an object");
    entry = &*it;
  }
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string()) {
    // No address at the top level means there is simply no package for this target; inside a
    // platform entry it means the manifest is malformed.
    if (entry == &m) return std::unexpected("no package for " + std::string(target) + " in the release manifest");
    return invalid("no package URL");
  }
  auto origin = common::url_origin(url->get<std::string>());
  if (!origin || !origin->starts_with("https://")) return invalid("the package URL is not an https URL");
  r.url = url->get<std::string>();
  auto sig = entry->find("signature");
  if (sig == entry->end() || !sig->is_string() || sig->get_ref<const std::string&>().empty())
    return invalid("the package has no signature");
  r.signature = sig->get<std::string>();
  // This move must stay last, because m, entry, url and sig all refer into *parsed.
  r.raw = std::make_shared<common::Json>(std::move(*parsed));
  return r;
}

// The result has the form of the keys under "platforms", such as "linux-x86_64".
std::string current_target() {
  utsname u{};
  if (::uname(&u) != 0) return "linux-unknown";
  return std::string("linux-") + u.machine;
}

std::optional<std::string> redirect_target(const std::string& base, const std::string& location) {
  // The length 3 is given explicitly because the literal begins with a NUL, and without it the set
  // of forbidden characters would be empty.
  if (location.size() > 8192 || location.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return std::nullopt;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  // Setting a URL on a handle that already holds one resolves the new one against it, so a base
  // path /a/b with the location "c" gives /a/c. The base must therefore be set first.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text)
    out = std::string(text);
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

std::optional<std::uint64_t> declared_length(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [k, v] : headers) {
    // The size test makes this a match of the whole name in any letter case; strncasecmp alone
    // would also accept longer names with the same start.
    if (k.size() != 14 || strncasecmp(k.c_str(), "content-length", 14) != 0) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number must fill the whole value, so "12 " and "12, 12" give nullopt. The first
    // Content-Length header decides, and later ones are not looked at.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace quorvane::shell::updater
