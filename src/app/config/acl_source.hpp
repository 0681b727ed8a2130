#pragma once
// The declarative source of the access-control tables: which commands each manifest
// declares, the permissions and sets written out by hand, and what window `main` is
// granted. app/config/acl_build.cpp expands it into the tables the shell checks against.
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::config {

// A permission written out in full (one that departs from the allow-/deny- rule, or
// carries scope entries).
struct PermissionSource {
  std::string id;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> scope_allow;  // pattern texts
  std::string scope_member;              // "path" or "url" when scope_allow is not empty
  bool declared_scope = false;           // scope_allow present even when empty
};

struct SetSource {
  std::string id;
  std::vector<std::string> members;
};

struct ManifestSource {
  std::string name;
  bool has_default = true;
  std::vector<std::string> default_members;  // stored order
  // Each command gets "allow-" and "deny-" followed by its name with "_" as "-".
  std::vector<std::string> commands;
  // Replace a rule-made permission of the same id, or add one.
  std::vector<PermissionSource> permissions;
  std::vector<SetSource> sets;
  // The file-system manifest's three scope permissions and six sets per base directory.
  bool base_directory_scopes = false;
};

// One granted reference, optionally with scope entries of its own.
struct GrantSource {
  std::string reference;
  std::vector<std::string> scope_allow;
  std::string scope_member;  // "path" or "url"
};

struct CapabilitySource {
  std::string id;
  std::vector<std::string> windows;
  bool local = true;    // local content
  bool remote = true;   // the hosted front-end origin and the development origin, each bare and with "/*"
  std::vector<GrantSource> grants;
};

struct AclSource {
  std::string app_manifest;  // the manifest of the program's own commands
  std::vector<ManifestSource> manifests;
  std::vector<CapabilitySource> capabilities;
  // fs base directories: word and path variable ("home", "$HOME"), and "app"'s folders.
  std::vector<std::pair<std::string, std::string>> base_directories;
  std::vector<std::string> app_folders;
};

// The source with the case-law host of the opener's extra URL scope filled in.
AclSource acl_source(std::string_view case_law_host);

// The name of the shell's version command of the "core:app" manifest.
inline constexpr std::string_view kShellVersionCommand = "shell_version";

}  // namespace quorvane::config
