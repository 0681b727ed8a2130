// A document's place in the sync root, made through the path route where the catalogue
// does not know it, and opening synced items without ever starting what the service named.
#include "desktop_sync/tree_harness.hpp"

namespace open_item_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using namespace treetest;
namespace ps = platform::placeholder_state;

namespace {

TEST_P(Tree, ADocumentsPathIsMadeThroughThePathRouteThenOpened) {
  auto path = ensure_document_path(*connection, kBig);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, folder() / "big.bin");
  EXPECT_EQ(count("GET /desktop/v1/path"), 1u);
  EXPECT_EQ(identity(*path), "document:" + kBig + "|r1");
  EXPECT_EQ(state(*path), ps::kPlaceholder | ps::kInSync | ps::kPartial) << "opens nothing, fetches nothing";
  Names keys;
  const auto catalogue = read_catalogue(shared->catalogue_path().parent_path());
  ASSERT_TRUE(catalogue);
  for (const auto& [id, listing] : *catalogue) keys.push_back(id);
  EXPECT_EQ(keys, (Names{kCase, kFolder, kMatter, "root"}));

  // Known now: no request.
  EXPECT_EQ(ensure_document_path(*connection, kBig), *path);
  EXPECT_EQ(count("GET /desktop/v1/path"), 1u);

  ASSERT_TRUE(open_synced_item(*shared, *path));
  EXPECT_EQ(e.opener.opened(), Names{path->string()});
  EXPECT_EQ(state(*path), ps::kPlaceholder | ps::kInSync) << "all of it on disk before the handler starts";
  EXPECT_EQ(programs->sha256(*path), common::sha256_hex(generated(kBigSize)));
  EXPECT_EQ(count("GET /desktop/v1/download"), 1u);

  // The folders on the way show what they were given, and other programs see the rest.
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{"?"}), (Names{"Pleadings", "att.pdf", "brief.pdf", "notes.txt"}));
  ASSERT_TRUE(open_synced_item(*shared, root()));
  EXPECT_EQ(e.opener.opened().back(), root().string());
}

TEST(OpenRules, WhatCouldStartAProgram) {
  struct Case {
    std::string name;
    bool executable;
    std::string head;
    bool starts;
  } cases[] = {
      {"report.pdf", false, "%PDF-1.7", false},
      {"notes", false, "plain words", false},
      {"minutes.docx", false, "PK\x03\x04", false},
      {"tool.pdf", true, "%PDF-1.7", true},
      {"launch.desktop", false, "", true},
      {"Setup.EXE", false, "", true},
      {"install.sh", false, "", true},
      {"package.deb", false, "", true},
      {"script.PY", false, "", true},
      {"app.AppImage", false, "", true},
      {"readme", false, "#!/bin/sh\nrm -rf ~", true},
      {"data", false, "\x7f" "ELF\x02\x01", true},
      {"invoice.pdf", false, "MZ\x90", true},
      {"entry.txt", false, "# a comment\n[Desktop Entry]\nExec=x", true},
      {"trailing.", false, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(could_start_a_program(c.name, c.executable, c.head), c.starts) << c.name;
}

TEST_F(FakeTree, OpeningShowsInItsFolderWhatCouldStartAProgram) {
  struct Case {
    std::string name, content;
    bool opened;
  } cases[] = {
      {"report.pdf", "%PDF-1.4 a document", true},
      {"Run Me.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c evil\n", false},
      {"setup.sh", "echo hello", false},
      {"statement", "#!/bin/sh\necho surprise\n", false},
  };
  int n = 70;
  for (const auto& c : cases) {
    const std::string id = uid(n++);
    service.put_node(in_case({.id = "document:" + id, .parent = kCase, .name = c.name, .revision = "r1",
                              .content = c.content}));
    e.opener.clear();
    auto path = ensure_document_path(*connection, id);
    ASSERT_TRUE(path) << path.error().text();
    ASSERT_TRUE(open_synced_item(*shared, *path)) << c.name;
    EXPECT_EQ(e.opener.opened(), Names{c.opened ? path->string() : case_folder().string()}) << c.name;
  }
  // A plain file with an execute bit, and a link: shown in their folder too.
  testsupport::write_text(case_folder() / "mine", "just text");
  fs::permissions(case_folder() / "mine", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("/usr/bin/env", case_folder() / "link.pdf");
  for (auto name : {"mine", "link.pdf"}) {
    e.opener.clear();
    ASSERT_TRUE(open_synced_item(*shared, case_folder() / name));
    EXPECT_EQ(e.opener.opened(), Names{case_folder().string()}) << name;
  }
  // A path that cannot be looked at is still handed over (the handler says what it finds).
  e.opener.clear();
  ASSERT_TRUE(open_synced_item(*shared, case_folder() / "gone.pdf"));
  EXPECT_EQ(e.opener.opened(), Names{(case_folder() / "gone.pdf").string()});
  // A document that cannot be fetched is not opened.
  service.inject("GET /desktop/v1/download", {.status = 500});
  e.opener.clear();
  EXPECT_FALSE(open_synced_item(*shared, case_folder() / "notes.txt"));
  EXPECT_TRUE(e.opener.opened().empty());
}

TEST_F(FakeTree, TheCatalogueAnswersOnlyWhenThePlaceholderIsTheDocumentsOwn) {
  ASSERT_TRUE(programs->list(case_folder()));
  service.clear_requests();
  EXPECT_EQ(ensure_document_path(*connection, kBrief), case_folder() / "brief.pdf");
  EXPECT_EQ(count("GET /desktop/v1/path"), 0u);

  // A placeholder of an older revision: the service is asked and the folder brought up to date.
  change("document:" + kBrief, [](Node& n) {
    n.revision = "r2";
    n.content = "brief, second revision";
  });
  shared->folders().lock().value()->at(kCase).listing.edit().items.at("document:" + kBrief).revision = "r2";
  EXPECT_EQ(ensure_document_path(*connection, kBrief), case_folder() / "brief.pdf");
  EXPECT_EQ(count("GET /desktop/v1/path"), 1u);

  // Listed in two folders: always asked.
  {
    auto folders = shared->folders().lock();
    auto copy = (*folders)->at(kCase).listing->items.at("document:" + kBrief);
    (*folders)->at("root").listing.edit().items.emplace(copy.id, copy);
  }
  EXPECT_EQ(ensure_document_path(*connection, kBrief), case_folder() / "brief.pdf");
  EXPECT_EQ(count("GET /desktop/v1/path"), 2u);
}

TEST_F(FakeTree, APathRouteAnswerThatDoesNotStartAtTheRootIsRefused) {
  for (std::string body : {R"({"ancestors":[]})", R"({"ancestors":["Root"]})", R"({"ancestors":"root"})"}) {
    service.inject("GET /desktop/v1/path", {.body = body, .times = 1});
    auto r = ensure_document_path(*connection, kBrief);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind(), DesktopSyncError::Kind::InvalidData) << body;
  }
  service.inject("GET /desktop/v1/path", {.status = 404, .times = 1});
  EXPECT_EQ(ensure_document_path(*connection, kBrief).error().text(), "Quorvane file service returned 404 Not Found");
}

TEST_F(FakeTree, ThePlaceOfAnotherItemsPlaceholderIsNeverHandedOut) {
  // The root lists the document as "a.pdf", but another document's placeholder is there.
  service.put_node({.id = "document:" + uid(80), .parent = "root", .name = "a.pdf", .revision = "r1", .content = "A"});
  ASSERT_TRUE(programs->list(root()));
  ASSERT_TRUE(shared->port().remove_file(root() / "a.pdf"));
  Item other;
  other.id = "document:" + uid(81);
  other.parent = "root";
  other.name = "a.pdf";
  other.revision = "x1";
  ASSERT_TRUE(create_placeholder(*shared, root(), other));
  auto r = ensure_document_path(*connection, uid(80));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Local file provider: " + std::string(kOtherItemsPlaceholder));
  EXPECT_EQ(identity(root() / "a.pdf"), "document:" + uid(81) + "|x1");
}

}  // namespace

}  // namespace open_item_test
