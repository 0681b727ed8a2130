// An edit is sent against the revision its bytes came from, whatever the catalogue says
// the service has now: the service refuses it when a colleague's revision came in between,
// and the edit is kept whole.
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/writing/writer.hpp"
#include "desktop_sync/tree_harness.hpp"

#include <fstream>

namespace stale_copies_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using namespace treetest;

namespace {

class StaleCopies : public Tree {
 protected:
  fs::path notes() const { return case_folder() / "notes.txt"; }
  const std::string colleague = "notes two, a colleague's revision";
};

TEST_P(StaleCopies, AnEditOfAnOlderRevisionIsRefusedAndKept) {
  ASSERT_EQ(programs->read(notes()).value_or("?"), "notes one");
  ASSERT_TRUE(programs->overwrite(notes(), 0, "NOTES"));
  change("document:" + kNotes, [&](Node& n) {
    n.revision = "r2";
    n.content = colleague;
  });
  // The catalogue already has the colleague's revision (listed while the edit was made, or
  // before a restart); the file still holds the bytes of the one before.
  {
    auto folders = shared->folders().lock();
    Listing& listing = (*folders)->at(kCase).listing.edit();
    listing.items.at("document:" + kNotes).revision = "r2";
  }
  Writer writer(*shared, root());
  // Passes until the edit has settled and been sent.
  ASSERT_TRUE(testsupport::eventually([&] {
    (void)writer.cycle();
    auto records = scan_journal(shared->recovery_dir());
    return records && records->size() == 1 && records->front().second.blocked;
  }));
  auto writes = write_intents(service);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].body.find(R"("baseRevision":"r1")"), std::string::npos) << writes[0].body;
  EXPECT_EQ(service.node("document:" + kNotes)->content, colleague) << "the colleague's revision stays current";
  EXPECT_EQ(service.revision_count("document:" + kNotes), 2u);
  auto records = scan_journal(shared->recovery_dir());
  ASSERT_TRUE(records && records->size() == 1);
  std::ifstream copy(content_copy_path(records->front().first));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "NOTES one") << "the edit is kept whole";
}

INSTANTIATE_TEST_SUITE_P(Backends, StaleCopies, ::testing::Values(Backend::Fake, Backend::Fuse), backend_name);

}  // namespace

namespace {

// The real writer thread on the real mount.
class Conflicts : public LiveTree {
 protected:
  fs::path notes() const { return case_folder() / "notes.txt"; }
  // The journal folder's files, and the content copy's bytes when there is one record.
  std::pair<std::vector<std::string>, std::string> journal() const {
    std::vector<std::string> names;
    std::string bytes;
    for (const auto& f : fs::directory_iterator(shared->recovery_dir())) names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    auto records = scan_journal(shared->recovery_dir());
    if (records && records->size() == 1) {
      std::ifstream copy(content_copy_path(records->front().first));
      bytes.assign(std::istreambuf_iterator<char>(copy), {});
    }
    return {names, bytes};
  }
};

// Every later save of a document whose edit the service refused, refused in turn, takes
// the place of the recovery before it: one recovery, holding the latest of the user's text.
TEST_P(Conflicts, LaterSavesAfterARefusalKeepOneRecoveryWithTheLatestText) {
  ASSERT_EQ(programs->read(notes()).value_or("?"), "notes one");
  change("document:" + kNotes, [&](Node& n) {
    n.revision = "r2";
    n.content = "a colleague's revision";
  });
  for (const std::string save : {"mine, first", "mine, second and longer", "mine, third"}) {
    SCOPED_TRACE(save);
    ASSERT_TRUE(programs->save_new(notes(), save));
    EXPECT_TRUE(eventually([&] {
      auto [names, bytes] = journal();
      auto records = scan_journal(shared->recovery_dir());
      return names.size() == 2 && bytes == save && records && records->size() == 1 &&
             records->front().second.blocked;
    })) << testing::PrintToString(journal().first);
  }
  EXPECT_EQ(service.node("document:" + kNotes)->content, "a colleague's revision");
  EXPECT_EQ(service.revision_count("document:" + kNotes), 2u) << "each save refused: it is based on the older one";
  auto listed = list_recoveries(*connection);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Mount, Conflicts, ::testing::Values(Backend::Fuse), backend_name);

}  // namespace

}  // namespace stale_copies_test
