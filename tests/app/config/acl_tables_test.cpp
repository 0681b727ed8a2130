// The expanded access-control tables against the counts and orders they must have.
#include "app/config/acl_build.hpp"
#include "app/config/context.hpp"
#include "support/development_build.hpp"
#include "app/dispatch.hpp"
#include "shell/access/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace acl_tables_test {

using namespace quorvane;

namespace {
using namespace shell::acl;
using common::Json;

// The context is built on first use and kept until the process ends, so the tests share one set of
// tables and references into them stay valid.
const Authority& authority() {
  static const auto ctx = config::build_generated_context(testsupport::development_build());
  return *ctx.acl;
}
const Authority::Tables& tables() { return authority().tables(); }

// Keeps the map's own iteration order, which is what the order checks compare.
std::vector<std::string> keys_of(const AclManifests& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// A reference that does not resolve fails the test here, and the empty list returned then lets it
// go on. An expected empty result therefore still proves that the reference exists.
std::vector<std::string> allowed(std::string_view reference) {
  auto e = expand(tables().manifests, reference);
  EXPECT_TRUE(e.has_value()) << reference;
  return e ? e->allowed_names() : std::vector<std::string>{};
}

// The bar ends the service name, so a longer name with the same beginning does not match.
// "plugin:window|title" gives "title" for "window".
std::vector<std::string> service_keys(std::string_view service) {
  std::vector<std::string> out;
  const std::string prefix = "plugin:" + std::string(service) + "|";
  for (const auto& [k, v] : tables().granted)
    if (k.starts_with(prefix)) out.push_back(k.substr(prefix.size()));
  return out;
}

// The member is "path" or "url", depending on the plugin. Only the allow list is read; the Scopes
// test checks the deny lists of the command scopes apart.
std::vector<std::string> scope_texts(const GrantedScope& s, const char* member) {
  std::vector<std::string> out;
  for (const auto& e : s.allow) out.push_back(e.at(member).get<std::string>());
  return out;
}
}  // namespace

TEST(AclTables, ManifestsCountsAndOrder) {
  const auto& m = tables().manifests;
  // This is plain byte order: the underscore sorts before lower-case letters, and "core" before
  // its longer "core:" names.
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image",
                                                  "core:menu", "core:path", "core:resources", "core:tray",
                                                  "core:webview", "core:window", "deep-link", "dialog", "fs", "log",
                                                  "opener", "os", "process", "store", "updater", "upload"}));
  const std::pair<const char*, std::size_t> permissions[] = {
      {"__app-acl__", 88}, {"core", 0}, {"core:app", 30}, {"core:event", 8}, {"core:image", 10},
      {"core:menu", 44}, {"core:path", 16}, {"core:resources", 2}, {"core:tray", 24}, {"core:webview", 36},
      {"core:window", 156}, {"deep-link", 8}, {"dialog", 10}, {"fs", 136}, {"log", 2}, {"opener", 7},
      {"os", 16}, {"process", 4}, {"store", 28}, {"updater", 8}, {"upload", 4}};
  // Adds up the "core:" services alone: 30 + 8 + 10 + 44 + 16 + 2 + 24 + 36 + 156 = 326. "core"
  // has no colon and no permissions of its own.
  std::size_t core_services = 0;
  for (const auto& [name, n] : permissions) {
    EXPECT_EQ(m.at(name).permissions.size(), n) << name;
    if (std::string_view(name).starts_with("core:")) core_services += n;
  }
  EXPECT_EQ(core_services, 326u);
  EXPECT_EQ(m.at("fs").permission_sets.size(), 151u);
  EXPECT_EQ(m.at("__app-acl__").permission_sets.size(), 3u);
  // The application's manifest has no default set, so its permissions must be referenced by name,
  // as the Expansions test does with three sets.
  EXPECT_FALSE(m.at("__app-acl__").default_set.has_value());
  for (const auto& [name, man] : m) {
    EXPECT_FALSE(man.global_scope_schema.has_value());
    // Only the two manifests whose set counts are checked above may have permission sets.
    if (name != "fs" && name != "__app-acl__") {
      EXPECT_TRUE(man.permission_sets.empty()) << name;
    }
    if (name != "__app-acl__") {
      EXPECT_TRUE(man.default_set.has_value()) << name;
    }
    for (const auto& [id, p] : man.permissions) {
      // The identifier is stored twice, as map key and in the permission; if they differed, a
      // lookup would yield a permission under another name.
      EXPECT_EQ(id, p.identifier);
      // These optional members must all be unset; the message names the permission but not which
      // member was set.
      EXPECT_FALSE(p.description || p.platforms || p.number || p.scope_deny) << name << " " << id;
    }
  }
  // "core" has 9 members for 9 services. The service counts add up to 92, the number of commands
  // "core:default" expands to in the Expansions test.
  const std::pair<const char*, std::size_t> defaults[] = {
      {"core", 9}, {"core:app", 8}, {"core:event", 4}, {"core:image", 5}, {"core:menu", 22}, {"core:path", 8},
      {"core:resources", 1}, {"core:tray", 12}, {"core:webview", 4}, {"core:window", 28}};
  for (const auto& [name, n] : defaults) EXPECT_EQ(m.at(name).default_set->members.size(), n) << name;

  const auto& app = m.at("core:app").permissions;
  EXPECT_EQ(app.begin()->first, "allow-app-hide");
  EXPECT_EQ(app.rbegin()->first, "deny-version");
  // Set members keep their own order and are not sorted: "core:path:default" leads although
  // "core:app" would come first by name.
  EXPECT_EQ(m.at("core").default_set->members.front(), "core:path:default");
  EXPECT_EQ(m.at("core:path").default_set->members.front(), "allow-resolve-directory");
  EXPECT_EQ(m.at("__app-acl__").permission_sets.at("allow-citius").members.front(), "allow-citius-save-credentials");
  EXPECT_EQ(m.at("__app-acl__").permission_sets.at("allow-desktop-sync").members.front(),
            "allow-desktop-sync-enabled");
  EXPECT_EQ(m.at("fs").default_set->members,
            (std::vector<std::string>{"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));
  // All allow- before all deny- in the application's manifest, one command each.
  const auto& own = m.at("__app-acl__").permissions;
  // Of the 88 permissions, index 43 is the last of 44 allow entries and index 44 the first deny
  // entry. Adding a command moves both.
  EXPECT_EQ(std::next(own.begin(), 43)->first, "allow-set-file-readonly");
  EXPECT_EQ(std::next(own.begin(), 44)->first, "deny-citius-clear-credentials");
  // Identifiers use hyphens and the commands they stand for use underscores. An allow permission
  // fills allowed_commands, a deny permission denied_commands.
  EXPECT_EQ(own.at("allow-desktop-sync-export-recovery").allowed_commands,
            std::vector<std::string>{"desktop_sync_export_recovery"});
  EXPECT_EQ(own.at("deny-email-connect-graph").denied_commands, std::vector<std::string>{"email_connect_graph"});
}

TEST(AclTables, Expansions) {
  EXPECT_EQ(allowed("core:default").size(), 92u);
  // The three sets give 41 names, while the granted table has 42 commands of the program itself,
  // so at least one is granted outside these sets.
  EXPECT_EQ(allowed("__app-acl__:allow-citius").size() + allowed("__app-acl__:allow-desktop-sync").size() +
                allowed("__app-acl__:allow-email").size(),
            41u);
  // The commands come in the order of the expansion, not by name: mkdir leads, as
  // create-app-specific-dirs is the first member of the set.
  EXPECT_EQ(allowed("fs:default"),
            (std::vector<std::string>{"mkdir", "scope-app-index", "read_dir", "read_file", "read_text_file",
                                      "read_text_file_lines", "read_text_file_lines_next", "exists",
                                      "scope-app-recursive"}));
  // A reference that resolves but contributes nothing, unlike "nowhere:default" below, which does
  // not resolve at all.
  auto deny_default = expand(tables().manifests, "fs:deny-default");
  ASSERT_TRUE(deny_default);
  EXPECT_TRUE(deny_default->allowed.empty() && deny_default->denied.empty() && deny_default->scope_allow.empty());
  EXPECT_EQ(allowed("fs:allow-read-text-file-lines").size(), 2u);
  // Allowing write_file also brings open and write, but the deny permission covers one command
  // only, so the two are not mirror images.
  EXPECT_EQ(allowed("fs:allow-write-file"), (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(expand(tables().manifests, "fs:deny-write-file")->denied.size(), 1u);
  // A permission that carries only a scope expands to no commands.
  EXPECT_TRUE(allowed("fs:scope-home-recursive").empty());
  auto home = expand(tables().manifests, "fs:allow-home-read-recursive");
  ASSERT_TRUE(home);
  // This one carries both sides: 14 commands, and a scope of two entries that limits where they
  // apply.
  EXPECT_EQ(home->allowed.size(), 14u);
  ASSERT_EQ(home->scope_allow.size(), 2u);
  EXPECT_EQ(home->scope_allow[1].entry, (Json{{"path", "$HOME/**"}}));
  auto meta = expand(tables().manifests, "fs:allow-home-meta");
  ASSERT_EQ(meta->scope_allow.size(), 1u);
  EXPECT_EQ(tables().manifests.at("fs").permissions.at("scope-app").scope_allow->size(), 10u);
  EXPECT_EQ(tables().manifests.at("fs").permissions.at("scope-app-index").scope_allow->size(), 5u);
  EXPECT_TRUE(allowed("opener:allow-default-urls").empty());
  EXPECT_EQ(allowed("core:menu:allow-new"), std::vector<std::string>{"new"});
  // The manifest name itself holds a colon, so the reference has to be cut at the last one:
  // "core:menu" and "allow-new".
  EXPECT_EQ(expand(tables().manifests, "core:menu:allow-new")->allowed[0].manifest, "core:menu");
  EXPECT_EQ(allowed("core:menu:allow-set-as-windows-menu-for-nsapp"),
            std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
  EXPECT_NE(allowed("core:webview:default"), std::vector<std::string>{});
  auto webview = allowed("core:webview:default");
  // The default set includes reading the size but leaves out changing the zoom, so the second
  // search must reach the end.
  EXPECT_NE(std::find(webview.begin(), webview.end(), "webview_size"), webview.end());
  EXPECT_EQ(std::find(webview.begin(), webview.end(), "set_webview_zoom"), webview.end());
  EXPECT_FALSE(expand(tables().manifests, "nowhere:default").has_value());
}

TEST(AclTables, GrantedCommandsCountsAndOrder) {
  const auto& g = tables().granted;
  // With no denied entries, the granted table alone describes what is refused: whatever has no key
  // in it.
  EXPECT_TRUE(tables().denied.empty());
  EXPECT_EQ(g.size(), 186u);
  std::size_t grants = 0, remote = 0, windows = 0, own = 0;
  std::map<std::size_t, std::size_t> by_size;
  for (const auto& [key, list] : g) {
    grants += list.size();
    ++by_size[list.size()];
    if (!key.starts_with("plugin:")) ++own;
    for (const auto& c : list) {
      windows += c.windows.size();
      EXPECT_TRUE(c.webviews.empty());
      // Stops before windows[0] is read on an empty list.
      ASSERT_EQ(c.windows.size(), 1u);
      EXPECT_EQ(c.windows[0].text(), "main");
      if (c.context.kind == GrantContext::Kind::Remote) ++remote;
    }
  }
  // The totals hang together. 178 lists of 5, 4 of 6 and 4 of 10 make 890 + 24 + 40 = 954 grants,
  // and one window each gives 954 windows. The lists hold 178 + 4 + 8 = 190 groups of five with 4
  // remote grants each, hence 760. A new command or origin shifts several of these numbers at
  // once.
  EXPECT_EQ(grants, 954u);
  EXPECT_EQ(windows, 954u);
  EXPECT_EQ(remote, 760u);
  EXPECT_EQ(own, 42u);
  EXPECT_EQ(by_size, (std::map<std::size_t, std::size_t>{{5, 178}, {6, 4}, {10, 4}}));
  // The manifest has a permission for email_connect_graph, but having one does not grant it.
  EXPECT_FALSE(g.contains("email_connect_graph"));
  EXPECT_FALSE(g.contains("email_connect_imap"));

  EXPECT_EQ(service_keys("fs"),
            (std::vector<std::string>{"copy_file", "create", "exists", "ftruncate", "mkdir", "read_dir", "read_file",
                                      "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove",
                                      "rename", "scope-app-index", "scope-app-recursive", "truncate", "write",
                                      "write_file", "write_text_file"}));
  EXPECT_EQ(service_keys("app"),
            (std::vector<std::string>{"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                                      "shell_version", "supports_multiple_windows", "version"}));
  // Together with 18 for fs and 8 for app, these 118 make 144 plugin commands; the 42 of the
  // program itself bring the table to 186.
  const std::pair<const char*, std::size_t> per_service[] = {
      {"deep-link", 1}, {"dialog", 1}, {"event", 4}, {"image", 5}, {"menu", 22}, {"opener", 3}, {"os", 7},
      {"path", 8}, {"process", 2}, {"resources", 1}, {"store", 14}, {"tray", 12}, {"updater", 4}, {"upload", 2},
      {"webview", 4}, {"window", 28}};
  for (const auto& [s, n] : per_service) EXPECT_EQ(service_keys(s).size(), n) << s;

  // Group order: local, front-end bare and "/*", development bare and "/*".
  const auto& title = g.at("plugin:window|title");
  // Asserted rather than expected, because the lines below index the list.
  ASSERT_EQ(title.size(), 5u);
  EXPECT_EQ(title[0].context.kind, GrantContext::Kind::Local);
  EXPECT_EQ(title[1].context.remote->text(), "https://app.quorvane.pt");
  EXPECT_EQ(title[2].context.remote->text(), "https://app.quorvane.pt/*");
  EXPECT_EQ(title[3].context.remote->text(), "http://127.0.0.1:3001");
  EXPECT_EQ(title[4].context.remote->text(), "http://127.0.0.1:3001/*");

  // Lists the scope id of each grant in table order; an empty optional means the grant has no
  // scope of its own.
  auto scope_ids = [&](const std::string& key) {
    std::vector<std::optional<std::uint64_t>> out;
    for (const auto& c : g.at(key)) out.push_back(c.scope_id);
    return out;
  };
  const std::optional<std::uint64_t> none;
  using Ids = std::vector<std::optional<std::uint64_t>>;
  // Two grants of mkdir, one without a scope and one with scope 3, are each repeated for the five
  // contexts, which gives ten entries. The group without a scope comes first.
  EXPECT_EQ(scope_ids("plugin:fs|mkdir"), (Ids{none, none, none, none, none, 3, 3, 3, 3, 3}));
  EXPECT_EQ(scope_ids("plugin:fs|exists"), (Ids{none, none, none, none, none, 5, 5, 5, 5, 5}));
  EXPECT_EQ(scope_ids("plugin:fs|read_file"), (Ids{none, none, none, none, none, 4, 4, 4, 4, 4}));
  EXPECT_EQ(scope_ids("plugin:opener|open_url"), (Ids{none, none, none, none, none, 1, 1, 1, 1, 1}));
  // open_path is granted only with a scope, so it has a single group of five.
  EXPECT_EQ(scope_ids("plugin:opener|open_path"), (Ids{2, 2, 2, 2, 2}));
  // The same id as mkdir: commands granted by one scoped entry share its scope, so changing scope
  // 3 changes both.
  EXPECT_EQ(scope_ids("plugin:fs|write_text_file"), (Ids{3, 3, 3, 3, 3}));
  EXPECT_EQ(scope_ids("plugin:opener|reveal_item_in_dir"), (Ids{none, none, none, none, none}));
  const auto& check = g.at("plugin:updater|check");
  ASSERT_EQ(check.size(), 6u);
  // The sixth entry is an extra local grant after the usual five, which explains the lists of 6 in
  // the size count.
  EXPECT_EQ(check[5].context.kind, GrantContext::Kind::Local);
}

TEST(AclTables, Scopes) {
  // The keys are the scope ids that the grants carry, so a change in numbering breaks this test
  // and the one above together.
  const auto& cs = tables().command_scopes;
  ASSERT_EQ(cs.size(), 5u);
  EXPECT_EQ(scope_texts(cs.at(1), "url"), std::vector<std::string>{"https://www.dgsi.pt/*"});
  // Scope 2 belongs to open_path and is the only command scope that reaches the user's home,
  // download, document and desktop folders.
  EXPECT_EQ(scope_texts(cs.at(2), "path"),
            (std::vector<std::string>{"$APPCACHE/case_movement_attachments/*", "$APPCACHE/document_versions",
                                      "$APPCACHE/document_versions/*", "$HOME/**/*", "$DOWNLOAD/**/*",
                                      "$DOCUMENT/**/*", "$DESKTOP/**/*"}));
  // Scope 3, used by mkdir and write_text_file, stays inside the application's cache.
  EXPECT_EQ(scope_texts(cs.at(3), "path"),
            (std::vector<std::string>{"$APPCACHE/case_movement_attachments/*", "$APPCACHE/citius/*",
                                      "$APPCACHE/document_versions", "$APPCACHE/document_versions/*"}));
  // Scope 4 goes with read_file and scope 5 with exists, each limited to one cache folder.
  EXPECT_EQ(scope_texts(cs.at(4), "path"), std::vector<std::string>{"$APPCACHE/citius/*"});
  EXPECT_EQ(scope_texts(cs.at(5), "path"), std::vector<std::string>{"$APPCACHE/document_versions/*"});
  for (const auto& [id, s] : cs) EXPECT_TRUE(s.deny.empty());

  const auto& gs = tables().global_scopes;
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_EQ(scope_texts(gs.at("fs"), "path"),
            (std::vector<std::string>{"$APPCACHE/case_movement_attachments/*", "$APPCACHE/citius/*",
                                      "$APPCACHE/document_versions", "$APPCACHE/document_versions/*", "$APPCONFIG",
                                      "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
                                      "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}));
  EXPECT_EQ(scope_texts(gs.at("opener"), "url"),
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

// The program's own granted commands are exactly the ones the dispatcher serves.
TEST(AclTables, OwnGrantedCommandsAreTheServedOnes) {
  // Sets compare without regard to order and catch both directions: a command granted but not
  // served, and one served but not granted. A new command has to be added on both sides.
  std::set<std::string> granted, served;
  for (const auto& [key, list] : tables().granted)
    if (!key.starts_with("plugin:")) granted.insert(key);
  for (auto name : quorvane::kCommandNames) served.emplace(name);
  EXPECT_EQ(granted, served);
}

}  // namespace acl_tables_test
