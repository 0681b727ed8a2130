// The write journal: record form, reading rules, atomic writes, scans, relocation and the
// proof that an edit is preserved before a file may go; the rename journal and the record of
// the files that stay local.
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/writing/journal_renames.hpp"
#include "desktop_sync/provider/writing/local_files.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/writing/write_back.hpp"
#include "desktop_sync/provider/writing/writer.hpp"

#include "support/desktop_sync_env.hpp"
#include "support/file_manager.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>

namespace journal_test {

using namespace quorvane;

// Sees every fsync of the program under test (this definition takes the place of the C
// library's), to show which folder is flushed and when.
namespace {
// Inode number of the folder being watched. Zero means no folder is watched, so flushes made
// outside the one test that sets it pass through uncounted.
std::atomic<ino_t> g_watched_folder{0};
std::atomic<int> g_folder_syncs{0};
// Whether the record could be found under its final name when the watched folder was last flushed.
// A later flush overwrites the answer, so it is read together with the count.
std::atomic<bool> g_record_in_place_at_sync{false};
// A plain string with no lock of its own. The test fills it before it sets g_watched_folder,
// because the hook reads it once that is non-zero.
std::string g_watched_record;
}  // namespace
// C linkage gives the function the plain symbol name fsync although it stands inside a namespace,
// which is what lets it take the place of the library's.
extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  // RTLD_NEXT finds the next definition after this one. An ordinary lookup by name could give back
  // this very function, and the call below would then recurse without end. The static keeps the
  // result of the first lookup.
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (g_watched_folder != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == g_watched_folder) {
    ++g_folder_syncs;
    // Asked before the real flush below, so the answer shows whether the record had its final name
    // by then. A record moved into place after the flush would read as false.
    g_record_in_place_at_sync = ::access(g_watched_record.c_str(), F_OK) == 0;
  }
  // The real flush still runs and its result goes back unchanged, so the code under test sees true
  // failures.
  return real(fd);
}

using namespace quorvane::desktop_sync;
using testsupport::read_text;
using testsupport::write_text;

namespace {

// Dereferences the result unchecked, so it may be given well-formed UUID text and nothing else.
common::Uuid uuid(std::string_view text) { return *common::parse_uuid(text); }

// The path holds a quote, a backslash, a tab and the control byte 0x01, so a test that writes this
// job also exercises JSON escaping.
Job sample_job() {
  Job job;
  job.operation = uuid("00000000-0000-4000-8000-000000000001");
  job.path = "/r/a \"q\"\\b\t\x01.txt";
  job.parent = "folder:1";
  job.target = WriteTarget::replace("doc", "rev");
  job.stamp = Stamp{1, 2, 3};
  return job;
}

// Sorted because a directory iterator gives entries in no set order. Hidden names are listed too,
// so a temporary file left behind would show up in a comparison.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A record with its required members and nothing else: no version, blocked, case_id or committed.
// Tests cut off its first character, the opening brace, to put other members in front.
constexpr std::string_view kMinimal =
    R"({"operation":"00000000-0000-4000-8000-000000000001","path":"/r/x","parent":"root",)"
    R"("target":{"parent":"root","name":"x"},"stamp":{"created":1,"updated":2,"size":3},"directory":false})";

TEST(JobRecord, ExactByteFormAndDefaults) {
  Job job = sample_job();
  EXPECT_EQ(*serialize_job(job),
            R"({"version":1,"operation":"00000000-0000-4000-8000-000000000001","path":"/r/a \"q\"\\b\t\u0001.txt",)"
            R"("parent":"folder:1","target":{"documentId":"doc","baseRevision":"rev"},)"
            R"("stamp":{"created":1,"updated":2,"size":3},"directory":false,"blocked":false,"case_id":null,)"
            R"("committed":null})");
  EXPECT_EQ(parse_job(*serialize_job(job)), job);
  // Now the three optional members hold values as well, so the round trip below covers them and
  // not just their defaults.
  job.blocked = true;
  job.case_id = uuid("00000000-0000-4000-8000-0000000000ca");
  job.committed = WriteResult{uuid("00000000-0000-4000-8000-0000000000d0"), uuid("00000000-0000-4000-8000-0000000000e0")};
  EXPECT_EQ(parse_job(*serialize_job(job)), job);

  // Absent optional members read as false / none; writing adds them. A record without a
  // version is of today's format.
  auto minimal = parse_job(kMinimal);
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->blocked);
  EXPECT_FALSE(minimal->case_id);
  EXPECT_FALSE(minimal->committed);
  // Search for the end of the record: the three members that were absent in the input are written
  // out with their default values.
  EXPECT_NE(serialize_job(*minimal)->find(R"("blocked":false,"case_id":null,"committed":null})"), std::string::npos);
  EXPECT_TRUE(serialize_job(*minimal)->starts_with(R"({"version":1,"operation":)"));
}

// The version told is the member's own JSON text, not a converted number: 1.0 is not taken for 1,
// and the string "1" is told with its quotes. A value beyond the signed 64-bit range is told in
// full too.
TEST(JobRecord, AnotherFormatVersionIsNeverRead) {
  const std::string rest(kMinimal.substr(1));
  // The last case shows how a long version is cut. Its JSON text is 2 + 60 + 2 = 64 characters;
  // the first 40 are kept, that is the bracket, the quote and 38 letters, and three dots follow.
  struct Case {
    std::string version;  // the member's JSON text; empty: none
    std::optional<std::string> unknown;  // the version told, when the record is not read
  } cases[] = {
      {"", std::nullopt},
      {"1", std::nullopt},
      {"2", "2"},
      {"0", "0"},
      {"-1", "-1"},
      {"1.0", "1.0"},
      {R"("1")", R"("1")"},
      {"null", "null"},
      {"18446744073709551615", "18446744073709551615"},
      {"[\"" + std::string(60, 'a') + "\"]", "[\"" + std::string(38, 'a') + "..."},
  };
  for (const auto& c : cases) {
    // With no version given, the brace and the rest make up kMinimal again. Otherwise the version
    // goes in as the first member.
    const std::string text = c.version.empty() ? "{" + rest : R"({"version":)" + c.version + "," + rest;
    auto job = decode_job(text);
    if (!c.unknown) {
      EXPECT_TRUE(job) << text;
      continue;
    }
    ASSERT_FALSE(job) << text;
    EXPECT_EQ(job.error().why, JobUnread::Why::UnknownVersion) << text;
    EXPECT_EQ(job.error().version, *c.unknown);
    // parse_job refuses the same text but gives no reason; decode_job is the one to call where the
    // reason matters.
    EXPECT_FALSE(parse_job(text));
  }
  // A later format is not read beyond its version, whatever its other members hold.
  auto later = decode_job(R"({"version":3,"operation":7,"changes":[{"path":"/r/x"}]})");
  // The operation here is a number, which today's format refuses. That the answer is still
  // UnknownVersion shows that the version is judged before the other members.
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().why, JobUnread::Why::UnknownVersion);
  // Today's format still needs its members.
  auto broken = decode_job(R"({"version":1,"operation":7})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().why, JobUnread::Why::Undecodable);
  // A repeated version makes the record undecodable even though both values are the known 1. It is
  // not reported as an unknown version.
  EXPECT_EQ(decode_job(R"({"version":1,"version":1,)" + rest).error().why, JobUnread::Why::Undecodable);
}

TEST(JobRecord, ReadingRules) {
  const std::string base(kMinimal);
  // Gives a copy of the minimal record with the first occurrence of one text replaced. The text
  // must occur in it, since replace throws when find has found nothing.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // White space around the record is allowed, other text after it is not. Member names are matched
  // by exact case, a repeated member is refused and an unknown one is ignored. An optional member
  // may be left out, yet null is no valid value for blocked. A target with a documentId and no
  // baseRevision is incomplete. A UUID in braces is accepted.
  struct Case {
    std::string text;
    bool decodes;
  } cases[] = {
      {"  \n" + base + "\r\n\t", true},
      {base + "x", false},
      {with(R"(,"directory":false)", ""), false},
      {with(R"("stamp":{"created":1,"updated":2,"size":3},)", ""), false},
      {with(R"("operation")", R"("Operation")"), false},
      {with(R"("directory":false)", R"("directory":false,"directory":true)"), false},
      {with(R"("directory":false)", R"("directory":false,"blocked":null)"), false},
      {with(R"("directory":false)", R"("directory":"no")"), false},
      {with(R"("directory":false)", R"("directory":false,"case_id":"nope")"), false},
      {with(R"("directory":false)", R"("directory":false,"extra":[1,{"a":2}])"), true},
      {with("00000000-0000-4000-8000-000000000001", "{00000000-0000-4000-8000-000000000001}"), true},
      {with(R"({"parent":"root","name":"x"})", R"({"documentId":"d"})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_job(c.text).has_value(), c.decodes) << c.text;
  // All four target members: read as Create.
  auto both = parse_job(with(R"({"parent":"root","name":"x"})",
                             R"({"documentId":"d","baseRevision":"r","parent":"root","name":"x"})"));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->target.as_create());
}

TEST(WriteJob, ReplacesAtomicallyAndLeavesNothingOnFailure) {
  testsupport::TempDir tmp;
  const auto record = tmp.path() / "op.json";
  ASSERT_TRUE(write_job(record, sample_job()));
  Job second = sample_job();
  second.blocked = true;
  ASSERT_TRUE(write_job(record, second));
  EXPECT_EQ(parse_job(read_text(record)), second);
  // The folder holds the record alone, so neither of the two writes left a temporary file beside
  // it.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"op.json"});

  // A path that is not text: refused, the earlier record untouched, no temporary file.
  Job bad = sample_job();
  bad.path = "/r/\xed\xa0\x80.txt";  // an unpaired surrogate's encoding
  auto r = write_job(record, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DesktopSyncError::Kind::InvalidData);
  // The record still decodes to the job written before, so the refusal came without damage to what
  // was already stored.
  EXPECT_EQ(parse_job(read_text(record)), second);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"op.json"});
  EXPECT_EQ(write_job("op.json", sample_job()).error().kind(), DesktopSyncError::Kind::InvalidData) << "no folder";
}

TEST(WriteJob, FlushesTheFolderOnceTheRecordIsInPlace) {
  testsupport::TempDir tmp;
  const auto record = tmp.path() / "op.json";
  struct stat st {};
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
  g_watched_record = record.string();
  g_folder_syncs = 0;
  // Set last, after the count is reset and the record's name is known, because from here on the
  // hook counts.
  g_watched_folder = st.st_ino;
  ASSERT_TRUE(write_job(record, sample_job()));
  // Watching ends before the checks, so a flush made later cannot change the numbers.
  g_watched_folder = 0;
  // A power loss after write_job returns cannot undo the move.
  EXPECT_EQ(g_folder_syncs, 1);
  // True only if the record was moved to its name before the folder was flushed. In the other
  // order the flush would not cover the new name.
  EXPECT_TRUE(g_record_in_place_at_sync);
}

TEST(ScanJournal, TakesOnlyRecordsAndPassesOverTheRest) {
  testsupport::TempDir tmp;
  const auto dir = tmp.path();
  // The files in the two loops below hold this same valid record, so their names alone decide
  // which of them are taken.
  const auto job = *serialize_job(sample_job());
  for (auto name : {"a.json", "b.recovery", "c.d.json"}) write_text(dir / name, job);
  // None of these is taken: the extension is matched by exact case, and a name that is just
  // ".json" has no extension at all in std::filesystem terms.
  for (auto name : {"e.JSON", ".json", "a.bytes", ".tmpAbC123", "f.txt"}) write_text(dir / name, job);
  write_text(dir / "broken.json", "{not a record");
  // Drops everything before the operation member and puts a version 2 in front, so the record
  // differs from a readable one in its version alone.
  const std::string later = R"({"version":2,)" + job.substr(job.find(R"("operation")"));
  write_text(dir / "later.json", later);
  write_text(dir / "later.bytes", "edit");
  // A folder with a record's name is passed over, and so is the symbolic link below, although it
  // leads to a valid record.
  std::filesystem::create_directory(dir / "sub.json");
  std::filesystem::create_symlink(dir / "a.json", dir / "link.json");
  testsupport::LogCapture log("quorvane::desktop_sync::sync_root::writes");
  auto scanned = scan_journal(dir);
  ASSERT_TRUE(scanned);
  std::vector<std::string> found;
  for (auto& [path, j] : *scanned) found.push_back(path.filename().string());
  // The scan promises no order here, so the names are sorted before they are compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a.json", "b.recovery", "c.d.json"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "broken.json")) << "an undecodable record stays";
  // A record of a later format stays as it is, told by its name and version.
  EXPECT_EQ(read_text(dir / "later.json"), later);
  EXPECT_EQ(log.warnings("later.json has format version 2"), 1u);
  // Exactly one, for broken.json: the record of a later format has its own warning and is not
  // reported as damaged as well.
  EXPECT_EQ(log.warnings("could not be decoded"), 1u);

  testsupport::TempDir empty;
  // An empty folder is a success with no records. A folder that does not exist is an error, so the
  // two cannot be mistaken for each other.
  EXPECT_TRUE(scan_journal(empty.path())->empty());
  auto missing = scan_journal(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DesktopSyncError::Kind::LocalProvider);
}

// The revision defaults to r1 as for a document; the case in the test below passes nullopt because
// it has none.
Item item(std::string id, std::string parent, std::string name, std::optional<std::string> revision = "r1") {
  Item i;
  i.id = std::move(id);
  i.parent = std::move(parent);
  i.name = std::move(name);
  i.revision = std::move(revision);
  return i;
}

// The catalogue is built by hand. The folder case:1 already has its new path, and folder:2 has no
// listing at all, which does not stop it from giving a path to a file that is to be created in it.
TEST(RelocateJob, FollowsTheCatalogueAndOtherwiseChangesNothing) {
  testsupport::DesktopSyncEnv e;
  FolderMap folders;
  folders["root"] = SyncFolder{"/s/Quorvane", Listing{{{"case:1", item("case:1", "root", "Case", std::nullopt)}}, ""}, {}};
  folders["case:1"] = SyncFolder{"/s/Quorvane/Case Renamed", Listing{{{"document:d", item("document:d", "case:1", "Doc.txt")}}, ""}, {}};
  folders["folder:2"] = SyncFolder{"/s/Quorvane/Other", std::nullopt, {}};
  auto shared = e.shared(std::move(folders));

  // A replace is found by its document id in the listings, so "d" matches the item document:d
  // wherever it is listed. A create follows the path of its target folder. If the document or the
  // folder is unknown, the job stays as it was and the call still succeeds. A doubled slash is no
  // difference between paths, so the third case counts as unchanged.
  struct Case {
    WriteTarget target;
    std::string parent;
    std::filesystem::path path;
    bool changed;
    std::string want_parent;
    std::filesystem::path want_path;
  } cases[] = {
      // The folder got a new name: the path follows, the parent stays.
      {WriteTarget::replace("d", "r1"), "case:1", "/s/Quorvane/Case/Doc.txt", true, "case:1", "/s/Quorvane/Case Renamed/Doc.txt"},
      // The document is listed under another folder now: both change.
      {WriteTarget::replace("d", "r1"), "folder:2", "/s/Quorvane/Other/Doc.txt", true, "case:1", "/s/Quorvane/Case Renamed/Doc.txt"},
      {WriteTarget::replace("d", "r1"), "case:1", "/s/Quorvane/Case Renamed//Doc.txt", false, "case:1", "/s/Quorvane/Case Renamed//Doc.txt"},
      {WriteTarget::replace("unlisted", "r1"), "case:1", "/x", false, "case:1", "/x"},
      {WriteTarget::create("folder:9", "New.txt"), "folder:9", "/x", false, "folder:9", "/x"},
      {WriteTarget::create("folder:2", "New.txt"), "folder:2", "/x", true, "folder:2", "/s/Quorvane/Other/New.txt"},
  };
  for (const auto& c : cases) {
    Job job = sample_job();
    job.target = c.target;
    job.parent = c.parent;
    job.path = c.path;
    auto changed = relocate_job(job, *shared);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, c.changed) << c.path;
    EXPECT_EQ(job.parent, c.want_parent);
    EXPECT_EQ(job.path, c.want_path);
    // Relocation moves the path and the parent; what is to be written to the service stays the
    // same.
    EXPECT_EQ(job.target, c.target);
  }
}

TEST(ListingHasName, IgnoresCaseInFullUnicode) {
  Listing l{{{"document:1", item("document:1", "case:1", "relatório é.pdf")}}, ""};
  // Capital Ó and É match their small forms, while the next line shows that accents are not
  // dropped: a plain o or e is another letter.
  EXPECT_TRUE(listing_has_name(l, "RELATÓRIO É.PDF"));
  EXPECT_FALSE(listing_has_name(l, "relatorio e.pdf"));
  EXPECT_FALSE(listing_has_name(Listing{}, "x"));
}

// The edit guard, with the edited file in a fake sync root.
class EditGuard : public ::testing::Test {
 protected:
  // Leaves an edited file with no journal entry, so a test starts with nothing that proves the
  // edit preserved.
  void SetUp() override {
    shared = e.shared();
    local = shared->port().root_path() / "Doc.txt";
    write_text(local, "edited content");
  }
  // Read from the file at the time of the call, so a test that rewrites the file first gets the
  // stamp of the new content.
  Stamp local_stamp() {
    auto info = shared->port().stat(local);
    return Stamp{info->created, info->updated, info->size};
  }
  // Writes a journal entry as a pair, name.json for the record and name.bytes for the copy of the
  // content. Without a stamp it takes the one the file has now, so the entry matches unless a test
  // says otherwise.
  void journal(std::string name, std::string copy, std::optional<Stamp> stamp = {}, std::string doc = "d") {
    Job job = sample_job();
    job.operation = common::Uuid::random_v4();
    job.target = WriteTarget::replace(std::move(doc), "r1");
    job.stamp = stamp.value_or(local_stamp());
    ASSERT_TRUE(write_job(shared->recovery_dir() / (name + ".json"), job));
    // An empty copy normally means that no .bytes file is written. A name containing "empty" asks
    // for one of zero length instead, which keeps a missing copy apart from an empty one.
    if (!copy.empty() || name.find("empty") != std::string::npos) write_text(shared->recovery_dir() / (name + ".bytes"), copy);
  }
  testsupport::DesktopSyncEnv e;
  std::shared_ptr<SyncRootShared> shared;
  std::filesystem::path local;
};

TEST_F(EditGuard, AnIdenticalJournalCopyIsTheOnlyProof) {
  // The identity of a folder is refused as invalid input, before any question of whether a copy
  // exists.
  EXPECT_EQ(ensure_edit_preserved(*shared, local, "folder:d").error().kind(), DesktopSyncError::Kind::InvalidData);
  auto none = ensure_edit_preserved(*shared, local, "document:d");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Local file provider: Local edit has not been preserved");

  journal("missing-copy", "");                                      // copy absent: passed over
  journal("other-doc", "edited content", {}, "x");                  // another document
  // The size 14 is the true length of "edited content", so this entry fails on its times alone.
  journal("old-stamp", "edited content", Stamp{1, 2, 14});          // another stamp
  // Same document, stamp and length, with just the last letter in another case: the bytes
  // themselves have to be compared.
  journal("one-byte-off", "edited contenT");
  EXPECT_FALSE(ensure_edit_preserved(*shared, local, "document:d"));
  journal("identical", "edited content");
  // The result is kept in a variable, so the file is still held during the checks that follow.
  auto file = ensure_edit_preserved(*shared, local, "document:d");
  ASSERT_TRUE(file) << file.error().text();
  // While the guard holds the file, no other program writes to it, yet it may be deleted.
  testsupport::FileManager fm(*e.fake);
  EXPECT_EQ(fm.overwrite(local, 0, "x").error(), ETXTBSY);
  EXPECT_TRUE(shared->port().remove_file(local));
}

TEST_F(EditGuard, EmptyFileAndEmptyCopyMatch) {
  write_text(local, "");
  // The name makes the helper write a .bytes file of zero length. Without that file the entry
  // would be passed over as one whose copy is missing.
  journal("empty", "");
  EXPECT_TRUE(ensure_edit_preserved(*shared, local, "document:d"));
}

}  // namespace

namespace {

// Other programs' renames, recorded before they are made: kept over a restart, a line cut
// short by a crash passed over, and the file shrunk to what is still open.
TEST(RenameJournal, KeepsWhatIsStillOpenAcrossARestart) {
  testsupport::TempDir dir;
  // The folder "local" is not made by the test; opening the journal has to create it.
  const auto file = dir.path() / "local" / "renames";
  // The sequence number is left at 0 because the journal gives out its own. The two records come
  // back as 1 and 2 further down.
  RecordedRename a{0, "/q/C/notas.md", "/q/C/notas.md.orig", 11, true, false, "document:x|r1"};
  RecordedRename b{0, "/q/C/sedAb12Cd", "/q/C/notas.md", 12, false, false, ""};
  {
    RenameJournal journal;
    ASSERT_TRUE(journal.open(file));
    ASSERT_TRUE(journal.record(a));
    ASSERT_TRUE(journal.record(b));
    // Taking the records does not remove them from the file: the next journal opened on it still
    // finds both.
    EXPECT_EQ(journal.take().size(), 2u);
  }
  {
    // The line stops in the middle of a value and has no line end. Opening must succeed all the
    // same and give back the two whole records before it.
    std::ofstream(file, std::ios::app) << R"({"directory":false,"file_id":13,"from":"/q/C/x)";  // a crash mid-line
  }
  RenameJournal again;
  ASSERT_TRUE(again.open(file));
  auto taken = again.take();
  ASSERT_EQ(taken.size(), 2u);
  a.seq = 1;
  b.seq = 2;
  EXPECT_EQ(taken[0], a);
  EXPECT_EQ(taken[1], b);
  ASSERT_TRUE(again.record(RecordedRename{0, "/q/C/a", "/q/C/b", 14, false, false, ""}));
  EXPECT_EQ(again.take().back().seq, 3u) << "numbered after what the file held";

  // Rewrites the file with b alone. It keeps its number 2, since the comparison below covers the
  // whole record.
  again.keep_only({b});
  RenameJournal third;
  ASSERT_TRUE(third.open(file));
  EXPECT_EQ(third.take(), std::vector<RecordedRename>{b});
  // With nothing left open the file stays, with a length of 0, and is not deleted.
  third.keep_only({});
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  ASSERT_TRUE(third.record(a)) << "recording goes on in the file that replaced the old one";
  RenameJournal fourth;
  ASSERT_TRUE(fourth.open(file));
  // Proves that the record reached the new file. Had the journal kept writing to the replaced one,
  // nothing would be found here.
  EXPECT_EQ(fourth.take().size(), 1u);
}

TEST(RenameJournal, LinesThatDoNotDecodeArePassedOver) {
  const std::string good = serialize_rename({7, "/q/a", "/q/b", 3, false, false, ""});
  // Each line breaks one rule. The third is a good line without its closing brace, as a crash
  // would leave it; the last three have a relative path, a negative file id, and a number where a
  // flag belongs.
  const std::vector<std::string> bad = {
      "{}", "not json", good.substr(0, good.size() - 1),
      R"({"directory":false,"file_id":3,"from":"q/a","identity":"","placeholder":false,"seq":7,"to":"/q/b"})",   // relative
      R"({"directory":false,"file_id":-3,"from":"/q/a","identity":"","placeholder":false,"seq":7,"to":"/q/b"})",  // no id
      R"({"directory":0,"file_id":3,"from":"/q/a","identity":"","placeholder":false,"seq":7,"to":"/q/b"})"};      // no flag
  for (const auto& b : bad) EXPECT_FALSE(parse_rename(b)) << b;
  // The unreadable first line does not stop the reading of what follows. The good line stands
  // there twice, the second time without a line end, and one record comes out.
  EXPECT_EQ(parse_rename_journal("garbage\n" + good + "\n" + good).size(), 1u);
}

// The files that stay local: kept over a restart; a record that cannot be read is set aside.
TEST(LocalFiles, KeptOverARestartAndForgottenOnceGone) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "local" / "local-files.json";
  {
    // This object is gone before the next one opens the file, so what is found later can only have
    // come from disk.
    LocalFiles files;
    ASSERT_TRUE(files.open(file));
    ASSERT_TRUE(files.add("/q/C/minuta.odt~", 42));
    ASSERT_TRUE(files.add("/q/C/notas.md.orig", 43));
  }
  LocalFiles again;
  ASSERT_TRUE(again.open(file));
  EXPECT_TRUE(again.contains("/q/C/minuta.odt~", 42));
  // An entry is a path together with a file id. The same path with another id is a different file
  // and does not count as one that stays local.
  EXPECT_FALSE(again.contains("/q/C/minuta.odt~", 44)) << "another file at that path";
  // Entries for which the function returns true are kept. The result is also saved, as the third
  // object reads it from the file.
  again.prune([](const std::filesystem::path& p, std::uint64_t) { return p.filename() != "notas.md.orig"; });
  LocalFiles third;
  ASSERT_TRUE(third.open(file));
  EXPECT_EQ(third.all(), (LocalFileMap{{"/q/C/minuta.odt~", 42}}));

  { std::ofstream(file) << "[{\"path\":"; }
  LocalFiles damaged;
  // Damage is no failure to open: the list starts out empty, and the unreadable file is kept under
  // its name with .damaged added.
  ASSERT_TRUE(damaged.open(file));
  EXPECT_TRUE(damaged.all().empty());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(file) += ".damaged"));
}

}  // namespace

}  // namespace journal_test
