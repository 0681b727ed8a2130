/*
 * Turns the plain lists of the access-control source into lookup tables, in two stages.
 * build_manifests makes the permissions and sets of each manifest and checks that every set
 * expands. build_acl_tables calls it first, then expands the grants of each capability against the
 * finished manifests. A grant with commands becomes entries in the granted or denied table, one
 * per command and caller context; scope entries go to a scope of the grant's own or to a service's
 * global scope. The first error ends the build, and no partial table is returned.
 */
#include "app/config/acl_build.hpp"

namespace quorvane::config {
using common::Json;
using namespace shell::acl;

namespace {
// Command names use underscores and permission identifiers dashes: `citius_sync` becomes
// `citius-sync`, and its permissions `allow-citius-sync` and `deny-citius-sync`.
std::string dashed(std::string_view command) {
  std::string d(command);
  for (char& c : d)
    if (c == '_') c = '-';
  return d;
}

std::vector<Json> entries(const std::vector<std::string>& patterns, const std::string& member) {
  std::vector<Json> out;
  for (const auto& p : patterns) {
    Json e = Json::object();
    e[member] = p;
    out.push_back(std::move(e));
  }
  return out;
}

// Names no command, so a grant of this permission alone takes the global-scope branch of
// build_acl_tables.
Permission scope_permission(std::string id, const std::vector<std::string>& patterns) {
  Permission p;
  p.identifier = std::move(id);
  p.scope_allow = entries(patterns, "path");
  return p;
}

// The three scope permissions and six sets of one base directory.
void add_base_directory(PermissionManifest& m, const std::string& word, const std::vector<std::string>& folders) {
  std::vector<std::string> index, direct, recursive;
  for (const auto& f : folders) {
    index.push_back(f);
    direct.push_back(f);
    direct.push_back(f + "/*");
    recursive.push_back(f);
    recursive.push_back(f + "/**");
  }
  const std::string s = "scope-" + word;
  m.permissions[s + "-index"] = scope_permission(s + "-index", index);
  m.permissions[s] = scope_permission(s, direct);
  m.permissions[s + "-recursive"] = scope_permission(s + "-recursive", recursive);
  const std::string a = "allow-" + word;
  // read-all, write-all and read-meta are only named here; the manifest must define them, or the
  // closing check of build_manifests fails.
  const std::pair<std::string, std::vector<std::string>> sets[] = {
      {a + "-read", {"read-all", s}},
      {a + "-read-recursive", {"read-all", s + "-recursive"}},
      {a + "-write", {"write-all", s}},
      {a + "-write-recursive", {"write-all", s + "-recursive"}},
      {a + "-meta", {"read-meta", s + "-index"}},
      {a + "-meta-recursive", {"read-meta", s + "-recursive"}},
  };
  for (const auto& [id, members] : sets) m.permission_sets[id] = PermissionSet{id, "", members};
}

// Splits at the last colon, since a manifest name can hold one: `core:app:default` gives
// `core:app`.
std::string manifest_of(std::string_view reference) {
  auto colon = reference.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(reference.substr(0, colon));
}
}  // namespace

std::expected<AclManifests, std::string> build_manifests(const AclSource& source) {
  AclManifests out;
  for (const ManifestSource& ms : source.manifests) {
    PermissionManifest m;
    for (const auto& c : ms.commands) {
      const std::string d = dashed(c);
      Permission allow, deny;
      allow.identifier = "allow-" + d;
      allow.allowed_commands = {c};
      deny.identifier = "deny-" + d;
      deny.denied_commands = {c};
      m.permissions[allow.identifier] = std::move(allow);
      m.permissions[deny.identifier] = std::move(deny);
    }
    // These follow the generated permissions and replace any of the same identifier: the fs entry
    // `allow-write-file` allows three commands where the generated one allowed only `write_file`.
    for (const PermissionSource& ps : ms.permissions) {
      Permission p;
      p.identifier = ps.id;
      p.allowed_commands = ps.allow;
      p.denied_commands = ps.deny;
      if (!ps.scope_allow.empty() || ps.declared_scope) p.scope_allow = entries(ps.scope_allow, ps.scope_member);
      m.permissions[ps.id] = std::move(p);
    }
    if (ms.base_directory_scopes) {
      for (const auto& [word, variable] : source.base_directories) add_base_directory(m, word, {variable});
      add_base_directory(m, "app", source.app_folders);
    }
    for (const SetSource& ss : ms.sets) m.permission_sets[ss.id] = PermissionSet{ss.id, "", ss.members};
    if (ms.has_default) m.default_set = PermissionSet{"default", "", ms.default_members};
    // emplace keeps the first manifest of a name and reports the second through its bool.
    if (!out.emplace(ms.name, std::move(m)).second)
      return std::unexpected("permission manifest `" + ms.name + "` declared twice");
  }
  // Every set must expand: a misspelt member shows here, not at a call.
  for (const auto& [name, m] : out) {
    // Runs only once every manifest is in, since a set may name members of another one, as
    // `core:default` does with `core:path:default`.
    if (m.default_set)
      if (auto e = expand(out, name + ":default"); !e) return std::unexpected(e.error());
    for (const auto& [id, set] : m.permission_sets)
      if (auto e = expand(out, name + ":" + id); !e) return std::unexpected(e.error());
  }
  return out;
}

std::expected<Authority::Tables, std::string> build_acl_tables(const AclSource& source, const GrantOrigins& origins) {
  Authority::Tables t;
  auto manifests = build_manifests(source);
  if (!manifests) return std::unexpected(manifests.error());
  t.manifests = std::move(*manifests);

  std::vector<std::string> remote_texts = {origins.frontend, origins.frontend + "/*"};
  if (!origins.development.empty()) {
    remote_texts.push_back(origins.development);
    remote_texts.push_back(origins.development + "/*");
  }
  // Counts on across all capabilities, so no two grants share a scope id.
  std::uint64_t next_scope = 1;
  for (const CapabilitySource& cap : source.capabilities) {
    for (const GrantSource& gs : cap.grants) {
      auto exp = expand(t.manifests, gs.reference);
      if (!exp) return std::unexpected("capability `" + cap.id + "`: " + exp.error());
      const std::string manifest = manifest_of(gs.reference);
      std::vector<Json> inline_allow = entries(gs.scope_allow, gs.scope_member);
      std::vector<Json> own_allow, own_deny;
      for (const auto& i : exp->scope_allow) own_allow.push_back(i.entry);
      for (const auto& i : exp->scope_deny) own_deny.push_back(i.entry);

      std::optional<std::uint64_t> scope_id;
      if (exp->allowed.empty() && exp->denied.empty()) {
        // A grant of scope entries alone widens the service's global scope.
        if (own_allow.empty() && inline_allow.empty() && own_deny.empty()) continue;
        // Looked up only after the empty case has left the loop, because operator[] would create
        // an entry. `fs:scope` adds its inline paths here under `fs`.
        auto& g = t.global_scopes[manifest];
        g.allow.insert(g.allow.end(), own_allow.begin(), own_allow.end());
        g.allow.insert(g.allow.end(), inline_allow.begin(), inline_allow.end());
        g.deny.insert(g.deny.end(), own_deny.begin(), own_deny.end());
        continue;
      }
      // With inline entries, the permission's own entries join them under one id, which every
      // command of this grant carries; none of them reach the global scope.
      if (!inline_allow.empty()) {
        GrantedScope scope;
        scope.allow = own_allow;
        scope.allow.insert(scope.allow.end(), inline_allow.begin(), inline_allow.end());
        scope.deny = own_deny;
        scope_id = next_scope++;
        t.command_scopes[*scope_id] = std::move(scope);
      } else {
        // Entries reached through a set with commands belong to the service as a whole.
        for (const auto& i : exp->scope_allow) t.global_scopes[i.manifest].allow.push_back(i.entry);
        for (const auto& i : exp->scope_deny) t.global_scopes[i.manifest].deny.push_back(i.entry);
      }

      // Adds one grant per context: a capability open to local and remote callers gives each
      // command three entries, or five with a development origin.
      auto make_grants = [&](const Expansion::Item& item, GrantedCommands& table) -> std::expected<void, std::string> {
        auto& list = table[command_key(item.manifest, item.command, source.app_manifest)];
        auto add = [&](GrantContext ctx) -> std::expected<void, std::string> {
          CommandGrant g;
          g.scope_id = scope_id;
          for (const auto& w : cap.windows) {
            auto lp = LabelPattern::compile(w);
            if (!lp) return std::unexpected("capability `" + cap.id + "`: " + lp.error());
            g.windows.push_back(std::move(*lp));
          }
          g.context = std::move(ctx);
          // Appended, since several grants can name the same command, as `updater:default` in two
          // capabilities does.
          list.push_back(std::move(g));
          return {};
        };
        if (cap.local)
          if (auto r = add(GrantContext{GrantContext::Kind::Local, std::nullopt}); !r) return r;
        if (cap.remote) {
          for (const auto& text : remote_texts) {
            auto up = UrlPattern::compile(text);
            if (!up) return std::unexpected("capability `" + cap.id + "`: " + up.error());
            if (auto r = add(GrantContext{GrantContext::Kind::Remote, std::move(*up)}); !r) return r;
          }
        }
        return {};
      };
      for (const auto& item : exp->allowed)
        if (auto r = make_grants(item, t.granted); !r) return std::unexpected(r.error());
      for (const auto& item : exp->denied)
        if (auto r = make_grants(item, t.denied); !r) return std::unexpected(r.error());
    }
  }
  t.app_commands_checked = true;
  return t;
}

}  // namespace quorvane::config
