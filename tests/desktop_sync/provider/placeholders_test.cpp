// The rules behind the placeholder tree, on the fake backend: identities and creation
// records, the callbacks' single answers, listing with checkpoints, the catalogue's form,
// and the cases reconciliation must leave alone or try again.
#include "desktop_sync/provider/listing/matter_folders.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "support/eventually.hpp"
#include "desktop_sync/tree_harness.hpp"

#include <atomic>
#include <thread>

namespace placeholders_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using namespace treetest;
namespace ps = platform::placeholder_state;

namespace {

// A fetch-placeholders request of the test's own: what the callback answered, and how often.
class RecordedListing final : public platform::FetchPlaceholdersRequest {
 public:
  // The sync root is held by reference, so it must outlive the request. Path and identity are
  // moved in, so the references that path() and identity() hand out hold for as long as this
  // object does.
  RecordedListing(platform::SyncRoot& root, fs::path path, std::string identity)
      : root_(root), path_(std::move(path)), identity_(std::move(identity)) {}
  const fs::path& path() const override { return path_; }
  const std::string& identity() const override { return identity_; }
  // Any pid but this process's own: a callback that compares the two takes the request for another
  // program's.
  platform::CallerInfo caller() const override { return {::getpid() + 1}; }
  // The call is counted and its arguments kept before anything is created, so a transfer that then
  // fails still shows as an answer. The children are really made in the root, which lets a test
  // look for them on disk too.
  platform::SyncResult<> transfer(std::span<const platform::PlaceholderSpec> children, bool disable) override {
    ++transfers;
    disabled = disable;
    sent.assign(children.begin(), children.end());
    // Only an error is passed on; what a successful creation returns is dropped, as this result
    // carries no value.
    auto r = root_.create_placeholders(path_, children);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  void fail() override { ++fails; }
  // Read together: a callback that answered exactly once leaves one of these at 1 and the other at
  // 0.
  int transfers = 0, fails = 0;
  bool disabled = false;
  // Holds the children of the last transfer only, since assign replaces what an earlier one left.
  // They are copied out of the span, so a test can read them after the callback has returned.
  std::vector<platform::PlaceholderSpec> sent;

 private:
  platform::SyncRoot& root_;
  fs::path path_;
  std::string identity_;
};

// A content request with no file behind it. It keeps what the callback hands over, in order of
// arrival, so a test can compare offsets, bytes and the final length without a placeholder on
// disk.
class RecordedFetch final : public platform::FetchDataRequest {
 public:
  RecordedFetch(std::string identity, std::uint64_t size) : identity_(std::move(identity)), size_(size) {}
  const fs::path& path() const override { return path_; }
  const std::string& identity() const override { return identity_; }
  platform::CallerInfo caller() const override { return {::getpid() + 1}; }
  std::uint64_t file_size() const override { return size_; }
  // With required_length() this asks for the whole file, from 0 to size_, and never for a range in
  // the middle.
  std::uint64_t required_offset() const override { return 0; }
  std::uint64_t required_length() const override { return size_; }
  // Bytes are appended as they come and not placed at their offset. They equal the content only if
  // the chunks arrive in order and without gaps, so the offsets are kept beside them to be checked
  // as well.
  platform::SyncResult<> transfer(std::uint64_t offset, std::span<const std::byte> data) override {
    chunks.emplace_back(offset, data.size());
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  // An empty list afterwards means the callback never declared the content complete, which is what
  // the failure cases look for.
  platform::SyncResult<> set_length(std::uint64_t length) override {
    lengths.push_back(length);
    return {};
  }
  void fail() override { ++fails; }
  std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
  std::vector<std::uint64_t> lengths;
  std::string bytes;
  int fails = 0;

 private:
  // No placeholder is made at this path, so whatever the callback does has to come from the
  // identity and the size.
  fs::path path_ = "/nowhere";
  std::string identity_;
  std::uint64_t size_;
};

// Leaves case_id and metadata_version unset. They appear as null in the catalogue text, and a
// listing with an item that lacks either is asked for in full, so tests of incremental listing
// start from a listing the service gave.
Item item(std::string id, std::string parent, std::string name, std::optional<std::string> revision = {},
          std::optional<std::int64_t> size = {}) {
  Item i;
  i.id = std::move(id);
  i.parent = std::move(parent);
  i.name = std::move(name);
  i.revision = std::move(revision);
  i.size = size;
  i.available = true;
  return i;
}

// The root with folder:a (one document) and folder:b (empty), all listed.
FolderMap two_folders_below_root() {
  FolderMap folders;
  // The root's listing names folder:a alone; folder:b is known only by its own entry in the map.
  folders["root"] = SyncFolder{"/r", Listing{{{"folder:a", item("folder:a", "root", "A")}}, "c1"}, {}};
  folders["folder:a"] = SyncFolder{"/r/A", Listing{{{"document:d", item("document:d", "folder:a", "d.pdf", "r1", 3)}}, "c2"}, {}};
  // A listing without items is still a listing: this folder goes into the catalogue, unlike one
  // whose listing is nullopt.
  folders["folder:b"] = SyncFolder{"/r/B", Listing{}, {}};
  return folders;
}

// The revision decides the kind: without one the item becomes a directory and its identity is the
// bare id, even for a "document:" id; with one it is a file and the identity is id|revision. Among
// the files here, those with a "document:" or "folder:" id are writable and the others read-only.
// The prefix is matched by case, so "Document:d" is read-only.
TEST(Placeholders, TheCreationRecordFollowsTheItem) {
  struct Case {
    Item item;
    // unsized goes with size 0 for a file whose length is not known to be above 0: a size of -4
    // gives size 0 and unsized true. A directory has size 0 as well, but is not unsized.
    bool directory, readonly, unsized;
    std::uint64_t size;
    std::string identity;
  } cases[] = {
      {item("document:d", "case:c", "a folder after all"), true, false, false, 0, "document:d"},
      {item("document:d", "case:c", "d.pdf", "r7", 12), false, false, false, 12, "document:d|r7"},
      {item("attachment:a", "case:c", "a.pdf", "r", 3), false, true, false, 3, "attachment:a|r"},
      {item("matter:m", "root", "m.txt", "r", 3), false, true, false, 3, "matter:m|r"},
      {item("Document:d", "case:c", "D.pdf", "r", 3), false, true, false, 3, "Document:d|r"},
      {item("folder:f", "case:c", "f.txt", "r", 3), false, false, false, 3, "folder:f|r"},
      // No size, 0 or less: the length is left to the content.
      {item("document:n", "case:c", "n.txt", "r"), false, false, true, 0, "document:n|r"},
      {item("document:z", "case:c", "z.txt", "r", 0), false, false, true, 0, "document:z|r"},
      {item("document:m", "case:c", "m.txt", "r", -4), false, false, true, 0, "document:m|r"},
  };
  for (const auto& c : cases) {
    auto spec = placeholder_spec(c.item);
    EXPECT_EQ(spec.name, c.item.name);
    EXPECT_EQ(spec.identity, c.identity);
    EXPECT_EQ(spec.directory, c.directory) << c.identity;
    EXPECT_EQ(spec.readonly, c.readonly) << c.identity;
    EXPECT_EQ(spec.unsized, c.unsized) << c.identity;
    EXPECT_EQ(spec.size, c.size) << c.identity;
    EXPECT_TRUE(spec.in_sync);
  }
  // Reading identities back.
  EXPECT_EQ(split_identity("").node_id, "root");
  // The split is at the first bar only, so a revision may hold bars itself: "document:d|r|x" gives
  // "document:d" and "r|x".
  EXPECT_EQ(split_identity("document:d|r|x").node_id, "document:d");
  EXPECT_EQ(split_identity("document:d|r|x").revision, "r|x");
  EXPECT_FALSE(split_identity("case:c").revision);
  // The byte 0xff cannot occur in UTF-8. The id comes back empty rather than as "doc" or as the
  // root, so such an identity matches no item.
  EXPECT_EQ(split_identity("doc\xff|r").node_id, "");
}

TEST(Catalogue, MatterCheckAndTheWrittenForm) {
  Listing stored{{{"matter:a", item("matter:a", "root", "A")}, {"document:x", item("document:x", "root", "x", "r")}},
                 "cp-1"};
  Listing renamed = stored;
  renamed.items.at("matter:a").name = "A2";
  Listing added = stored;
  added.items.emplace("matter:b", item("matter:b", "root", "B"));
  Listing file_renamed = stored;
  file_renamed.items.at("document:x").name = "y";
  // The same items with an empty checkpoint: the check is needed although no name differs, because
  // without a checkpoint the stored listing alone does not vouch for the names on disk.
  Listing no_checkpoint = stored;
  no_checkpoint.checkpoint.clear();
  EXPECT_TRUE(matter_check_needed(stored, renamed));
  EXPECT_FALSE(matter_check_needed(stored, added)) << "a matter only in the new listing";
  EXPECT_FALSE(matter_check_needed(stored, file_renamed));
  EXPECT_FALSE(matter_check_needed(stored, Listing{}));
  EXPECT_TRUE(matter_check_needed(no_checkpoint, stored));
  EXPECT_FALSE(matter_check_needed(Listing{{}, "cp"}, renamed));

  testsupport::DesktopSyncEnv e;
  auto shared = e.shared();
  FolderMap folders;
  folders["root"] = SyncFolder{"/r", Listing{{{"folder:b", item("folder:b", "root", "B\xc3\xa9")}}, "cp"}, {}};
  // Known but never listed: this folder has no entry of its own in the text expected below, only
  // its item in the root's listing.
  folders["folder:b"] = SyncFolder{"/r/B", std::nullopt, {}};
  folders["folder:a"] = SyncFolder{"/r/A", Listing{{}, ""}, {}};
  ASSERT_TRUE(save_catalogue(*shared, folders));
  // Folders come in the order of their ids, so folder:a stands before the root, and their paths
  // are not written. The accented letter goes out as its two UTF-8 bytes; it sits in an ordinary
  // literal between the raw ones, since a raw string would keep the backslashes.
  EXPECT_EQ(testsupport::read_text(shared->catalogue_path()),
            R"({"folder:a":{"items":{},"checkpoint":""},"root":{"items":{"folder:b":{"id":"folder:b","parent":"root",)"
            R"("name":"B)" "\xc3\xa9" R"(","revision":null,"size":null,"available":true,"case_id":null,)"
            R"("metadata_version":null}},"checkpoint":"cp"}})");
  EXPECT_EQ(std::distance(fs::directory_iterator(shared->catalogue_path().parent_path()), fs::directory_iterator()), 2)
      << "the catalogue and the root folder: no temporary file left";
  // A catalogue that cannot be moved into place leaves the old one.
  fs::remove(shared->catalogue_path());
  // A file cannot be renamed over a directory, so the last step of the save fails. Unlike a
  // missing permission, this also holds when the tests run as root.
  fs::create_directory(shared->catalogue_path());
  EXPECT_EQ(save_catalogue(*shared, folders).error().kind(), DesktopSyncError::Kind::LocalProvider);
  EXPECT_TRUE(fs::is_directory(shared->catalogue_path()));
}

// Between whole writes, the catalogue takes the parts of the folders that changed, and the
// two files read together give the map: a record cut short by a crash is left out alone,
// and a journal that outgrows the whole is folded into it.
TEST(Catalogue, ChangesAreWrittenByTheirFoldersAndReadBackWhole) {
  testsupport::DesktopSyncEnv e;
  auto shared = e.shared();
  const auto dir = shared->catalogue_path().parent_path();
  const auto journal = catalogue_journal_path(shared->catalogue_path());
  FolderMap folders = two_folders_below_root();
  ASSERT_TRUE(save_catalogue(*shared, folders));
  EXPECT_FALSE(fs::exists(journal)) << "the first write is the whole";
  const auto whole = testsupport::read_text(shared->catalogue_path());

  // Two kinds of change in one save: an item revised and a folder gone. Both have to be readable
  // from the journal, as the whole is not rewritten.
  folders["folder:a"].listing.edit().items.at("document:d").revision = "r2";
  folders.erase("folder:b");
  ASSERT_TRUE(save_catalogue(*shared, folders));
  EXPECT_EQ(testsupport::read_text(shared->catalogue_path()), whole) << "the whole is not written again";
  const auto records = testsupport::read_text(journal);
  EXPECT_EQ(records.find("\"root\""), std::string::npos) << "an unchanged folder is not written: " << records;
  ASSERT_TRUE(save_catalogue(*shared, folders));
  EXPECT_EQ(testsupport::read_text(journal), records) << "nothing changed: nothing written";

  auto read = read_catalogue(dir);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u) << "folder:b went";
  EXPECT_EQ(read->at("folder:a").items.at("document:d").revision, "r2");

  // A crash in the middle of a record: the records before it hold, and the next connection
  // appends past it.
  { std::ofstream(journal, std::ios::app) << R"({"folder":"folder:a","listing":{"items":{)"; }
  // The cut record starts folder:a with no items in it. Had it been applied, document:d would be
  // gone, so finding r2 shows that it was dropped and the record before it kept.
  read = read_catalogue(dir);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("folder:a").items.at("document:d").revision, "r2");
  // The catalogue is loaded twice: once as the new connection's own state, and once as a separate
  // map to change and save. Reading r3 back then shows that the new record was not swallowed by
  // the cut one before it.
  auto again = e.shared(*load_catalogue(dir));
  auto loaded = *load_catalogue(dir);
  loaded.at("folder:a").listing.edit().items.at("document:d").revision = "r3";
  ASSERT_TRUE(save_catalogue(*again, loaded));
  read = read_catalogue(dir);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("folder:a").items.at("document:d").revision, "r3");

  // A change bigger than the whole: the whole is written and the journal goes.
  auto& big = loaded.at("folder:a").listing.edit();
  // 2000 new items beside document:d make the 2001 counted below. Their records far outgrow a
  // whole that held only a few entries, so this save has to fold the journal.
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "document:" + std::to_string(100000 + i);
    big.items.emplace(id, item(id, "folder:a", "n" + std::to_string(i) + ".pdf", "r", 1));
  }
  ASSERT_TRUE(save_catalogue(*again, loaded));
  EXPECT_FALSE(fs::exists(journal));
  read = read_catalogue(dir);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("folder:a").items.size(), 2001u);
  // The root and folder:a. The removal of folder:b stood only in the journal, so it must have been
  // carried into the new whole before the journal went.
  EXPECT_EQ(read->size(), 2u);
}

// A change costs what it changed: the entries it touched are appended, whatever the size of
// their folder, and a checkpoint that moved alone writes nothing until the folder's next
// change takes it along. The two files read together give the map, checkpoints aside.
TEST(Catalogue, AChangeWritesTheEntriesItChangedAndAMovedCheckpointNothing) {
  testsupport::DesktopSyncEnv e;
  auto shared = e.shared();
  const auto dir = shared->catalogue_path().parent_path();
  const auto journal = catalogue_journal_path(shared->catalogue_path());
  FolderMap folders = two_folders_below_root();
  Listing big;
  // Writing this folder out again would take hundreds of kilobytes, so the limit of 1024 bytes in
  // each step below tells records of single entries from a record of the folder.
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "document:" + std::to_string(100000 + i);
    big.items.emplace(id, item(id, "folder:a", "document " + std::to_string(i) + ".pdf", "r1", 48 * 1024));
  }
  big.checkpoint = "c2";
  folders["folder:a"].listing = std::move(big);
  ASSERT_TRUE(save_catalogue(*shared, folders));
  const auto whole = testsupport::read_text(shared->catalogue_path());
  ASSERT_GT(whole.size(), 256u * 1024) << "a folder bigger than the journal's floor";
  // Works on a copy: the listing stays as it was until the step puts the item back, so the change
  // passes through put() and nothing else.
  auto revised = [&](const std::string& id, const std::string& revision) {
    Item i = folders.at("folder:a").listing->items.at(id);
    i.revision = revision;
    return i;
  };
  // The steps hold on to this reference, so folder:a must stay in the map until the loop is over.
  auto& a = folders.at("folder:a").listing;
  // The steps build on each other and must run in this order. Starting from 3000 items, the first
  // keeps the number, the second takes one out and adds one, the third touches no item and the
  // last takes one out, which leaves 2999.
  struct Step {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> written;  // the item ids whose records are appended
  } steps[] = {
      {"one revision", [&] { a.put("document:100007", revised("document:100007", "r2")); }, {"document:100007"}},
      {"a listing replaced by one with an item gone and one new",
       [&] {
         // A full copy with two differences, put in as a new listing. Only those two may be
         // written, so what changed has to be found by comparing entries and not from the listing
         // having been replaced.
         Listing next = *a;
         next.items.erase("document:100008");
         next.items.emplace("document:999", item("document:999", "folder:a", "new.pdf", "r1", 5));
         a.replace(std::move(next));
       },
       {"document:100008", "document:999"}},
      {"checkpoints moved alone",
       [&] {
         // Every folder's checkpoint moves, yet the journal must not grow. Losing such a move
         // costs little: the file keeps an older checkpoint with the same items.
         for (auto& [id, folder] : folders)
           if (folder.listing) folder.listing.set_checkpoint("seq-2");
       },
       {}},
      {"an item gone, its checkpoint with it",
       [&] {
         a.erase("document:100009");
         a.set_checkpoint("seq-3");
       },
       {"document:100009"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Before the first step there is no journal yet, which counts as an empty one.
    const auto before = fs::exists(journal) ? testsupport::read_text(journal) : std::string();
    step.change();
    ASSERT_TRUE(save_catalogue(*shared, folders));
    EXPECT_EQ(testsupport::read_text(shared->catalogue_path()), whole) << "the whole is not written again";
    const auto after = fs::exists(journal) ? testsupport::read_text(journal) : std::string();
    // Also guards the next line: substr throws when it starts past the end, as it would had the
    // journal been folded or cut.
    ASSERT_GE(after.size(), before.size());
    const auto appended = after.substr(before.size());
    EXPECT_LT(appended.size(), 1024u) << appended.substr(0, 300);
    // The quotes are part of the search, so an id is not found inside a longer one that begins the
    // same way.
    for (const auto& id : step.written) EXPECT_NE(appended.find("\"" + id + "\""), std::string::npos) << id;
    if (step.written.empty()) {
      EXPECT_EQ(appended, "");
    }
    auto read = read_catalogue(dir);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 3u);
    const auto& held = read->at("folder:a").items;
    ASSERT_EQ(held.size(), a->items.size());
    // Both are walked in step, which is sound only because their sizes were asserted equal first;
    // otherwise j could run past its end.
    for (auto i = held.begin(), j = a->items.begin(); i != held.end(); ++i, ++j) {
      EXPECT_EQ(i->first, j->first);
      EXPECT_TRUE(item_eq(i->second, j->second)) << i->first;
    }
  }
  EXPECT_EQ(read_catalogue(dir)->at("folder:a").checkpoint, "seq-3") << "carried by the folder's next change";

  // A record of changed entries cut short by a crash is left out alone; the next connection
  // appends past it, and the whole, once written, holds the last checkpoints too.
  { std::ofstream(journal, std::ios::app) << R"({"folder":"folder:a","items":{"document:100010":null)"; }
  // The cut record gives document:100010 as null. Had it been applied the item would be gone, so
  // its presence shows that the record was left out.
  auto read = read_catalogue(dir);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->at("folder:a").items.contains("document:100010"));
  auto again = e.shared(*load_catalogue(dir));
  {
    const auto before = testsupport::read_text(journal);
    // Taking the lock can fail, so the result is checked before use; of the two stars below, the
    // first reaches the guard and the second the map. Change and save happen under the same lock,
    // on the connection's own map.
    auto live = again->folders().lock();
    ASSERT_TRUE(live);
    (*live)->at("folder:a").listing.erase("document:100011");
    ASSERT_TRUE(save_catalogue(*again, **live));
    EXPECT_LT(testsupport::read_text(journal).size() - before.size(), 1024u) << "what was loaded counts as written";
  }
  read = read_catalogue(dir);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->at("folder:a").items.contains("document:100011"));
  EXPECT_TRUE(read->at("folder:a").items.contains("document:100010"));
  // 3000 less the three taken out: 100008, 100009 and 100011. Adding document:999 would make it
  // one more, but 100008 had already made room for it, so 2999 became 2998 with the last removal.
  EXPECT_EQ(read->at("folder:a").items.size(), 2998u);
}

// After a look, the catalogue takes the looked folder's record alone only while everything
// else was written already: a change another folder still waits to have written goes with it.
TEST(Catalogue, ALookWritesItsFolderAloneOnlyWhenNothingElseWaits) {
  testsupport::DesktopSyncEnv e;
  auto shared = e.shared();
  const auto journal = catalogue_journal_path(shared->catalogue_path());
  FolderMap folders = two_folders_below_root();
  ASSERT_TRUE(save_catalogue(*shared, folders));
  // Does what a look does: the stamp is read before the listing goes in, so the look's own change
  // is newer than it, and a change made earlier but not yet written can be told apart. Reading it
  // afterwards would blur the two. Making the text and writing it are separate calls.
  auto look = [&](const std::string& id, Listing listing) {
    const auto before = SharedListing::latest_stamp();
    folders[id].listing = std::move(listing);
    auto text = catalogue_text_after_look(*shared, folders, id, before);
    ASSERT_TRUE(text);
    ASSERT_TRUE(write_catalogue(*shared, std::move(*text)));
  };

  look("folder:b", Listing{{{"document:e", item("document:e", "folder:b", "e.pdf", "r1", 1)}}, "c3"});
  const auto records = testsupport::read_text(journal);
  EXPECT_NE(records.find("document:e"), std::string::npos);
  EXPECT_EQ(records.find("\"root\""), std::string::npos) << records;

  // folder:a changes and is not saved; the next look writes it as well.
  folders["folder:a"].listing.edit().items.at("document:d").revision = "r2";
  // This look alone would only need folder:b. Finding folder:a's r2 in the file afterwards shows
  // that the waiting change was not passed over.
  look("folder:b", Listing{{{"document:f", item("document:f", "folder:b", "f.pdf", "r1", 1)}}, "c4"});
  auto read = read_catalogue(shared->catalogue_path().parent_path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("folder:a").items.at("document:d").revision, "r2");
  EXPECT_TRUE(read->at("folder:b").items.contains("document:f"));

  // A folder that went (its parent's listing written without it): the next look drops it.
  folders.erase("folder:a");
  folders["root"].listing = Listing{{}, "c5"};
  look("folder:b", Listing{{}, "c6"});
  read = read_catalogue(shared->catalogue_path().parent_path());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->contains("folder:a"));
  EXPECT_TRUE(read->at("folder:b").items.empty());
}

TEST_F(FakeTree, AListingCallbackAnswersExactlyOnce) {
  // The catalogue cannot be written: the children are transferred all the same, the
  // failure is only logged, and nothing is answered after the transfer.
  fs::create_directory(shared->catalogue_path());
  // The empty identity is the root's, as split_identity reads it.
  RecordedListing ok(shared->port(), root(), "");
  on_fetch_placeholders(*shared, ok);
  EXPECT_EQ(ok.transfers, 1);
  EXPECT_EQ(ok.fails, 0);
  EXPECT_TRUE(ok.disabled);
  ASSERT_EQ(ok.sent.size(), 1u);
  EXPECT_EQ(ok.sent[0].identity, kMatter);
  EXPECT_TRUE(fs::exists(root() / "Matter One"));
  {
    // The lock is held only inside this block, because the callbacks below work on the same map.
    auto folders = shared->folders().lock();
    EXPECT_TRUE((*folders)->at("root").listing) << "listed in memory; saved by the next change";
    EXPECT_TRUE((*folders)->contains(kMatter));
  }

  // Failures before a transfer are answered once, with a failure.
  struct Case {
    // Each arrangement spoils one request: the injected 500 is used up by its own row. Releasing
    // the connection is not undone until after the loop, so that row has to stay last.
    std::string identity;
    std::function<void()> arrange;
  } cases[] = {
      {kFolder, [] {}},  // not known: never listed in its parent
      {"folder:\xff", [] {}},
      {kMatter, [&] { service.inject("GET /desktop/v1/children", {.status = 500, .times = 1}); }},
      {kMatter, [&] { shared->set_active(false); }},
  };
  for (const auto& c : cases) {
    c.arrange();
    RecordedListing r(shared->port(), root() / "Matter One", c.identity);
    on_fetch_placeholders(*shared, r);
    EXPECT_EQ(r.transfers, 0) << c.identity;
    EXPECT_EQ(r.fails, 1) << c.identity;
  }
  shared->set_active(true);
}

// The root is listed under the old matter name, the service then renames the matter, and the
// folder is asked for again. Handing over the new name at once would put a second folder beside
// "Matter One", so the callback answers with no children and leaves the rename to the refresh.
TEST_F(FakeTree, TheRootWaitsForItsMatterNamesBeforeAnyTransfer) {
  ASSERT_TRUE(programs->list(root()));
  change(kMatter, [](Node& n) { n.name = "Matter Renamed"; });
  ASSERT_TRUE(enable_population(*shared, root()));
  // Kept to show that the callback does not store the new name: the next pass has to find the old
  // one to see that there is something to rename.
  const auto catalogue = testsupport::read_text(shared->catalogue_path());
  RecordedListing r(shared->port(), root(), "");
  on_fetch_placeholders(*shared, r);
  EXPECT_EQ(r.transfers, 1);
  EXPECT_TRUE(r.sent.empty()) << "answered with nothing; reconciliation renames the matter first";
  EXPECT_EQ(testsupport::read_text(shared->catalogue_path()), catalogue);
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(identity(root() / "Matter Renamed"), kMatter);
}

TEST_F(FakeTree, ContentArrivesInWholeChunksAndFailuresAnswerOnce) {
  RecordedFetch big("document:" + kBig + "|r1", kBigSize);
  on_fetch_data(*shared, big);
  EXPECT_EQ(big.fails, 0);
  // Chunks of 1 MiB, only the last one shorter: 1,048,576 + 1,048,576 + 524,288 = 2,621,440 bytes,
  // which is kBigSize.
  EXPECT_EQ(big.chunks, (std::vector<std::pair<std::uint64_t, std::size_t>>{
                            {0, 1'048'576}, {1'048'576, 1'048'576}, {2'097'152, 524'288}}));
  EXPECT_EQ(big.lengths, std::vector<std::uint64_t>{kBigSize});
  EXPECT_EQ(big.bytes, generated(kBigSize));

  struct Case {
    std::string what, identity;
    std::function<void()> arrange;
  } cases[] = {
      {"no revision", "document:" + kBrief, [] {}},
      {"not a document", "case:" + kCaseId + "|r1", [] {}},
      {"revision the service never had", "document:" + kBrief + "|r9", [] {}},
      {"connection released", "document:" + kBrief + "|r1", [&] { shared->set_active(false); }},
      {"body cut short", "document:" + kBrief + "|r1",
       [&] { service.inject("GET /content", {.truncate = true, .times = 1}); }},
  };
  for (const auto& c : cases) {
    // Undoes the row that released the connection, so the rows here do not depend on their order.
    shared->set_active(true);
    c.arrange();
    RecordedFetch r(c.identity, 21);
    on_fetch_data(*shared, r);
    // Nothing is asked about the bytes, since some may have been handed over before a body was cut
    // short. What counts is one failure and no length set.
    EXPECT_EQ(r.fails, 1) << c.what;
    EXPECT_TRUE(r.lengths.empty()) << c.what << ": never taken for the whole content";
  }
  shared->set_active(true);
}

TEST_F(FakeTree, AnUpdateNeverGivesOnePlaceholderAnothersIdentity) {
  ASSERT_TRUE(programs->list(case_folder()));
  // Another document's placeholder sits where the listing now puts this one.
  const Item other = item("document:" + uid(60), kCase, "brief.pdf", "o1", 5);
  const auto spot = case_folder() / "brief.pdf";
  ASSERT_TRUE(shared->port().remove_file(spot));
  ASSERT_TRUE(create_placeholder(*shared, case_folder(), other));
  Item brief = item("document:" + kBrief, kCase, "brief.pdf", "r1", 21);
  Item newer = brief;
  newer.revision = "r2";
  FirstSeen seen;
  // The listing says r1 of the brief is here and r2 is wanted, but the placeholder on disk carries
  // another document's id. The update must go by the identity on disk, not by the name, and leave
  // it as it is.
  auto r = update_placeholder(*shared, case_folder(), spot, &brief, newer, seen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Local file provider: " + std::string(kOtherItemsPlaceholder));
  EXPECT_EQ(identity(spot), "document:" + uid(60) + "|o1");

  // Its own placeholder moves on to the new revision, its content let go.
  ASSERT_TRUE(shared->port().remove_file(spot));
  ASSERT_TRUE(create_placeholder(*shared, case_folder(), brief));
  // Reading brings the content onto the disk, so the partial state found after the update shows
  // that it was really let go.
  ASSERT_TRUE(programs->read(spot));
  // Compared with true because the result holds a bool: a plain truth test would only tell success
  // from an error and would pass for a held false too.
  EXPECT_EQ(update_placeholder(*shared, case_folder(), spot, &brief, newer, seen), true);
  EXPECT_EQ(identity(spot), "document:" + kBrief + "|r2");
  EXPECT_EQ(state(spot), ps::kPlaceholder | ps::kInSync | ps::kPartial);
  // Nor does a removal take what is no longer that revision's.
  ASSERT_TRUE(remove_placeholder(*shared, spot, brief));
  // The removal was asked for with the r1 item while the disk has r2. It answers success and
  // leaves the placeholder where it is.
  EXPECT_EQ(identity(spot), "document:" + kBrief + "|r2");
}

TEST_F(FakeTree, AMissingFileComesBackAfterItsGraceAndAReadOnlyDocumentBecomesWritable) {
  ASSERT_TRUE(programs->list(case_folder()));
  const auto notes = case_folder() / "notes.txt";
  Item listed = item("document:" + kNotes, kCase, "notes.txt", "r1", 9);
  Item newer = listed;
  newer.revision = "r2";
  ASSERT_TRUE(shared->port().remove_file(notes));
  FirstSeen seen;
  // A held false, not an error: the file is missing for the first time, so only the moment is
  // noted in seen.
  EXPECT_EQ(update_placeholder(*shared, case_folder(), notes, &listed, listed, seen), false);
  // Here it is an error that is expected. Answering false would let a caller record r2 as done
  // while nothing on disk carries it.
  EXPECT_FALSE(update_placeholder(*shared, case_folder(), notes, &listed, newer, seen)) << "a new revision: not done yet";
  ASSERT_TRUE(seen.contains(listed.id));
  // Moves the first sighting back by the whole grace instead of waiting for it. The entry must
  // exist, as asserted above, or the brackets would make a new one.
  seen[listed.id] -= kMissingFileGrace;
  EXPECT_EQ(update_placeholder(*shared, case_folder(), notes, &listed, listed, seen), true);
  // The entry goes once the file is back, so a later disappearance starts a grace of its own.
  EXPECT_FALSE(seen.contains(listed.id));
  EXPECT_EQ(identity(notes), "document:" + kNotes + "|r1");

  ASSERT_TRUE(shared->port().set_readonly(notes, true));
  ASSERT_TRUE(shared->port().set_readonly(case_folder() / "att.pdf", true));
  const Item attachment = item(kAttachment, kCase, "att.pdf", "a1", 15);
  // The answer is false although the read-only mark is taken off, so false does not mean that
  // nothing on disk was touched. The attachment keeps its mark.
  EXPECT_EQ(update_placeholder(*shared, case_folder(), notes, &listed, listed, seen), false);
  EXPECT_EQ(update_placeholder(*shared, case_folder(), case_folder() / "att.pdf", &attachment, attachment, seen), false);
  EXPECT_FALSE(shared->port().stat(notes)->readonly);
  EXPECT_TRUE(shared->port().stat(case_folder() / "att.pdf")->readonly);
}

TEST_F(FakeTree, ListingIsIncrementalOnlyFromACompleteCheckpoint) {
  ASSERT_TRUE(programs->list(case_folder()));
  // Copied while the lock is held: the guard is a temporary that lives to the end of this
  // statement. A reference kept from here would be used without the lock.
  Listing stored = *shared->folders().lock().value()->at(kCase).listing;
  ASSERT_FALSE(stored.checkpoint.empty());
  // Lists the case with the given previous listing and answers the checkpoint its first request
  // carried. The log is cleared first, so requests from earlier calls are not taken for this
  // one's.
  auto sent_checkpoint = [&](const Listing* previous) -> std::optional<std::string> {
    service.clear_requests();
    auto r = list_folder(*shared, kCase, previous);
    EXPECT_TRUE(r) << r.error().text();
    auto sent = service.requests("GET /desktop/v1/children");
    return sent.empty() ? std::nullopt : sent.front().param("checkpoint");
  };
  EXPECT_EQ(sent_checkpoint(&stored), stored.checkpoint);
  Listing no_case = stored;
  // One item without its case_id is enough to give up the whole checkpoint; the same goes for a
  // metadata_version below.
  no_case.items.begin()->second.case_id.reset();
  EXPECT_EQ(sent_checkpoint(&no_case), std::nullopt);
  Listing no_version = stored;
  no_version.items.at("document:" + kBrief).metadata_version.reset();
  EXPECT_EQ(sent_checkpoint(&no_version), std::nullopt);
  Listing empty_checkpoint = stored;
  empty_checkpoint.checkpoint.clear();
  EXPECT_EQ(sent_checkpoint(&empty_checkpoint), std::nullopt);
  EXPECT_EQ(sent_checkpoint(nullptr), std::nullopt);
  // No items, but a checkpoint: nothing in it is incomplete, so the listing may still go on from
  // there.
  Listing nothing_yet{{}, stored.checkpoint};
  EXPECT_EQ(sent_checkpoint(&nothing_yet), stored.checkpoint);

  // A checkpoint the service no longer knows: asked once more in full.
  service.clear_requests();
  service.inject("GET /desktop/v1/children", {.status = 409, .times = 1});
  auto full = list_folder(*shared, kCase, &stored);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->items.size(), 4u);
  auto sent = service.requests("GET /desktop/v1/children");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].param("checkpoint"));
  // Both the request with the checkpoint and the full one get a 409. A third try would have
  // succeeded, so the failure shows that the second refusal goes to the caller.
  service.inject("GET /desktop/v1/children", {.status = 409, .times = 2});
  auto twice = list_folder(*shared, kCase, &stored);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().status(), 409);
}

TEST_F(FakeTree, ReconciliationLeavesAloneWhatItMustAndTriesAgainLater) {
  ASSERT_TRUE(programs->list(case_folder()));
  // A folder known but never opened is not listed by the pass.
  service.clear_requests();
  ASSERT_TRUE(refresh_all_folders(*shared));
  for (const auto& r : service.requests("GET /desktop/v1/children")) EXPECT_NE(r.param("container"), kFolder);
  EXPECT_EQ(shared->port().list(folder())->size(), 0u);

  // While a local move waits to be settled, nothing is changed.
  change("document:" + kBrief, [](Node& n) { n.name = "moved.pdf"; });
  // The waiting move belongs to the notes, yet it holds back the rename of the brief as well.
  shared->pending_moves().lock().value()->emplace("document:" + kNotes, PendingMove{});
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_TRUE(fs::exists(case_folder() / "brief.pdf"));
  shared->pending_moves().lock().value()->clear();
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_TRUE(fs::exists(case_folder() / "moved.pdf"));

  // A removed folder that still holds a file of the user's stays, and is tried again.
  ASSERT_TRUE(programs->list(folder()));
  ASSERT_TRUE(programs->save_new(folder() / "mine.txt", "mine"));
  service.remove_node(kFolder);
  service.remove_node("document:" + kBig);
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(programs->read(folder() / "mine.txt").value_or("?"), "mine");
  // The folder stays in its parent's listing on purpose: that is how the next pass still sees
  // something to remove.
  EXPECT_TRUE(shared->folders().lock().value()->at(kCase).listing->items.contains(kFolder));
  ASSERT_TRUE(shared->port().remove_file(folder() / "mine.txt"));
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(shared->folders().lock().value()->contains(kFolder));

  // A listing changed by another thread while the service was asked: this pass leaves it.
  change("document:" + kNotes, [](Node& n) { n.name = "notes renamed.txt"; });
  // Holds the answer back, which leaves time to change the listing while the request is under way.
  service.inject("GET /desktop/v1/children", {.delay = std::chrono::seconds(10), .times = 1});
  service.clear_requests();
  std::atomic<bool> done = false;
  // The thread uses locals by reference and must be joined before they go. Up to the join only
  // EXPECT checks are used: an ASSERT would return early and destroy a running thread, which ends
  // the process.
  std::thread pass([&] {
    EXPECT_TRUE(reconcile_folder(*shared, kCase));
    done = true;
  });
  EXPECT_TRUE(testsupport::eventually([&] { return count("GET /desktop/v1/children") > 0; }));
  // Made once the request has been seen, so the pass already started from the old listing. Getting
  // the lock here without waiting for the answer depends on the pass not holding it during the
  // request.
  shared->folders().lock().value()->at(kCase).listing.edit().checkpoint = "changed meanwhile";
  // The service may not be waiting yet: released until the pass is over.
  testsupport::eventually([&] {
    service.release();
    return done.load();
  });
  pass.join();
  EXPECT_TRUE(fs::exists(case_folder() / "notes.txt"));
  EXPECT_EQ(shared->folders().lock().value()->at(kCase).listing->checkpoint, "changed meanwhile");

  shared->set_active(false);
  EXPECT_EQ(refresh_all_folders(*shared).error().kind(), DesktopSyncError::Kind::SessionExpired);
  shared->set_active(true);
}

TEST_F(FakeTree, AMatterNeverTakesANameThatSomethingElseHolds) {
  ASSERT_TRUE(programs->list(root()));
  ASSERT_TRUE(programs->make_folder(root() / "Taken"));
  ASSERT_TRUE(programs->save_new(root() / "Taken" / "mine.txt", "mine"));
  change(kMatter, [](Node& n) { n.name = "Taken"; });
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(identity(root() / "Matter One"), kMatter) << "deferred";
  EXPECT_EQ(programs->read(root() / "Taken" / "mine.txt").value_or("?"), "mine");
  {
    auto folders = shared->folders().lock();
    // The old name stays and the checkpoint is emptied together. With the checkpoint kept, the
    // service would have no news on the next pass and the rename would be forgotten.
    EXPECT_EQ((*folders)->at("root").listing->items.at(kMatter).name, "Matter One");
    EXPECT_EQ((*folders)->at("root").listing->checkpoint, "");
  }
  // Tried again on every pass: once the name is free, the matter takes it.
  ASSERT_TRUE(shared->port().remove_file(root() / "Taken" / "mine.txt"));
  ASSERT_TRUE(shared->port().remove_dir(root() / "Taken"));
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(identity(root() / "Taken"), kMatter);
}

TEST_F(FakeTree, AMatterFolderRenamedLocallyGoesBackToItsServiceName) {
  ASSERT_TRUE(programs->list(matter()));
  // Moved through the port and not as another program would do it; the map still has the old path,
  // so the pass has to find the folder by its identity.
  ASSERT_TRUE(shared->port().move(matter(), root() / "Local Name", platform::MoveMode::NoReplace));
  // As after a restart: every stored checkpoint empty, so the root's pass looks at the disk.
  shared->folders().lock().value()->at("root").listing.edit().checkpoint.clear();
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(identity(matter()), kMatter);
  EXPECT_FALSE(fs::exists(root() / "Local Name"));
  EXPECT_EQ(shared->folders().lock().value()->at(kMatter).path, matter());
  EXPECT_EQ(programs->list(matter()).value_or(Names{"?"}), Names{"Case 1"});
}

TEST(MatterFolders, TemporaryNamesAndRebasing) {
  // The braces are dropped and the letters lowered, so each spelling of one id gives the same
  // temporary name.
  EXPECT_EQ(matter_temporary_name("matter:{00000000-0000-4000-8000-0000000000AB}"),
            ".quorvane-move-00000000-0000-4000-8000-0000000000ab");
  EXPECT_EQ(matter_temporary_name("matter:not-a-uuid"), std::nullopt);
  EXPECT_EQ(matter_temporary_name("case:" + uid(1)), std::nullopt);
  FolderMap folders;
  folders["matter:a"] = SyncFolder{"/r/A", std::nullopt, {}};
  folders["case:b"] = SyncFolder{"/r/A/B", std::nullopt, {}};
  folders["matter:z"] = SyncFolder{"/r/AB", std::nullopt, {}};
  Item a = item("matter:a", "root", "A");
  // The name is the one it has already: false, and nothing is changed.
  EXPECT_FALSE(rebase_matter_folder("/r", folders, a, "A"));
  // Changes both the item and the map: /r/A becomes /r/C, and the case below it goes from /r/A/B
  // to /r/C/B. /r/AB begins with the same text but is not below /r/A, so it stays.
  EXPECT_TRUE(rebase_matter_folder("/r", folders, a, "C"));
  EXPECT_EQ(a.name, "C");
  EXPECT_EQ(folders["matter:a"].path, fs::path("/r/C"));
  EXPECT_EQ(folders["case:b"].path, fs::path("/r/C/B"));
  EXPECT_EQ(folders["matter:z"].path, fs::path("/r/AB")) << "whole components only";
}

}  // namespace

}  // namespace placeholders_test
