/*
 * Decides whether a page may call a command, and which URLs and paths that command may then touch.
 * On one side, permission references are expanded into flat lists of commands and scope entries.
 * On the other, Authority::check derives the caller's origin from its URL, filters the command's
 * grants and returns them as JSON, whose scope ids assemble_scope turns into allow and deny
 * entries. The URL and path checks weigh a value against those entries, deny before allow. A
 * separate check judges a path by its text alone, without walking it.
 */
#include "shell/access/acl.hpp"

#include "common/text/text.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <system_error>

namespace quorvane::shell::acl {
using common::Json;
namespace fs = std::filesystem;

// ---- manifests ----

namespace {
void append(std::vector<Expansion::Item>& to, const std::string& manifest, const std::vector<std::string>& from) {
  for (const auto& c : from) to.push_back({manifest, c, Json()});
}
// Scope items carry an entry and an empty command, the reverse of the overload above. A permission
// without the list adds nothing.
void append(std::vector<Expansion::Item>& to, const std::string& manifest,
            const std::optional<std::vector<Json>>& from) {
  if (from)
    for (const auto& e : *from) to.push_back({manifest, {}, e});
}

// Walks the reference depth first and appends to out as it goes. After an error out may hold part
// of the result, which expand throws away.
std::expected<void, std::string> expand_into(const AclManifests& manifests, std::string_view reference,
                                             std::string_view within, int depth, Expansion& out) {
  // Sets nest two levels in practice; a deep chain can only be a cycle.
  if (depth > 16) return std::unexpected("permission sets nest too deeply at `" + std::string(reference) + "`");
  std::string manifest_name(within);
  std::string id(reference);
  // The last colon splits, since manifest names may hold colons themselves:
  // "core:window:allow-close" is "allow-close" in "core:window". Without a colon the reference is
  // looked up in the manifest given by within.
  if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
    manifest_name = std::string(reference.substr(0, colon));
    id = std::string(reference.substr(colon + 1));
  }
  auto m = manifests.find(manifest_name);
  if (m == manifests.end()) return std::unexpected("no permission manifest `" + manifest_name + "`");
  const PermissionManifest& manifest = m->second;
  const PermissionSet* set = nullptr;
  // The order of the lookups settles equal names: "default" always means the default set, and a
  // permission hides a set with the same id.
  if (id == "default") {
    if (!manifest.default_set) return std::unexpected("manifest `" + manifest_name + "` has no default set");
    set = &*manifest.default_set;
  } else if (auto p = manifest.permissions.find(id); p != manifest.permissions.end()) {
    append(out.allowed, manifest_name, p->second.allowed_commands);
    append(out.denied, manifest_name, p->second.denied_commands);
    append(out.scope_allow, manifest_name, p->second.scope_allow);
    append(out.scope_deny, manifest_name, p->second.scope_deny);
    return {};
  } else if (auto s = manifest.permission_sets.find(id); s != manifest.permission_sets.end()) {
    set = &s->second;
  } else {
    return std::unexpected("no permission or set `" + id + "` in manifest `" + manifest_name + "`");
  }
  for (const auto& member : set->members) {
    // Members are resolved against the manifest that holds the set, not the one where the
    // expansion began. A permission reached through two sets is appended twice.
    if (auto r = expand_into(manifests, member, manifest_name, depth + 1, out); !r) return r;
  }
  return {};
}
}  // namespace

std::vector<std::string> Expansion::allowed_names() const {
  std::vector<std::string> out;
  for (const auto& i : allowed) out.push_back(i.command);
  return out;
}

std::expected<Expansion, std::string> expand(const AclManifests& manifests, std::string_view reference,
                                             std::string_view within) {
  Expansion out;
  if (auto r = expand_into(manifests, reference, within, 0, out); !r) return std::unexpected(r.error());
  return out;
}

// The key under which grants and denials are looked up: command "close" of "core:window" becomes
// "plugin:window|close", while a command of the application's manifest stays bare.
// Authority::check tells the two kinds apart by the "plugin:" prefix.
std::string command_key(std::string_view manifest, std::string_view command, std::string_view app_manifest) {
  if (manifest == app_manifest) return std::string(command);
  std::string_view service = manifest;
  if (service.starts_with("core:")) service.remove_prefix(5);
  return "plugin:" + std::string(service) + "|" + std::string(command);
}

// ---- label patterns ----

std::expected<LabelPattern, std::string> LabelPattern::compile(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty label pattern"));
  for (char c : text) {
    // Character classes and escapes are not part of this syntax: refuse rather than guess.
    if (c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
      return std::unexpected("unsupported label pattern `" + std::string(text) + "`");
  }
  LabelPattern p;
  p.text_ = std::string(text);
  return p;
}

namespace {
// Iterative wildcard match with backtracking to the last "*".
bool wildcard(std::string_view pat, std::string_view s, bool question_mark) {
  // star is the place of the last "*" met and mark the place in the text where its run now ends.
  // With "a*c" on "abcc", the star first covers nothing, then "b", then "bc", after which the last
  // "c" matches and both sides end.
  std::size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == s[i] || (question_mark && pat[p] == '?'))) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      // A mismatch after a star lengthens the star's run by one character and tries the rest of
      // the pattern again from there.
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}
}  // namespace

// Only labels treat "?" as a wildcard for one character. URL and path entries pass false, so there
// it is an ordinary character, as in the query of a URL.
bool LabelPattern::matches(std::string_view label) const { return wildcard(text_, label, true); }

// ---- URLs ----

namespace {

}  // namespace

// Accepts a scheme, a literal host, an optional numeric port and a path with at most one "*", at
// its end. Everything else is an error rather than a pattern that matches less or more than its
// text suggests.
std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  auto refuse = [&](const std::string& why) {
    return std::unexpected("unsupported URL pattern `" + std::string(text) + "`: " + why);
  };
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return refuse("no scheme");
  UrlPattern p;
  p.text_ = std::string(text);
  std::string_view scheme = text.substr(0, sep);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return refuse("the scheme must be literal");
  }
  p.scheme_ = common::ascii_lower(scheme);
  std::string_view rest = text.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.empty()) return refuse("no host");
  std::string_view host = authority, port;
  // The last colon starts the port. A host in brackets or with a user name before it gets past
  // neither the port check nor the host check.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refuse("the port must be a number");
  }
  if (host.empty()) return refuse("no host");
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return refuse("the host must be a literal name or address");
  }
  p.host_ = common::ascii_lower(host);
  p.port_ = std::string(port);
  // A port that is the scheme's default is stored as empty, so a pattern that spells it out equals
  // one that leaves it out.
  if (p.port_ == default_port(p.scheme_)) p.port_.clear();
  // A pathname that is absent, empty or "/" stands for every path.
  if (path.empty() || path == "/") {
    // The lone "*" with path_prefix_ unset is the mark for any path, which matches() tests first.
    // No written path can collide with it, as those begin with "/".
    p.path_ = "*";
    return p;
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '*') {
      if (i + 1 != path.size()) return refuse("a wildcard may only end the path");
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '-' || c == '_' || c == '~';
    if (!ok) return refuse("the path may hold only literal characters and a final wildcard");
  }
  if (path.ends_with('*')) {
    p.path_ = std::string(path.substr(0, path.size() - 1));
    p.path_prefix_ = true;
  } else {
    p.path_ = std::string(path);
  }
  return p;
}

bool UrlPattern::matches(const PageUrl& page) const {
  if (page.scheme != scheme_ || page.host != host_ || page.port != port_) return false;
  if (path_ == "*" && !path_prefix_) return true;
  if (path_prefix_) return page.path.starts_with(path_);
  return page.path == path_;
}

// ---- the access check ----

CallOrigin Authority::origin_of(std::string_view page_url) const {
  CallOrigin o;
  o.url = std::string(page_url);
  auto page = parse_page_url(page_url);
  // A URL that does not parse passes none of the tests for local content below. The URL is kept in
  // the result all the same.
  if (!page) return o;
  const LocalContent& lc = t_.local;
  // The port plays no part for the program's own scheme and host, but it must agree for the
  // frontend address below.
  if (page->scheme == lc.scheme && page->host == lc.host) o.local = true;
  if (lc.frontend && page->scheme == lc.frontend->scheme && page->host == lc.frontend->host &&
      page->port == lc.frontend->port)
    o.local = true;
  // Registered schemes may also show up as a subdomain of the local host: with the name "asset"
  // and the host "localhost", "asset.localhost" counts as local.
  if (page->scheme == lc.scheme)
    for (const auto& name : lc.registered_schemes)
      if (page->host == name + "." + lc.host) o.local = true;
  return o;
}

// Returns the grants that cover this caller, or nothing when the call is refused; the list is
// never empty. The pointers lead into the authority's own table and must not outlive it.
std::optional<std::vector<const CommandGrant*>> Authority::resolve_grants(std::string_view key,
                                                                          std::string_view window,
                                                                          std::string_view webview,
                                                                          const CallOrigin& origin) const {
  const std::string k(key);
  // A denial applies to every window and origin and is looked at before any grant.
  if (t_.denied.contains(k)) return std::nullopt;
  auto it = t_.granted.find(k);
  if (it == t_.granted.end()) return std::nullopt;
  std::optional<PageUrl> page;
  if (!origin.local) page = parse_page_url(origin.url);
  std::vector<const CommandGrant*> left;
  for (const CommandGrant& g : it->second) {
    // The two kinds do not stand in for each other: a local page needs a local grant, even if a
    // remote pattern would match its URL.
    if (g.context.kind == GrantContext::Kind::Local) {
      if (!origin.local) continue;
    } else {
      if (origin.local || !page || !g.context.remote || !g.context.remote->matches(*page)) continue;
    }
    // One matching webview or window label is enough. A grant that lists neither covers nobody.
    bool named = false;
    for (const auto& w : g.webviews) named = named || w.matches(webview);
    for (const auto& w : g.windows) named = named || w.matches(window);
    if (named) left.push_back(&g);
  }
  if (left.empty()) return std::nullopt;
  return left;
}

std::expected<Grants, std::string> Authority::check(const shell::CallOrigin& who, std::string_view key) const {
  // The origin is worked out again from the URL, so a local flag already set in who has no effect
  // here.
  const CallOrigin origin = origin_of(who.url);
  const bool service_key = key.starts_with("plugin:");
  // Without the application-command flag the program's own commands would be checked for
  // remote pages only.
  if (!service_key && !t_.app_commands_checked && origin.local) return Json::array();
  auto grants = resolve_grants(key, who.window, who.webview, origin);
  if (!grants) return std::unexpected("Command " + std::string(key) + " not allowed by ACL");
  Json out = Json::array();
  for (const CommandGrant* g : *grants) {
    Json j = Json::object();
    j["scopeId"] = g->scope_id ? Json(*g->scope_id) : Json(nullptr);
    // Reading the remote pattern without a test relies on resolve_grants, which drops a non-local
    // grant that has none.
    j["context"] = g->context.kind == GrantContext::Kind::Local ? Json("local") : Json(g->context.remote->text());
    out.push_back(std::move(j));
  }
  return out;
}

// Collects the entries for one call: those of each scope id in the grants, then the service's
// global ones. The global entries are added even when the grants name no scope or are not an
// array.
GrantedScope Authority::assemble_scope(std::string_view service, const Grants& grants) const {
  GrantedScope out;
  std::set<std::uint64_t> seen;
  if (grants.is_array()) {
    for (const auto& g : grants) {
      auto id = g.find("scopeId");
      // Grants without a scope of their own carry null here and add nothing.
      if (id == g.end() || !id->is_number_unsigned()) continue;
      const auto n = id->get<std::uint64_t>();
      // Two grants of one group (bare origin and "/*") carry the same scope: take it once.
      if (!seen.insert(n).second) continue;
      if (auto s = t_.command_scopes.find(n); s != t_.command_scopes.end()) {
        out.allow.insert(out.allow.end(), s->second.allow.begin(), s->second.allow.end());
        out.deny.insert(out.deny.end(), s->second.deny.begin(), s->second.deny.end());
      }
    }
  }
  if (auto g = t_.global_scopes.find(std::string(service)); g != t_.global_scopes.end()) {
    out.allow.insert(out.allow.end(), g->second.allow.begin(), g->second.allow.end());
    out.deny.insert(out.deny.end(), g->second.deny.begin(), g->second.deny.end());
  }
  return out;
}

// ---- applying scopes ----

bool url_glob_matches(std::string_view pattern, std::string_view text) { return wildcard(pattern, text, false); }

namespace {
// The text of an entry's member, when the entry has it.
std::optional<std::string> entry_member(const Json& entry, const char* member) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(member);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

// Any matching deny entry decides, whatever the allow list says. With no matching allow entry the
// URL is refused, so an empty scope allows nothing.
bool url_allowed(const GrantedScope& scope, std::string_view url) {
  for (const auto& e : scope.deny)
    if (auto p = entry_member(e, "url"); p && url_glob_matches(*p, url)) return false;
  for (const auto& e : scope.allow)
    if (auto p = entry_member(e, "url"); p && url_glob_matches(*p, url)) return true;
  return false;
}

namespace {
struct PathPattern {
  std::vector<std::string> literal;  // the variable's folder, component by component
  std::vector<std::string> rest;     // components that may hold "*" or be "**"
};

// The entry as a pattern; nothing for an entry that matches nothing (a variable without a
// folder, a malformed entry). Error: the system failed the walk of the variable's folder.
std::expected<std::optional<PathPattern>, PathFault> compile_path_pattern(std::string_view text,
                                                                          const PathResolver& resolver) {
  PathPattern pp;
  std::string_view tail = text;
  if (text.starts_with('$')) {
    const auto slash = text.find('/');
    auto folder = resolver.resolve_variable(text.substr(0, slash));
    if (!folder) return std::nullopt;
    // The folder is resolved as the caller's path is, so the two compare.
    auto canon = resolve_path(folder->string(), FinalLink::Follow);
    // A system failure is passed on instead of being read as "matches nothing", since that would
    // silently drop a deny entry. Other faults do mean that the entry matches nothing.
    if (!canon && canon.error().kind == PathFault::Kind::System) return std::unexpected(canon.error());
    if (!canon) return std::nullopt;
    // Iterating an absolute path yields "/" as its first component, the same form the "/" branch
    // below and check_path use.
    for (const auto& c : canon->path()) {
      if (!c.empty()) pp.literal.push_back(c.string());
    }
    if (!pp.literal.empty() && pp.literal.back().empty()) pp.literal.pop_back();
    tail = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
  } else if (text.starts_with('/')) {
    pp.literal.push_back("/");
    tail = text.substr(1);
  } else {
    return std::nullopt;
  }
  while (!tail.empty()) {
    const auto slash = tail.find('/');
    std::string_view comp = tail.substr(0, slash);
    // Empty components are skipped, so doubled and trailing slashes do not change the pattern.
    if (!comp.empty()) pp.rest.emplace_back(comp);
    if (slash == std::string_view::npos) break;
    tail.remove_prefix(slash + 1);
  }
  return pp;
}

// Matches the pattern from pi against the components from ci; both must run out together. "*" is
// held against one component and so cannot cross a slash.
bool match_rest(const std::vector<std::string>& pat, std::size_t pi, const std::vector<std::string>& comps,
                std::size_t ci) {
  if (pi == pat.size()) return ci == comps.size();
  if (pat[pi] == "**") {
    for (std::size_t k = ci; k <= comps.size(); ++k)
      if (match_rest(pat, pi + 1, comps, k)) return true;
    return false;
  }
  if (ci == comps.size()) return false;
  if (!wildcard(pat[pi], comps[ci], false)) return false;
  return match_rest(pat, pi + 1, comps, ci + 1);
}

bool path_matches(const PathPattern& pp, const std::vector<std::string>& comps) {
  // Without this check the loop below would read past the end of a path shorter than the folder.
  if (comps.size() < pp.literal.size()) return false;
  for (std::size_t i = 0; i < pp.literal.size(); ++i)
    if (comps[i] != pp.literal[i]) return false;
  return match_rest(pp.rest, 0, comps, pp.literal.size());
}

// Stops at the first match or the first system failure, so a fault in one entry is reported even
// if a later entry would match.
std::expected<bool, PathFault> any_matches(const std::vector<Json>& entries, const PathResolver& resolver,
                                           const std::vector<std::string>& comps) {
  for (const auto& e : entries) {
    auto text = entry_member(e, "path");
    if (!text) continue;
    auto pp = compile_path_pattern(*text, resolver);
    if (!pp) return std::unexpected(pp.error());
    if (*pp && path_matches(**pp, comps)) return true;
  }
  return false;
}
}  // namespace

// Expects a path that is already resolved: it is only normalized as text here, and links are not
// followed. The pattern folders are resolved, so an unresolved path may fail to compare with them.
std::expected<bool, PathFault> check_path(const GrantedScope& scope, const PathResolver& resolver,
                                          const fs::path& resolved) {
  std::vector<std::string> comps;
  for (const auto& c : resolved.lexically_normal()) {
    if (!c.empty()) comps.push_back(c.string());
  }
  auto denied = any_matches(scope.deny, resolver, comps);
  // A fault in the deny list is returned as a fault, since it is then unknown whether the path is
  // denied. The allow list is read only after a clean "not denied".
  if (!denied || *denied) return denied ? std::expected<bool, PathFault>(false) : std::unexpected(denied.error());
  return any_matches(scope.allow, resolver, comps);
}

namespace {
// A path's components read as text: "." and repeated "/" dropped, ".." taking the one before.
std::vector<std::string> text_components(std::string_view text) {
  // "/a/../b//c/." gives "b", "c". Unlike the components in check_path there is no leading "/",
  // and a ".." at the top is dropped.
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto slash = text.find('/');
    const std::string_view c = text.substr(0, slash);
    if (c == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.emplace_back(c);
    }
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return out;
}

// The fixed folder of an allow entry: its variable's folder and the components after it up
// to the first wildcard, as the resolver names the folder and as it resolves.
std::expected<void, PathFault> add_entry_roots(TextRoots& out, std::string_view text, const PathResolver& resolver) {
  // The roots are built apart and moved to out at the end, so a failure leaves out as it was.
  TextRoots roots;
  std::string_view tail;
  if (text.starts_with('$')) {
    const auto slash = text.find('/');
    auto folder = resolver.resolve_variable(text.substr(0, slash));
    if (!folder) return {};  // matches nothing
    tail = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
    if (auto added = add_text_roots(roots, *folder); !added) return added;
  } else if (text.starts_with('/')) {
    roots.emplace_back();
    tail = text.substr(1);
  } else {
    return {};
  }
  std::vector<std::string> fixed;
  for (const auto& c : text_components(tail)) {
    if (c.find('*') != std::string::npos) break;
    fixed.push_back(c);
  }
  for (auto& r : roots) {
    r.insert(r.end(), fixed.begin(), fixed.end());
    out.push_back(std::move(r));
  }
  return {};
}

// Compares whole components, so "data" is no prefix of "database". A list is a prefix of itself,
// and the empty one of every list.
bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& comps) {
  return comps.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), comps.begin());
}
}  // namespace

// Adds the folder as written and, if walk is set and it differs, as it resolves. If /home is a
// link to /data/home, a caller may use either spelling. On a system failure the written form has
// already been added.
std::expected<void, PathFault> add_text_roots(TextRoots& roots, const fs::path& folder, bool walk) {
  roots.push_back(text_components(folder.string()));
  if (!walk) return {};
  auto canon = resolve_path(folder.string(), FinalLink::Follow);
  if (!canon && canon.error().kind == PathFault::Kind::System) return std::unexpected(canon.error());
  // A folder that does not resolve for another reason, such as not existing, keeps its written
  // form only.
  if (canon) {
    auto resolved = text_components(canon->path().string());
    if (resolved != roots.back()) roots.push_back(std::move(resolved));
  }
  return {};
}

// For the root "srv", "x", the text "/srv/x/../y" fails at "srv", "y", and "/srv" fails at the end
// because it stops short of the root. Both tests are needed: the steps keep the walk from
// straying, the last line demands arrival.
bool text_stays_within(const TextRoots& roots, std::string_view text) {
  // Each step the walk takes, as the text says it: on the way down to a root, or inside one.
  auto step_allowed = [&](const std::vector<std::string>& at) {
    return std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return is_prefix(at, r) || is_prefix(r, at); });
  };
  std::vector<std::string> at;
  while (!text.empty()) {
    const auto slash = text.find('/');
    const std::string_view c = text.substr(0, slash);
    if (c == "..") {
      // Going up needs no test: the parent of an allowed place is itself inside a root or on the
      // way to one.
      if (!at.empty()) at.pop_back();
    } else if (!c.empty() && c != ".") {
      at.emplace_back(c);
      if (!step_allowed(at)) return false;
    }
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return is_prefix(r, at); });
}

// Looks at the fixed folders of the allow entries only. Wildcards and deny entries are not
// weighed, so true does not mean that check_path will allow the path. Without a usable allow entry
// there are no roots and the answer is false.
std::expected<bool, PathFault> may_lie_within(const GrantedScope& scope, const PathResolver& resolver,
                                              std::string_view text) {
  TextRoots roots;
  for (const auto& e : scope.allow) {
    auto pattern = entry_member(e, "path");
    if (!pattern) continue;
    if (auto added = add_entry_roots(roots, *pattern, resolver); !added) return std::unexpected(added.error());
  }
  return text_stays_within(roots, text);
}

bool path_allowed(const GrantedScope& scope, const PathResolver& resolver, const fs::path& resolved) {
  auto allowed = check_path(scope, resolver, resolved);
  // A fault counts as a refusal here; callers that must tell the two apart use check_path.
  return allowed && *allowed;
}

}  // namespace quorvane::shell::acl
