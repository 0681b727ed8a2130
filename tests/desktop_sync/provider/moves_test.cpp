// Other programs' deletions and renames under the sync root, on the fake backend against
// the fake file service: deletions refused (temporary and backup kinds and the program's
// own aside), renames and moves written back before they happen, then settled into the
// catalogue by their completion or by the session pass.
#include "desktop_sync/provider/writing/moves.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "support/eventually.hpp"
#include "desktop_sync/tree_harness.hpp"
#include "support/log_capture.hpp"

#include <thread>

#include <unistd.h>

namespace moves_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using namespace treetest;

namespace {

using Kind = DesktopSyncError::Kind;

// The errno of a refused call, 0 when it succeeded.
int refusal(const std::expected<void, int>& r) { return r ? 0 : r.error(); }

// Parses without exceptions and gives "?" for a body that is no object or a member that is absent
// or no string, so a bad request fails a comparison and does not stop the test.
std::string member(const std::string& body, const std::string& key) {
  auto j = common::Json::parse(body, nullptr, false);
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string("?");
}

class Moves : public ::testing::Test, protected Harness {
 protected:
  void SetUp() override {
    // With an age of zero a pending move is due almost at once, so a test can call the session
    // pass without waiting.
    timings.move_due = std::chrono::milliseconds(0);
    ASSERT_FALSE(start(Backend::Fake));
    // The case and its folder are listed first, so that their items are in place before a test
    // touches them. The requests this causes are cleared below, which lets a test count from zero.
    ASSERT_TRUE(programs->list(case_folder()));
    ASSERT_TRUE(programs->list(folder()));
    service.clear_requests();
  }
  void TearDown() override { stop(); }

  // Acts as some other program, whose deletions and renames are subject to the rules. own() passes
  // this process's id, so the same calls count as the program's own.
  testsupport::FileManager other() { return testsupport::FileManager(*e.roots.find(root())); }
  testsupport::FileManager own() { return testsupport::FileManager(*e.roots.find(root()), ::getpid()); }
  fs::path notes() const { return case_folder() / "notes.txt"; }

  std::size_t pending() { return (*shared->pending_moves().lock())->size(); }
  // Names of the stored metadata records, kept in a folder beside the catalogue. If that folder
  // does not exist yet there are simply no records.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    const auto dir = shared->catalogue_path().parent_path() / "metadata";
    if (fs::exists(dir))
      for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<testsupport::FakeFileService::Logged> metadata_requests() {
    return service.requests("POST /desktop/v1/metadata");
  }
  // Builds the notice that would come before a rename, for tests that want to stop between the
  // notice and the rename. The source must still exist, since its identity and file id are read
  // from it. The caller's id differs from this process's, so it is not taken for the program
  // itself.
  platform::RenameNotice notice(const fs::path& from, const fs::path& to) {
    platform::RenameNotice n;
    n.source = from;
    n.target = to;
    n.identity = identity(from);
    n.file_id = *shared->port().file_id(from);
    n.caller = {::getpid() + 1};
    return n;
  }
};

TEST_F(Moves, DeletionsByOtherProgramsAreRefusedSaveTemporaryAndBackupKinds) {
  // The odd capitals are deliberate: the temporary and backup kinds are recognised whatever the
  // case of the extension.
  service.put_node(in_case({.id = "document:" + uid(40), .parent = kCase, .name = "draft.TMP", .revision = "r1"}));
  service.put_node(in_case({.id = "document:" + uid(41), .parent = kCase, .name = "copy.Bak", .revision = "r1"}));
  // A folder with a backup extension, to show that the exception for such names covers documents
  // alone.
  service.put_node(in_case({.id = "folder:" + uid(42), .parent = kCase, .name = "old.bak"}));
  ASSERT_TRUE(reconcile_folder(*shared, kCase));
  auto others = other(), mine = own();
  EXPECT_EQ(refusal(others.remove(notes())), EACCES);
  EXPECT_EQ(refusal(others.trash(notes())), EACCES) << "a move into the trash is a deletion";
  EXPECT_EQ(refusal(others.remove_dir(case_folder() / "old.bak")), EACCES) << "folders never go, whatever the name";
  EXPECT_TRUE(others.remove(case_folder() / "draft.TMP"));
  EXPECT_TRUE(others.remove(case_folder() / "copy.Bak"));
  // The two documents of the allowed kinds are gone; the folder old.bak and the rest are still
  // there after the refusals.
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{}),
            (Names{"Pleadings", "att.pdf", "brief.pdf", "notes.txt", "old.bak"}));
  EXPECT_TRUE(mine.remove(notes())) << "the program's own deletions go through";
  EXPECT_TRUE(mine.remove_dir(case_folder() / "old.bak"));
  // None of these deletions, allowed or refused, sent a metadata change to the service.
  EXPECT_TRUE(metadata_requests().empty());
}

// Only the last extension counts, in any case: a.docx.Bak is a backup, a.tmp.docx is not. A name
// that is just ".tmp" begins with its dot and so has no extension.
TEST(TempNames, TheExtensionDecides) {
  for (auto [name, temporary] : std::vector<std::pair<std::string, bool>>{
           {"a.tmp", true}, {"a.TMP", true}, {"a.docx.Bak", true}, {"a.tmpx", false}, {".tmp", false},
           {"a.", false}, {"tmp", false}, {"a.tmp.docx", false}})
    EXPECT_EQ(is_temp_or_backup_name(fs::path("/r") / name), temporary) << name;
}

TEST_F(Moves, ARenameIsWrittenBackBeforeItHappensAndSettledByItsCompletion) {
  const auto id = "document:" + kNotes;
  ASSERT_TRUE(other().rename(notes(), case_folder() / "Notes renamed.txt"));
  auto sent = metadata_requests();
  ASSERT_EQ(sent.size(), 1u);
  // The operation id is new for a change, so it is read out of the request and put into the
  // expected body below; the rest of the body is fixed text.
  const auto operation = common::parse_uuid(member(sent[0].body, "operation"));
  ASSERT_TRUE(operation);
  EXPECT_EQ(sent[0].body, R"({"operation":")" + operation->to_string() + R"(","item":")" + id +
                              R"(","baseMetadata":"m1","parent":")" + kCase +
                              R"(","name":"Notes renamed.txt","displayName":"Notes renamed.txt"})");
  EXPECT_EQ(service.node(id)->name, "Notes renamed.txt");
  // Settled: the catalogue follows the service, nothing is pending, the record is gone.
  auto item = catalogued(kCase, id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "Notes renamed.txt");
  // The version the service gave after the change is taken over as well, since the next change has
  // to name it as its base.
  EXPECT_EQ(item->metadata_version, service.node(id)->metadata_version);
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(records().empty());
  // Read back from disk, so this shows that the new name was saved and not just put into the live
  // map.
  EXPECT_NE(serialize_catalogue(read_catalogue(shared->catalogue_path().parent_path()).value_or(Catalogue{}))
                .find("Notes renamed.txt"),
            std::string::npos);
  EXPECT_EQ(programs->read(case_folder() / "Notes renamed.txt").value_or("?"), "notes one");

  // A move into another folder of the case under the same name sends no "name".
  ASSERT_TRUE(other().rename(case_folder() / "Notes renamed.txt", folder() / "Notes renamed.txt"));
  sent = metadata_requests();
  // The count runs on from the first rename, so the new request is the second one.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body.find(R"("name")"), std::string::npos);
  EXPECT_NE(sent[1].body.find(R"("parent":")" + kFolder + R"(")"), std::string::npos);
  // The item has left the listing of its old folder and stands in the new one, with its parent
  // changed to match.
  EXPECT_FALSE(catalogued(kCase, id));
  EXPECT_EQ(catalogued(kFolder, id)->parent, kFolder);
}

TEST_F(Moves, AMovedFolderTakesTheEntriesBelowItAlong) {
  const std::string exhibits = "folder:" + uid(50);
  service.put_node(in_case({.id = exhibits, .parent = kCase, .name = "Exhibits"}));
  ASSERT_TRUE(reconcile_folder(*shared, kCase));
  // Moves a folder whose listing is already known, so its own entry in the map of folders has to
  // follow it.
  ASSERT_TRUE(other().rename(folder(), case_folder() / "Exhibits" / "Pleadings"));
  auto folders = shared->folders().lock();
  // The path kept for the moved folder must follow, or later lookups below it would go to a place
  // that no longer exists.
  EXPECT_EQ((*folders)->at(kFolder).path, case_folder() / "Exhibits" / "Pleadings");
  EXPECT_TRUE((*folders)->at(exhibits).listing->items.contains(kFolder));
  // The listing the folder was taken out of is left with an empty checkpoint.
  EXPECT_EQ((*folders)->at(kCase).listing->checkpoint, "");
}

TEST_F(Moves, RenamesThatCannotBeWrittenBackAreRefusedAndLeaveTheItem) {
  auto others = other();
  struct Case {
    const char* what;
    fs::path target;
  };
  // Three targets that are refused on local knowledge alone: the check after each rename shows
  // that no request was sent.
  for (const auto& c : std::vector<Case>{{"into a folder of no case", matter() / "notes.txt"},
                                         {"into the root", root() / "notes.txt"},
                                         {"over another document", case_folder() / "brief.pdf"}}) {
    EXPECT_EQ(refusal(others.rename(notes(), c.target)), EACCES) << c.what;
    EXPECT_TRUE(metadata_requests().empty()) << c.what;
  }
  // The document that was to be overwritten still has its own content.
  EXPECT_EQ(programs->read(case_folder() / "brief.pdf").value_or("?"), "brief, first revision");

  // Refused by the service: nothing pending, the record stays, and the same change sent
  // again carries the same operation.
  service.inject("POST /desktop/v1/metadata", {.status = 409, .times = 2});
  EXPECT_EQ(refusal(others.rename(notes(), case_folder() / "n.txt")), EACCES);
  EXPECT_EQ(refusal(others.rename(notes(), case_folder() / "n.txt")), EACCES);
  auto sent = metadata_requests();
  ASSERT_EQ(sent.size(), 2u);
  // The record kept from the first attempt gives the second its operation id, so the service can
  // tell a repeat from a new change.
  EXPECT_EQ(member(sent[0].body, "operation"), member(sent[1].body, "operation"));
  // Two attempts at one change share a single record, and a refusal does not remove it.
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(programs->read(notes()));

  // Saving through a temporary name beside the document asks nothing of the service.
  ASSERT_TRUE(others.rename(notes(), case_folder() / "notes.txt.tmp"));
  // Still the two requests from before: the rename to a .tmp name was allowed without a new one.
  EXPECT_EQ(metadata_requests().size(), 2u);
}

TEST_F(Moves, OnlyOneWriteBackOfAnItemIsPendingAtATime) {
  const auto id = "document:" + kNotes;
  const auto file_id = *shared->port().file_id(notes());
  // Called directly, with no rename after it, so the move stays pending for the rest of the test.
  ASSERT_TRUE(write_back_metadata(*shared, id, notes(), case_folder() / "a.txt", file_id, false));
  auto second = write_back_metadata(*shared, id, notes(), case_folder() / "b.txt", file_id, false);
  // A different target makes no difference: while one change of the item is open, another is
  // refused before anything is sent.
  EXPECT_EQ(second.error().kind(), Kind::InvalidData);
  EXPECT_EQ(metadata_requests().size(), 1u);
  // With a move pending, no folder is reconciled.
  service.put_node(in_case({.id = "document:" + uid(60), .parent = kCase, .name = "later.txt", .revision = "r1"}));
  // The call succeeds but does nothing; the new document does not appear until the pending move is
  // out of the way.
  ASSERT_TRUE(reconcile_folder(*shared, kCase));
  EXPECT_FALSE(shared->port().stat(case_folder() / "later.txt"));
}

// Inside this test the name Moves stands for the locked map of pending moves and hides the fixture
// class.
TEST_F(Moves, AWriteBackHoldsNoLockWhileItsRequestIsOut) {
  using Moves = common::PoisonMutex<std::map<std::string, PendingMove>>;
  const auto id = "document:" + kNotes;
  const auto file_id = *shared->port().file_id(notes());
  // Long enough to keep the request open through the checks; release() further down ends the wait
  // early.
  service.inject("POST /desktop/v1/metadata", {.delay = std::chrono::seconds(60), .times = 1});
  // Written by the thread and read after join(), so it needs no lock.
  std::expected<void, DesktopSyncError> first;
  std::thread sending([&] { first = write_back_metadata(*shared, id, notes(), case_folder() / "a.txt", file_id, false); });
  // Waits until the request has reached the service. Before that, the checks below could run ahead
  // of the write-back they are about.
  EXPECT_TRUE(testsupport::eventually([&] { return !metadata_requests().empty(); }));
  // The service is answering: the pending moves can be looked at meanwhile...
  std::optional<Moves::Guard> moves;
  EXPECT_EQ(shared->pending_moves().try_lock(moves), Moves::TryResult::Acquired);
  // The lock is given back here because the calls below need the same map.
  moves.reset();
  // ...and the item stays claimed: a second write-back of it is refused unsent, its
  // completion finds nothing to settle yet, and no folder is reconciled.
  auto second = write_back_metadata(*shared, id, notes(), case_folder() / "b.txt", file_id, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Kind::InvalidData);
  // Reported as a success with nothing done: the service has not answered, so the completion must
  // neither settle the move nor drop it.
  EXPECT_TRUE(apply_local_move(*shared, id, case_folder() / "a.txt", file_id));
  EXPECT_EQ(pending(), 1u);
  service.put_node(in_case({.id = "document:" + uid(61), .parent = kCase, .name = "later.txt", .revision = "r1"}));
  EXPECT_TRUE(reconcile_folder(*shared, kCase));
  EXPECT_FALSE(shared->port().stat(case_folder() / "later.txt"));
  service.release();
  sending.join();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(metadata_requests().size(), 1u);
  // The service has accepted the change, yet the file is still at its old place, so the move stays
  // pending until it is carried out.
  EXPECT_EQ(pending(), 1u);
  // A refused write-back leaves no claim behind.
  const auto brief = case_folder() / "brief.pdf";
  // Refused because notes.txt is taken by another document. The count below stays at 1, so the
  // claim made for brief.pdf is gone again.
  EXPECT_FALSE(write_back_metadata(*shared, "document:" + kBrief, brief, case_folder() / "notes.txt",
                                   *shared->port().file_id(brief), false));
  EXPECT_EQ(pending(), 1u);
}

TEST_F(Moves, AMoveAllowedButNeverCarriedOutIsCarriedOutBySessionPass) {
  const auto id = "document:" + kNotes;
  const auto target = case_folder() / "moved.txt";
  // The notice is answered and the change sent to the service, but no rename follows, as when the
  // other program stops in between.
  ASSERT_EQ(on_notify_rename(*shared, notice(notes(), target)), platform::Verdict::Allow);
  ASSERT_EQ(pending(), 1u);
  // A completion for another item, or for a matter, changes nothing.
  on_rename_completion(*shared, {notes(), target, "document:" + kBrief + "|r1", 1, {}});
  on_rename_completion(*shared, {notes(), target, kMatter, 1, {}});
  EXPECT_EQ(pending(), 1u);

  // The pass finds the file still at its old place and moves it itself, then settles the catalogue
  // and removes the record.
  ASSERT_TRUE(retry_pending_moves(*shared));
  EXPECT_EQ(pending(), 0u);
  EXPECT_FALSE(shared->port().stat(notes()));
  EXPECT_EQ(programs->read(target).value_or("?"), "notes one");
  EXPECT_EQ(catalogued(kCase, id)->name, "moved.txt");
  EXPECT_TRUE(records().empty());
}

TEST_F(Moves, ACompletionWithoutATextIdentityIsMatchedByFileIdAndPlace) {
  const auto target = case_folder() / "moved.txt";
  const auto file_id = *shared->port().file_id(notes());
  ASSERT_TRUE(write_back_metadata(*shared, "document:" + kNotes, notes(), target, file_id, false));
  // Done through the port, so no completion arrives by itself; the test sends its own.
  ASSERT_TRUE(shared->port().move(notes(), target, platform::MoveMode::NoReplace));
  // The identity is not valid UTF-8 and cannot name an item, which leaves the file id and the
  // paths to go by. With the id one too high nothing matches.
  on_rename_completion(*shared, {notes(), target, "\xff\xfe", file_id + 1, {}});
  EXPECT_EQ(pending(), 1u) << "another file id";
  on_rename_completion(*shared, {notes(), target, "\xff\xfe", file_id, {}});
  EXPECT_EQ(pending(), 0u);
}

TEST_F(Moves, AMoveWhoseFileIsInNeitherPlaceIsDroppedAndHoldsNothingUp) {
  const auto target = case_folder() / "moved.txt";
  ASSERT_EQ(on_notify_rename(*shared, notice(notes(), target)), platform::Verdict::Allow);
  // Removes the file after the rename was allowed, so it is neither at the old path nor at the new
  // one.
  ASSERT_TRUE(shared->port().remove_file(notes()));
  // The pass succeeds although there is nothing to move. Were the entry kept, it would hold up
  // reconciliation, as another test here shows.
  ASSERT_TRUE(retry_pending_moves(*shared));
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(records().empty());
  // Reconciliation runs again and takes the item from the service, under its new name.
  ASSERT_TRUE(reconcile_folder(*shared, kCase));
  // An identity is the item's id and its revision with a bar between them. The new name comes from
  // the service, which took the change before the file was lost.
  EXPECT_EQ(identity(target), "document:" + kNotes + "|r1");
}

TEST_F(Moves, AMoveThatAnotherFileKeepsFromItsPlaceIsDroppedAndHoldsNothingUpForGood) {
  const auto target = case_folder() / "moved.txt";
  ASSERT_EQ(on_notify_rename(*shared, notice(notes(), target)), platform::Verdict::Allow);
  // Another program takes the new name before the rename is carried out.
  ASSERT_TRUE(programs->save_new(target, "another file"));
  testsupport::LogCapture log("quorvane::desktop_sync::sync_root::metadata_moves");
  // A taken target is no error of the pass: it gives the move up with a warning and leaves the
  // other program's file alone.
  ASSERT_TRUE(retry_pending_moves(*shared));
  EXPECT_EQ(pending(), 0u) << "held up past its time";
  EXPECT_EQ(log.warnings("cannot take its new place"), 1u);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(programs->read(target).value_or("?"), "another file") << "nothing is moved over it";
  // Reconciliation is no longer held up.
  service.put_node(in_case({.id = "document:" + uid(95), .parent = kCase, .name = "later.txt", .revision = "r1",
                            .content = "later"}));
  ASSERT_TRUE(reconcile_folder(*shared, kCase));
  EXPECT_EQ(identity(case_folder() / "later.txt"), "document:" + uid(95) + "|r1");
}

TEST_F(Moves, ASettleThatCannotSaveTheCatalogueChangesNothingAndIsRepeated) {
  const auto id = "document:" + kNotes;
  const auto target = case_folder() / "moved.txt";
  ASSERT_EQ(on_notify_rename(*shared, notice(notes(), target)), platform::Verdict::Allow);
  // The file is already in its new place, so settling the catalogue is all that is left to do.
  ASSERT_TRUE(shared->port().move(notes(), target, platform::MoveMode::NoReplace));
  // A folder with something in it where catalogue.json goes: it cannot be replaced.
  fs::remove(shared->catalogue_path());
  fs::create_directories(shared->catalogue_path() / "in the way");
  EXPECT_FALSE(retry_pending_moves(*shared));
  EXPECT_EQ(pending(), 1u);
  // The catalogue is saved before the live map changes. A failed save therefore leaves memory as
  // it was, and with the move and its record kept the step can be repeated.
  EXPECT_EQ(catalogued(kCase, id)->name, "notes.txt") << "the live map is untouched";
  EXPECT_EQ(records().size(), 1u);

  fs::remove_all(shared->catalogue_path());
  // The same pass again, now that the obstacle is gone. It finds the file at its target and
  // settles it without a second move.
  ASSERT_TRUE(retry_pending_moves(*shared));
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(catalogued(kCase, id)->name, "moved.txt");
  EXPECT_NE(testsupport::read_text(shared->catalogue_path()).find("moved.txt"), std::string::npos);
}

TEST_F(Moves, ARenameWithoutIdentityIsResolvedByItsPath) {
  // An editor renames its temporary file (no placeholder, no identity) over the document.
  platform::RenameNotice save;
  // No identity is set and the source path is in no listing, so the notice cannot be tied to an
  // item. It is allowed and nothing is sent.
  save.source = case_folder() / "~notes.swx";
  save.target = notes();
  EXPECT_EQ(on_notify_rename(*shared, save), platform::Verdict::Allow);
  EXPECT_TRUE(metadata_requests().empty());
  // A path that names a listed item is that item's move.
  platform::RenameNotice listed_path = notice(notes(), case_folder() / "by path.txt");
  // The identity is cleared while the source path stays, so the item can be found by its path
  // alone.
  listed_path.identity.clear();
  EXPECT_EQ(on_notify_rename(*shared, listed_path), platform::Verdict::Allow);
  ASSERT_EQ(metadata_requests().size(), 1u);
  EXPECT_NE(metadata_requests()[0].body.find("\"item\":\"document:" + kNotes + "\""), std::string::npos);
}

TEST_F(Moves, PathsAreFoundExactly) {
  EXPECT_EQ(*find_node_by_path(*shared, notes()), "document:" + kNotes);
  // A single dot in the path is dropped before the comparison, so this finds the same document.
  EXPECT_EQ(*find_node_by_path(*shared, case_folder() / "." / "notes.txt"), "document:" + kNotes);
  EXPECT_FALSE(*find_node_by_path(*shared, case_folder() / "Notes.txt")) << "another file on this file system";
  // A path from a callback has to be absolute; a relative one is refused.
  EXPECT_FALSE(resolve_callback_path("relative/notes.txt"));
  // A path with ".." is refused as it stands, not resolved to where it would lead.
  EXPECT_FALSE(resolve_callback_path(case_folder() / ".." / "x"));
}

TEST(DueMoves, OnlyMovesOlderThanTheAgeAreDue) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  std::map<std::string, PendingMove> moves;
  // Exactly two seconds old is not yet due, while one nanosecond more is. The time is passed in as
  // a value, so the limit can be tested without waiting.
  moves["a"].created = now - seconds(2);
  moves["b"].created = now - seconds(2) - nanoseconds(1);
  moves["c"].created = now;
  auto due = collect_due_moves(moves, now, seconds(2));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, "b");
}

// The key text is a JSON array in fixed order: item, base metadata, parent, name, display name. A
// change without a name has null in its place, so it differs from one that sends a name.
TEST(MetadataRecords, KeyTextAndRecordForm) {
  MetadataRequest r;
  r.item = "document:1";
  r.base_metadata = "m\"1";
  r.parent = "case:\x01";
  r.display_name = "é.txt";
  EXPECT_EQ(*metadata_change_json(r), R"(["document:1","m\"1","case:\u0001",null,"é.txt"])");
  r.name = "é.txt";
  EXPECT_EQ(*metadata_change_json(r), R"(["document:1","m\"1","case:\u0001","é.txt","é.txt"])");
  // A lone 0xff byte is not valid UTF-8. It gives an error and is not replaced, as a replacement
  // could make two different names look alike.
  r.name = "\xff";
  EXPECT_EQ(metadata_change_json(r).error().kind(), Kind::InvalidData);
  // A record is one JSON string holding a UUID, in capitals too. The bare UUID without quotes, an
  // array, and two strings in a row are refused below.
  EXPECT_TRUE(parse_metadata_record(R"("0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B")"));
  for (const char* bad : {"", "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", R"("not a uuid")", R"(["x"])", R"("a" "b")"})
    EXPECT_FALSE(parse_metadata_record(bad)) << bad;
}

}  // namespace

}  // namespace moves_test
