#pragma once
// The access-control authority: permission manifests, the granted-command table with its
// page contexts, the granted scopes, and the checks the shell and its fs and opener
// services run against them. Shell-generic: the tables themselves come from app/config/.
#include "common/json.hpp"
#include "shell/loop/context.hpp"
#include "shell/access/page_url.hpp"
#include "shell/loop/paths.hpp"
#include "shell/access/resolved_path.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::shell::acl {

// ---- permission manifests ----

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<common::Json>> scope_allow;
  std::optional<std::vector<common::Json>> scope_deny;
  std::optional<std::vector<std::uint8_t>> platforms;
  std::optional<std::uint64_t> number;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // stored order, never sorted
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<common::Json> global_scope_schema;
};

// Keyed by manifest name, byte order ("core" before "core:app").
using AclManifests = std::map<std::string, PermissionManifest>;

// What a reference ("fs:default", "core:path:default", "allow-version") stands for. Each
// item remembers the manifest that declared it, since a set may reach other manifests.
struct Expansion {
  struct Item {
    std::string manifest;
    std::string command;  // for allowed and denied
    common::Json entry;   // for scope entries
  };
  std::vector<Item> allowed;
  std::vector<Item> denied;
  std::vector<Item> scope_allow;
  std::vector<Item> scope_deny;
  std::vector<std::string> allowed_names() const;
};
// `within` is the manifest that holds a set member written without a colon. Error on a
// reference that names nothing, or on sets that contain themselves.
std::expected<Expansion, std::string> expand(const AclManifests& manifests, std::string_view reference,
                                             std::string_view within = {});

// "plugin:window|title" for manifest "core:window" and command "title"; the bare command
// for the application's own manifest.
std::string command_key(std::string_view manifest, std::string_view command, std::string_view app_manifest);

// ---- patterns ----

// A window or web-view label pattern: "*" any run, "?" one character, all else literal.
class LabelPattern {
 public:
  static std::expected<LabelPattern, std::string> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A URL pattern of the shapes the tables use: "scheme://host[:port]" followed by nothing,
// "/", "/*" or a literal path that may end in "*". Search and hash match anything. Any
// other shape (wildcards in scheme, host or port, groups, search or hash parts) is refused
// when the table is built rather than matched loosely.
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> compile(std::string_view text);
  bool matches(const PageUrl& page) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_, host_, port_;
  std::string path_;          // "*" for any path
  bool path_prefix_ = false;  // path_ ends with a wildcard that was cut off
};

// ---- granted commands ----

struct GrantContext {
  enum class Kind { Local, Remote } kind = Kind::Local;
  std::optional<UrlPattern> remote;  // when Remote
};

struct CommandGrant {
  std::optional<std::uint64_t> scope_id;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  GrantContext context;
};

using GrantedCommands = std::map<std::string, std::vector<CommandGrant>>;
using DeniedCommands = std::map<std::string, std::vector<CommandGrant>>;

// What the access check derives from the calling page.
struct CallOrigin {
  bool local = false;
  std::string url;  // the full page address when remote
};

// ---- granted scopes ----

struct GrantedScope {
  std::vector<common::Json> allow;
  std::vector<common::Json> deny;
};
using CommandScopes = std::map<std::uint64_t, GrantedScope>;
using GlobalScopes = std::map<std::string, GrantedScope>;

// Where the shell serves its own content from, and the front-end location: pages there
// count as local content.
struct LocalContent {
  std::string scheme = "quorvane-local";
  std::string host = "localhost";
  std::optional<PageUrl> frontend;          // same scheme, host and port: local
  std::vector<std::string> registered_schemes;  // served as <name>.<host> under the same scheme
};

// The fixed page address of local content in the JSON-lines bridge.
inline constexpr std::string_view kLocalContentUrl = "quorvane-local://localhost/";

class Authority {
 public:
  struct Tables {
    AclManifests manifests;
    GrantedCommands granted;
    DeniedCommands denied;
    CommandScopes command_scopes;
    GlobalScopes global_scopes;
    bool app_commands_checked = true;  // the application-command flag
    LocalContent local;
  };
  explicit Authority(Tables tables) : t_(std::move(tables)) {}

  const Tables& tables() const { return t_; }

  CallOrigin origin_of(std::string_view page_url) const;

  // The grants of `key` that admit this call, in stored order; nullopt when refused.
  std::optional<std::vector<const CommandGrant*>> resolve_grants(std::string_view key, std::string_view window,
                                                                 std::string_view webview,
                                                                 const CallOrigin& origin) const;

  // The shell's access check: the admitting grants as JSON ({"scopeId": n|null, ...}), or
  // "Command {key} not allowed by ACL".
  std::expected<Grants, std::string> check(const shell::CallOrigin& who, std::string_view key) const;

  // The scope of one admitted call of `service`: the command scopes its grants name, then
  // the service's global scope.
  GrantedScope assemble_scope(std::string_view service, const Grants& grants) const;

 private:
  Tables t_;  // set at construction, then read-only (checks run on any thread)
};

// ---- applying scopes ----

// A URL `url` entry: "*" any run (including "/"), all else literal, letter case kept.
bool url_glob_matches(std::string_view pattern, std::string_view text);

// Checks of the opener: true when the URL may be opened (deny entries first).
bool url_allowed(const GrantedScope& scope, std::string_view url);

// Paths are resolved by shell::resolve_path (resolved_path.hpp) before they are checked.
using shell::FinalLink;

// True when the resolved path is allowed by the `path` entries of the scope (deny first).
// Path variables are replaced through the resolver; an entry whose variable cannot be
// resolved matches nothing.
bool path_allowed(const GrantedScope& scope, const PathResolver& resolver, const std::filesystem::path& resolved);
// The same, with the failure of a walk of a variable's folder (too many open files, say)
// as an error rather than as a refusal.
std::expected<bool, shell::PathFault> check_path(const GrantedScope& scope, const PathResolver& resolver,
                                                 const std::filesystem::path& resolved);

// Fixed folders a path's text is checked against before it is walked, each as a list of
// components: a folder as it is named and as its links resolve.
using TextRoots = std::vector<std::vector<std::string>>;
// Adds `folder` (absolute) to the roots, as named and, unless `walk` is false (on the loop
// thread, which never walks), as resolved. Error: the system failed the walk of the folder;
// the folder as named is added all the same.
std::expected<void, shell::PathFault> add_text_roots(TextRoots& roots, const std::filesystem::path& folder,
                                                     bool walk = true);
// Whether the walk of `text` from the root, read as text ("." and repeated "/" dropped, ".."
// taking the one before), steps only along the way down to one of the roots or inside one,
// and ends at or below one. A path that leaves them, even for one step ("/elsewhere/../…"),
// is refused before anything of it is looked up: that step could wait on any file system.
bool text_stays_within(const TextRoots& roots, std::string_view text);

// The same against the fixed folders of a scope's allow entries (an entry's variable's
// folder, as named or as resolved, and the components before its first wildcard). Error:
// the system failed the walk of a variable's folder.
std::expected<bool, shell::PathFault> may_lie_within(const GrantedScope& scope, const PathResolver& resolver,
                                                     std::string_view text);

}  // namespace quorvane::shell::acl
