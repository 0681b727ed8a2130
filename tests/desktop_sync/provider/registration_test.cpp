// The sync root of a session on the fake backend: folders, catalogue, recovery records,
// the stored session, start at log-on, the side-pane entry, registration and release.
#include "desktop_sync/provider/callbacks.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/desktop_entries.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/open_item.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/registration.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "desktop_sync/provider/stored_session.hpp"
#include "desktop_sync/provider/writing/writer.hpp"

#include "common/text/hex.hpp"
#include "desktop_sync/provider/writing/write_back.hpp"
#include "support/desktop_sync_env.hpp"
#include "support/file_manager.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace registration_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using testsupport::DesktopSyncEnv;
using testsupport::read_text;
using testsupport::write_text;

namespace {

// The parse result is dereferenced without a check, so pass literals that are known to be
// well-formed UUIDs.
common::Uuid uuid(std::string_view text) { return *common::parse_uuid(text); }

// symlink_status does not follow links, so a dangling link still counts as present. A lookup that
// fails for a reason other than absence gives a type other than not_found, so ec has to be tested
// as well, and after the call that sets it.
bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

TEST(SessionDataDir, OneFolderPerCredential) {
  const auto a = session_data_dir("/c", "abc"), b = session_data_dir("/c", "abd");
  EXPECT_EQ(a, session_data_dir("/c", "abc"));
  EXPECT_NE(a, b);
  // regex_match has to cover the whole name, so a prefix or suffix around the 64 lowercase hex
  // digits would fail. A three-letter credential therefore cannot be the folder name itself.
  EXPECT_TRUE(std::regex_match(a.filename().string(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(a.parent_path(), std::filesystem::path("/c/desktop-sync"));
}

TEST(LoadCatalogue, WalksFromTheRootAndRefusesBadEntries) {
  testsupport::TempDir tmp;
  const auto w = tmp.path();
  // No catalogue.json exists yet. That is not an error: the result holds the root alone, with no
  // listing, which differs from the empty file refused further down.
  auto root_only = load_catalogue(w);
  ASSERT_TRUE(root_only);
  ASSERT_EQ(root_only->size(), 1u);
  EXPECT_FALSE(root_only->at("root").listing);
  EXPECT_EQ(root_only->at("root").path, w / "Quorvane");

  // Builds one member of an items object. A folder is marked by a null revision and a file by "r".
  // The arguments go into the JSON unescaped, so they must contain no quotes or backslashes.
  auto item = [](std::string id, std::string parent, std::string name, bool folder) {
    return "\"" + id + "\":{\"id\":\"" + id + "\",\"parent\":\"" + parent + "\",\"name\":\"" + name + "\",\"revision\":" +
           (folder ? "null" : "\"r\"") + ",\"size\":null,\"available\":true,\"case_id\":null,\"metadata_version\":null}";
  };
  // Covers both accepted shapes of a folder entry: the root is an object with named fields, while
  // matter:1 is an array holding items and checkpoint by position. No listing mentions
  // folder:orphan, so the walk from the root does not reach it.
  const std::string good = "{\"root\":{\"items\":{" + item("matter:1", "root", "M", true) + "},\"checkpoint\":\"cp\"}," +
                           "\"matter:1\":[{" + item("document:1", "matter:1", "d.txt", false) + "},\"cp2\"]," +
                           "\"folder:orphan\":{\"items\":{},\"checkpoint\":\"\"}}";
  write_text(w / "catalogue.json", good);
  auto loaded = load_catalogue(w);
  ASSERT_TRUE(loaded);
  // The two entries are root and matter:1. document:1 is a file, so it appears in its parent's
  // listing and gets no entry of its own.
  EXPECT_EQ(loaded->size(), 2u) << "entries no folder reaches are dropped";
  EXPECT_EQ(loaded->at("matter:1").path, w / "Quorvane" / "M");
  // The file held "cp" and "cp2", but both come back empty: a stored checkpoint is not carried
  // over by a load, while the items are.
  EXPECT_EQ(loaded->at("root").listing->checkpoint, "");
  EXPECT_EQ(loaded->at("matter:1").listing->checkpoint, "");

  // In order: empty and blank text, a top level that is not an object, text after the closing
  // brace, an item whose parent (matter:9) is not the folder listing it, and three names that
  // cannot stand as a single path component here. One bad item fails the whole load instead of
  // being skipped.
  const std::string bad[] = {
      "",
      "  ",
      "[]",
      "{}x",
      "{\"root\":{\"items\":{" + item("document:1", "matter:9", "d", false) + "},\"checkpoint\":\"\"}}",
      "{\"root\":{\"items\":{" + item("document:1", "root", "..", false) + "},\"checkpoint\":\"\"}}",
      "{\"root\":{\"items\":{" + item("document:1", "root", "a/b", false) + "},\"checkpoint\":\"\"}}",
      "{\"root\":{\"items\":{" + item("document:1", "root", "a:b", false) + "},\"checkpoint\":\"\"}}",
      // A folder reached twice, and a cycle back to an ancestor.
      "{\"root\":{\"items\":{" + item("folder:1", "root", "A", true) + "," + item("folder:2", "root", "B", true) +
          "},\"checkpoint\":\"\"},\"folder:2\":{\"items\":{" + item("folder:1", "folder:2", "A", true) +
          "},\"checkpoint\":\"\"}}",
      "{\"root\":{\"items\":{" + item("folder:1", "root", "A", true) + "},\"checkpoint\":\"\"},\"folder:1\":{\"items\":{" +
          item("root", "folder:1", "R", true) + "},\"checkpoint\":\"\"}}",
  };
  for (const auto& text : bad) {
    write_text(w / "catalogue.json", text);
    auto r = load_catalogue(w);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), DesktopSyncError::Kind::InvalidData) << text;
  }
}

TEST(SyncRootError, KeepsTheCodeAndTheOwnTexts) {
  EXPECT_EQ(sync_root_error({ENOENT, {}}).io_error()->kind(), common::IoError::Kind::NotFound);
  // With an empty own text the message falls back to the system's wording and number; EEXIST is 17
  // on Linux. When a text is given, as for EBUSY below, it replaces both.
  EXPECT_EQ(sync_root_error({EEXIST, {}}).text(), "Local file provider: File exists (os error 17)");
  auto own = sync_root_error({EBUSY, "The placeholder has local changes that are not in sync"});
  EXPECT_EQ(own.text(), "Local file provider: The placeholder has local changes that are not in sync");
}

// ---- recovery records ------------------------------------------------------------------------

TEST(RecoveryFolder, BelongsToTheIdentityAndLivesInTheDataFolder) {
  DesktopSyncEnv e;
  Session s = DesktopSyncEnv::session();
  Session slashes = s;
  slashes.origin = "https://files.example///";
  slashes.credential = "another sign-in";
  // Trailing slashes of the origin and the credential do not count towards the identity, so the
  // same user signing in again is led back to the records left by the earlier sign-in.
  EXPECT_EQ(recovery_dir_of("/d", s), recovery_dir_of("/d", slashes));
  Session other_user = s;
  other_user.user_id = uuid("00000000-0000-4000-8000-000000000009");
  EXPECT_NE(recovery_dir_of("/d", s), recovery_dir_of("/d", other_user));
  // Not under the cache folder, which cleaners empty: the data folder.
  auto dir = prepare_session_dirs(s, e.env().data_dir, e.tmp.path() / "cache" / "desktop-sync" / "w");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, e.tmp.path() / "data" / "desktop-sync" / "recovery" / common::sha256_hex(recovery_identity_text(s)));
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  // The hashed text is the origin without its trailing slashes and the two ids, joined by bars.
  // Changing this format would give every identity a new folder name and leave existing records
  // behind under the old one.
  EXPECT_EQ(recovery_identity_text(slashes),
            "https://files.example|11111111-2222-4333-8444-555555555555|66666666-7777-4888-9999-aaaaaaaaaaaa");
}

// Makes a job that replaces a fixed document at revision r1. The operation id is random, so each
// job can be addressed on its own even though the target is shared; tests then set blocked,
// committed or another target as they need.
Job job_for(std::string name, bool directory = false) {
  Job job;
  job.operation = common::Uuid::random_v4();
  job.path = "/root/" + name;
  job.parent = "case:1";
  job.target = WriteTarget::replace("00000000-0000-4000-8000-0000000000d0", "r1");
  job.directory = directory;
  return job;
}

// Records left in the session's own writes folder are moved to the recovery folder. A record and
// its content copy share a stem, as in plain.json and plain.bytes, and a record is left where it
// is when moving it would lose or mismatch that pair.
TEST(PrepareSessionDirs, MovesOlderRecordsThatCanBePaired) {
  DesktopSyncEnv e;
  const Session s = DesktopSyncEnv::session();
  const auto w = e.tmp.path() / "session";
  const auto old = w / "writes";
  const auto rec = recovery_dir_of(e.env().data_dir, s);
  std::filesystem::create_directories(old);
  std::filesystem::create_directories(rec);
  // A fatal assertion needs a function returning void, and a failure here leaves this lambda but
  // not the test.
  auto put = [&](const std::filesystem::path& dir, const std::string& stem, bool directory = false) {
    ASSERT_TRUE(write_job(dir / (stem + ".json"), job_for(stem, directory)));
  };
  put(old, "plain");
  write_text(old / "plain.bytes", "p");
  // The recovery folder already has a taken.json, so neither older file moves: nothing is
  // overwritten, and the older record keeps its copy beside it.
  put(old, "taken");
  write_text(old / "taken.bytes", "older");
  write_text(rec / "taken.json", "already there");
  // A file job without its bytes has nothing to write back, so it stays behind. The folder job
  // below has no bytes either but does move, since a folder needs none.
  put(old, "no-copy");
  put(old, "folder", true);
  // Here the copy is already in the recovery folder while the record is not. The record moves and
  // joins the copy that is there; the older copy is neither used nor deleted.
  put(old, "both");
  write_text(old / "both.bytes", "older copy");
  write_text(rec / "both.bytes", "newer copy");
  // A record that does not parse is left alone, and it does not make the whole preparation fail.
  write_text(old / "broken.json", "{");
  ASSERT_TRUE(prepare_session_dirs(s, e.env().data_dir, w));

  EXPECT_TRUE(present(rec / "plain.json") && present(rec / "plain.bytes"));
  EXPECT_EQ(read_text(rec / "taken.json"), "already there");
  EXPECT_TRUE(present(old / "taken.json") && present(old / "taken.bytes"));
  EXPECT_TRUE(present(old / "no-copy.json") && !present(rec / "no-copy.json"));
  EXPECT_TRUE(present(rec / "folder.json"));
  EXPECT_TRUE(present(rec / "both.json"));
  EXPECT_EQ(read_text(rec / "both.bytes"), "newer copy");
  EXPECT_TRUE(present(old / "both.bytes"));
  EXPECT_TRUE(present(old / "broken.json") && !present(rec / "broken.json"));
}

// Wraps the environment's shared state in a connection by hand, without registering a root, so the
// tests can place records straight in the recovery folder and call the recovery functions on them.
class Recoveries : public ::testing::Test {
 protected:
  void SetUp() override {
    shared = e.shared();
    connection.emplace(shared->port().root_path(), shared);
  }
  void TearDown() override {
    // These connections were never registered: nothing to release.
    connection->shared.reset();
  }
  // The extension decides the kind of record: json for a pending one, recovery for one set aside.
  // Passing false for copy leaves out the bytes file. The check is an EXPECT because a fatal
  // assertion cannot be used in a function that returns a value.
  std::filesystem::path put(const std::string& stem, const std::string& ext, Job job, bool copy = true) {
    const auto record = shared->recovery_dir() / (stem + "." + ext);
    EXPECT_TRUE(write_job(record, job));
    if (copy) write_text(content_copy_path(record), "bytes");
    return record;
  }
  // Declared first and so destroyed last: the environment outlives the shared state and the
  // connection that were made from it.
  DesktopSyncEnv e;
  std::shared_ptr<SyncRootShared> shared;
  std::optional<SyncRootConnection> connection;
};

TEST_F(Recoveries, ListsPendingAndSetAsideEditsWithTheirCopies) {
  Job blocked = job_for("Blocked.docx");
  blocked.blocked = true;
  blocked.case_id = uuid("00000000-0000-4000-8000-0000000000ca");
  put("blocked", "recovery", blocked);
  put("pending", "json", job_for("Pending.txt"));
  // A target id that is not a UUID does not hide the edit. It is still listed, just without a
  // document id, so the user's bytes can be found.
  Job not_uuid = job_for("Odd.txt");
  not_uuid.target = WriteTarget::replace("not-a-uuid", "r");
  put("odd", "json", not_uuid);
  // This and the next four records must not be listed: a folder has no content to recover, a
  // committed job is already written, and the last two lack a usable copy.
  put("folder", "json", job_for("Folder", true), false);
  Job committed = job_for("Done.txt");
  committed.committed = WriteResult{uuid("00000000-0000-4000-8000-0000000000d0"), uuid("00000000-0000-4000-8000-0000000000e0")};
  put("done", "json", committed);
  put("nocopy", "json", job_for("NoCopy.txt"), false);
  // A directory stands where the copy should be, so a mere existence check would wrongly list this
  // record.
  std::filesystem::create_directory(shared->recovery_dir() / "dircopy.bytes");
  put("dircopy", "json", job_for("DirCopy.txt"), false);

  auto list = list_recoveries(*connection);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& r : *list) names.push_back(r.name);
  // Sorted because the order in which records are read from a folder is not fixed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Blocked.docx", "Odd.txt", "Pending.txt"}));
  for (const auto& r : *list) {
    if (r.name == "Blocked.docx") {
      EXPECT_TRUE(r.blocked);
      EXPECT_EQ(r.case_id, blocked.case_id);
      EXPECT_EQ(r.document_id, uuid("00000000-0000-4000-8000-0000000000d0"));
      EXPECT_EQ(r.content_path, shared->recovery_dir() / "blocked.bytes");
      EXPECT_EQ(r.parent, "case:1");
    }
    if (r.name == "Odd.txt") {
      EXPECT_FALSE(r.document_id);
    }
  }
  Job rootless = job_for("x");
  // The path ends in "..", which gives no file name to show. This one record makes the whole
  // listing fail, although the three good ones are still in the folder.
  rootless.path = "/a/..";
  put("rootless", "json", rootless);
  EXPECT_EQ(list_recoveries(*connection).error().kind(), DesktopSyncError::Kind::InvalidData);
  // The bad record is still in place, yet the error is now SessionExpired: the active flag is
  // checked before the records are looked at.
  shared->set_active(false);
  EXPECT_EQ(list_recoveries(*connection).error().kind(), DesktopSyncError::Kind::SessionExpired);
}

TEST_F(Recoveries, UnblockCommitsOrRemovesTheRecord) {
  const WriteResult written{uuid("00000000-0000-4000-8000-0000000000d0"), uuid("00000000-0000-4000-8000-0000000000e1")};
  Job aside = job_for("Aside.txt");
  auto aside_record = put("aside", "recovery", aside);
  Job blocked = job_for("Blocked.txt");
  blocked.blocked = true;
  auto blocked_record = put("blocked", "json", blocked);
  // Ids are UUIDs whatever their letter case: the record's is compared as one.
  Job upper = job_for("Upper.txt");
  upper.target = WriteTarget::replace("00000000-0000-4000-8000-0000000000D0", "r1");
  auto upper_record = put("upper", "json", upper);
  Job other = job_for("Other.txt");
  // This record's target ends in d9 while the written result names d0. The two must match, or an
  // edit would be marked as saved in another document.
  other.target = WriteTarget::replace("00000000-0000-4000-8000-0000000000d9", "r1");
  put("other", "json", other);

  // A record that was set aside is finished at this point, so it is removed together with its
  // copy. The pending one below is kept and marked as committed instead.
  ASSERT_TRUE(unblock_recovery(*connection, aside.operation, written));
  EXPECT_FALSE(present(aside_record) || present(content_copy_path(aside_record)));
  ASSERT_TRUE(unblock_recovery(*connection, aside.operation, written)) << "gone: no effect";

  ASSERT_TRUE(unblock_recovery(*connection, blocked.operation, written));
  // Read back from disk, since the local job still holds the values from before the call.
  auto now = parse_job(read_text(blocked_record));
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->blocked);
  EXPECT_EQ(now->committed, written);

  ASSERT_TRUE(unblock_recovery(*connection, upper.operation, written));
  EXPECT_EQ(parse_job(read_text(upper_record))->committed, written);
  EXPECT_EQ(unblock_recovery(*connection, other.operation, written).error().kind(), DesktopSyncError::Kind::InvalidData);
  Job create = job_for("New.txt");
  // A create target carries no document id to compare with the result, so it is refused just like
  // a mismatch.
  create.target = WriteTarget::create("case:1", "New.txt");
  put("create", "json", create);
  EXPECT_EQ(unblock_recovery(*connection, create.operation, written).error().kind(), DesktopSyncError::Kind::InvalidData);
  shared->set_active(false);
  EXPECT_EQ(unblock_recovery(*connection, blocked.operation, written).error().kind(),
            DesktopSyncError::Kind::SessionExpired);
}

// ---- stored session ---------------------------------------------------------------------------

TEST(StoredSession, ReadingRules) {
  const std::string t = "11111111-2222-4333-8444-555555555555", u = "66666666-7777-4888-9999-aaaaaaaaaaaa";
  const Session want{"c", uuid(t), uuid(u), "https://o/"};
  // Exactly what the serializer writes: this key order and no spaces. Reading is more lenient, as
  // the cases below show.
  const std::string obj = R"({"credential":"c","tenantId":")" + t + R"(","userId":")" + u + R"(","origin":"https://o/"})";
  EXPECT_EQ(serialize_session(want), obj) << "the stored text";
  // Accepted: whitespace around the text, another key order, unknown keys, and an array with the
  // four values by position. Refused: a short array, a missing field, trailing text, a malformed
  // UUID, a credential that is not a string, and a repeated key.
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {obj, true},
      {" \n" + obj + "\t ", true},
      {R"({"origin":"https://o/","userId":")" + u + R"(","x":[1],"tenantId":")" + t + R"(","credential":"c"})", true},
      {R"(["c",")" + t + R"(",")" + u + R"(","https://o/"])", true},
      {R"(["c",")" + t + R"(",")" + u + R"("])", false},
      {"{}", false},
      {"", false},
      {"   ", false},
      {obj + "x", false},
      {R"({"credential":"c","tenantId":")" + t + R"(","userId":")" + u + R"("})", false},
      {R"({"credential":"c","tenantId":"nope","userId":")" + u + R"(","origin":"o"})", false},
      {R"({"credential":1,"tenantId":")" + t + R"(","userId":")" + u + R"(","origin":"o"})", false},
      {R"({"credential":"c","credential":"d","tenantId":")" + t + R"(","userId":")" + u + R"(","origin":"o"})", false},
  };
  for (const auto& c : cases) {
    auto s = parse_stored_session(c.text);
    EXPECT_EQ(s.has_value(), c.reads) << c.text;
    // The second check against the expected session runs only on a successful parse, because s may
    // not be dereferenced otherwise.
    if (s && c.reads) {
      EXPECT_EQ(*s, want) << c.text;
    }
  }
}

TEST(StoredSession, LoadAndForget) {
  DesktopSyncEnv e;
  auto env = e.env();
  // No entry in the store is a success that holds nothing. An entry that does not parse, as put in
  // next, is an error, so callers can tell the two apart.
  EXPECT_EQ(*load_stored_session(e.credentials), std::nullopt);
  e.credentials.put_raw({std::string(kSessionService), std::string(kSessionUser)}, "{}");
  EXPECT_EQ(load_stored_session(e.credentials).error().kind(), DesktopSyncError::Kind::InvalidData);
  set_autostart(env, true);
  ASSERT_TRUE(e.desktop.autostart());
  // The stored text is still the unreadable "{}": forgetting does not depend on being able to
  // parse it.
  ASSERT_TRUE(forget_stored_session(env));
  EXPECT_FALSE(e.desktop.autostart()) << "start at log-on goes with the session";
  EXPECT_EQ(e.credentials.size(), 0u);
  ASSERT_TRUE(forget_stored_session(env)) << "nothing left to forget";

  set_autostart(env, true);
  // The store cannot be opened now, so forgetting reports an error, but the start at log-on must
  // be gone all the same. Otherwise a sign-out with a broken store would leave the program
  // starting by itself.
  e.credentials.set_faults({.open = "no bus"});
  auto r = forget_stored_session(env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Local file provider: failed to open secure storage: cannot reach the credential store: no bus");
  EXPECT_FALSE(e.desktop.autostart());
  e.credentials.set_faults({.read = "locked"});
  // A failed read gives a fixed text, without the store's own word "locked", whereas the failed
  // open above passes its cause on.
  EXPECT_EQ(load_stored_session(e.credentials).error().text(), "Local file provider: Could not read desktop sync credential");
}

TEST(Autostart, CommandLengthLimitAndFailuresStayQuiet) {
  DesktopSyncEnv e;
  auto env = e.env();
  // 245 units of path make 260 units of command text: the limit.
  e.exe = "/" + std::string(244, 'a');
  set_autostart(env, true);
  ASSERT_TRUE(e.desktop.autostart());
  EXPECT_EQ(e.desktop.autostart()->program, e.exe);
  EXPECT_EQ(e.desktop.autostart()->args, std::vector<std::string>{"--background"});
  const auto kept = e.exe;
  // One unit more than the path accepted above: a slash and 245 letters make 246.
  e.exe = "/" + std::string(245, 'a');
  set_autostart(env, true);
  EXPECT_EQ(e.desktop.autostart()->program, kept) << "refused; the earlier entry stays";
  // The last character takes four bytes in UTF-8, so this path is 246 bytes long. A limit counted
  // in bytes would refuse it.
  e.exe = "/" + std::string(241, 'a') + "\xf0\x9f\x98\x80";  // outside the BMP: two units, 245 in all
  set_autostart(env, true);
  EXPECT_EQ(e.desktop.autostart()->program, e.exe);
  e.desktop.fail_from(0);
  set_autostart(env, false);  // logged, nothing thrown back
  EXPECT_TRUE(e.desktop.autostart());
}

// ---- registration and release -------------------------------------------------------------------

class Registration : public ::testing::Test {
 protected:
  // The same folder that connect_session works out from the credential, so a test can put files
  // there before connecting.
  std::filesystem::path session_dir() { return session_data_dir(e.env().cache_dir, session.credential); }
  std::filesystem::path root() { return session_dir() / "Quorvane"; }
  DesktopSyncEnv e;
  Session session = DesktopSyncEnv::session();
};

TEST_F(Registration, ConnectLeavesTheNamedEntriesAndReleaseTakesThemAway) {
  auto connection = connect_session(session, e.env());
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_EQ(connection->root_path, root());
  auto fake = e.roots.find(root());
  ASSERT_TRUE(fake);
  EXPECT_TRUE(fake->connected());
  ASSERT_TRUE(connection->shared->active_flag());
  EXPECT_EQ(connection->shared->recovery_dir(), recovery_dir_of(e.env().data_dir, session));
  EXPECT_EQ(e.desktop.bookmarks(), (std::vector<std::pair<std::filesystem::path, std::string>>{{root(), "Quorvane"}}));
  EXPECT_EQ(e.credentials.peek({std::string(kSessionService), std::string(kSessionUser)}), serialize_session(session));
  EXPECT_EQ(connection->shared->folders().lock().value()->count("root"), 1u);

  // Planted so that the release has a catalogue to clear away; the session folder can go only once
  // it is empty.
  write_text(session_dir() / "catalogue.json", "{}");
  // A separate reference, so the flag and the recovery folder can still be read after the release,
  // whatever becomes of the connection's own pointer.
  auto shared = connection->shared;
  connection->release();
  EXPECT_FALSE(shared->active_flag());
  EXPECT_FALSE(fake->connected());
  EXPECT_TRUE(fake->unregistered());
  EXPECT_TRUE(e.desktop.bookmarks().empty());
  EXPECT_FALSE(present(root()));
  EXPECT_FALSE(present(session_dir() / "catalogue.json"));
  EXPECT_FALSE(present(session_dir()));
  EXPECT_TRUE(std::filesystem::is_directory(shared->recovery_dir())) << "the journal outlives every sign-in";
  // The stored session is the sign-out's to forget, not the release's.
  EXPECT_EQ(e.credentials.size(), 1u);
}

TEST_F(Registration, ReleaseKeepsAFolderThatStillHoldsFiles) {
  auto connection = connect_session(session, e.env());
  ASSERT_TRUE(connection);
  write_text(root() / "mine.txt", "mine");
  write_text(session_dir() / "catalogue.json", "{}");
  connection->release();
  EXPECT_EQ(read_text(root() / "mine.txt"), "mine");
  // The catalogue stays because the root folder stays. In the test above, with an empty root, both
  // go.
  EXPECT_TRUE(present(session_dir() / "catalogue.json"));
}

TEST_F(Registration, FailuresUndoWhatWasDone) {
  // A catalogue that does not load: nothing is registered, every time.
  std::filesystem::create_directories(session_dir());
  write_text(session_dir() / "catalogue.json", "[]");
  // Run twice to show that a failed attempt leaves nothing behind that lets the next one through.
  // The zero count below means the catalogue is loaded before the root is registered.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(connect_session(session, e.env()).error().kind(), DesktopSyncError::Kind::InvalidData);
  EXPECT_EQ(e.roots.registrations(), 0);
  std::filesystem::remove(session_dir() / "catalogue.json");

  // The side-pane entry cannot be written: removed again, root disconnected.
  e.desktop.fail_from(0);
  auto r = connect_session(session, e.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DesktopSyncError::Kind::LocalProvider);
  // find still returns the root, so registration had gone ahead before the entry failed. No
  // session was stored either, as that step comes after the entry.
  EXPECT_FALSE(e.roots.find(root())->connected());
  EXPECT_EQ(e.credentials.size(), 0u);

  // The session cannot be stored (a text over the store's limit): the connection just
  // made is released in full.
  e.desktop.stop_failing();
  Session long_session = session;
  long_session.credential = std::string(1200, 'c');
  auto too_long = connect_session(long_session, e.env());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "Local file provider: Could not save desktop sync credential");
  // The long credential has a data folder of its own, so root() would point at the wrong one here.
  auto fake = e.roots.find(session_data_dir(e.env().cache_dir, long_session.credential) / "Quorvane");
  ASSERT_TRUE(fake);
  EXPECT_FALSE(fake->connected());
  EXPECT_TRUE(fake->unregistered());
  EXPECT_TRUE(e.desktop.bookmarks().empty());

  // A registration the platform refuses.
  e.roots.fail_registrations(platform::SyncRootError{ENOTEMPTY, {}});
  EXPECT_EQ(connect_session(session, e.env()).error().text(), "Local file provider: Directory not empty (os error 39)");
}

TEST_F(Registration, CleanupOfAStoredSessionWritesNoEntryAndLeavesNothingRegistered) {
  EXPECT_TRUE(cleanup_stored_sync_root(session, e.env())) << "nothing there: nothing to do";
  EXPECT_EQ(e.roots.registrations(), 0);

  // With a root folder left over, cleanup has to register it and then release it, which is why the
  // fake knows this root afterwards.
  std::filesystem::create_directories(root());
  std::filesystem::create_directories(session_dir() / "writes");
  // A folder job, because it may move to the recovery folder without a content copy.
  ASSERT_TRUE(write_job(session_dir() / "writes" / "f.json", job_for("F", true)));
  ASSERT_TRUE(cleanup_stored_sync_root(session, e.env()));
  auto fake = e.roots.find(root());
  ASSERT_TRUE(fake);
  EXPECT_FALSE(fake->connected());
  EXPECT_TRUE(fake->unregistered());
  // Writing the entry first and then removing it would make two calls.
  EXPECT_EQ(e.desktop.calls(), 1u) << "only the release's removal of the entry";
  EXPECT_TRUE(e.desktop.bookmarks().empty());
  EXPECT_TRUE(present(recovery_dir_of(e.env().data_dir, session) / "f.json")) << "its journal records were gathered";
  EXPECT_FALSE(present(root()));
}

TEST_F(Registration, ACallbackOfAnInactiveRootFindsNothingToDo) {
  // Registered directly instead of through connect_session, so the connection is handed back while
  // its active flag is still unset.
  auto connection = register_sync_root(session, session_dir(), e.tmp.path() / "rec", false, e.env());
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->shared->active_flag());
  EXPECT_TRUE(e.desktop.bookmarks().empty());
  testsupport::FileManager fm(*e.roots.find(root()));
  // The listing fails with EIO instead of coming back empty, so a file manager cannot take the
  // folder for one without files.
  EXPECT_EQ(fm.list(root()).error(), EIO);
}

}  // namespace

}  // namespace registration_test
