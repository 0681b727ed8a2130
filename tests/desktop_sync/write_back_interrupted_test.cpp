// Write-backs interrupted at every durable step. Each local change (an edit, a new file, a
// new folder, a rename, a move, the re-apply of a recovery) is made once through the real
// FUSE mount of the real program (the test build) to count its durable steps: the program
// notes its own (journal record written, journal folder flushed, placeholder converted,
// catalogue saved, ...) in a file the test names, and the test's file service notes each
// request that changes something once it has served it and before the answer goes out. Then
// the change is made again from scratch once per step N, with the program killed (SIGKILL)
// right after step N: by itself at its own steps, by the file service at a request. The
// program is started again on the same folders (it restores the stored session, cleans the
// dead mount and takes up its journal), and the end is checked: the service holds exactly
// one copy of the change, the local file's bytes are intact where the service places it,
// and the journal folder is empty or holds only recoveries.
#include "common/text/hex.hpp"
#include "common/seams.hpp"
#include "desktop_sync/program_harness.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/writing/journal_leftovers.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/stored_session.hpp"
#include "platform/test_credentials.hpp"
#include "support/bridge_process.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"
#include "support/fake_file_service.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <memory>
#include <set>
#include <sstream>

namespace write_back_interrupted_test {

using namespace quorvane;

using namespace quorvane::programtest;

namespace {

// One kind of local change.
struct Scenario {
  std::string name;
  std::string last_step;                // the step that ends its write-back
  std::function<void(Attempt&)> prepare;    // before counting: folders looked into, content brought down
  std::function<void(Attempt&)> act;        // the change, as a user's program makes it
  std::function<void(Attempt&)> again;      // after the restart: what the user does again
  std::function<bool(Attempt&)> settled;    // after the restart: the service and the disk agree
  std::function<void(Attempt&)> check;      // the end state
};

const std::string kEdited = "the user's edit, longer than before";
const std::string kFresh = "a new document's bytes";
const std::string kRecovered = "the bytes the service once refused";

// The document where the service places it, once, with its bytes there and nowhere else.
bool document_placed(Attempt& r) {
  auto doc = r.fake.node(kDocId);
  if (!doc) return false;
  const fs::path folder = doc->parent == "folder:" + kSub ? r.case_folder() / "Sub" : r.case_folder();
  std::error_code ec;
  for (const fs::path& p : {r.case_folder() / "a.pdf", r.case_folder() / "b.pdf", r.case_folder() / "Sub" / "a.pdf"})
    if (fs::exists(p, ec) != (p == folder / doc->name)) return false;
  return true;
}

std::vector<Scenario> make_scenarios() {
  const std::string case_id = "case:" + kCase;
  std::vector<Scenario> out;
  out.push_back({"edit", "journal record removed", look_into_case,
                 [](Attempt& r) { user_writes(r.case_folder() / "a.pdf", kEdited); }, nullptr,
                 [](Attempt& r) { return r.fake.node(kDocId)->content == kEdited; },
                 [](Attempt& r) {
                   EXPECT_EQ(r.fake.node(kDocId)->content, kEdited);
                   EXPECT_EQ(r.fake.revision_count(kDocId), 2u) << "one new revision";
                   EXPECT_EQ(read_text(r.case_folder() / "a.pdf"), kEdited);
                 }});
  out.push_back({"new file", "journal record removed", look_into_case,
                 [](Attempt& r) { user_writes(r.case_folder() / "new.txt", kFresh); }, nullptr,
                 [case_id](Attempt& r) { return !named(r, case_id, "new.txt").empty(); },
                 [case_id](Attempt& r) {
                   auto made = named(r, case_id, "new.txt");
                   ASSERT_EQ(made.size(), 1u) << "one new document";
                   EXPECT_EQ(made[0].content, kFresh);
                   EXPECT_EQ(r.fake.revision_count(made[0].id), 1u);
                   EXPECT_EQ(read_text(r.case_folder() / "new.txt"), kFresh);
                 }});
  out.push_back({"new folder", "journal record removed", look_into_case,
                 [](Attempt& r) { ::mkdir((r.case_folder() / "New").c_str(), 0755); }, nullptr,
                 [case_id](Attempt& r) { return !named(r, case_id, "New").empty(); },
                 [case_id](Attempt& r) {
                   EXPECT_EQ(named(r, case_id, "New").size(), 1u) << "one new folder";
                   EXPECT_TRUE(fs::is_directory(r.case_folder() / "New"));
                 }});
  const auto moved = [](Attempt& r) {
    EXPECT_EQ(r.fake.children("case:" + kCase).size() + r.fake.children("folder:" + kSub).size(), 2u)
        << "the document once, and the folder";
    EXPECT_TRUE(document_placed(r));
  };
  out.push_back({"rename", "catalogue saved", look_into_case,
                 [](Attempt& r) { (void)::rename((r.case_folder() / "a.pdf").c_str(), (r.case_folder() / "b.pdf").c_str()); },
                 nullptr, document_placed, [moved](Attempt& r) {
                   moved(r);
                   auto doc = r.fake.node(kDocId);
                   EXPECT_EQ(read_text(r.case_folder() / doc->name), kOld);
                 }});
  out.push_back({"move", "catalogue saved",
                 [](Attempt& r) {
                   look_into_case(r);
                   for (const auto& e : fs::directory_iterator(r.case_folder() / "Sub")) (void)e;
                 },
                 [](Attempt& r) {
                   (void)::rename((r.case_folder() / "a.pdf").c_str(), (r.case_folder() / "Sub" / "a.pdf").c_str());
                 },
                 nullptr, document_placed, [moved](Attempt& r) {
                   moved(r);
                   auto doc = r.fake.node(kDocId);
                   const fs::path folder = doc->parent == "folder:" + kSub ? r.case_folder() / "Sub" : r.case_folder();
                   EXPECT_EQ(read_text(folder / "a.pdf"), kOld);
                 }});
  // A refused edit kept as a recovery, re-applied by the user; after the restart the user
  // re-applies what is still listed, on the revision the list shows.
  const auto reapply = [](Attempt& r) {
    const Json list = r.invoke("desktop_sync_recoveries", {{"identity", r.identity()}});
    ASSERT_TRUE(list.value("ok", false)) << list.dump();
    for (const auto& item : list["value"]) {
      const Json done = r.invoke("desktop_sync_reapply_recovery", {{"identity", r.identity()},
                                                                    {"operation", item["operation"]},
                                                                    {"baseRevision", item["currentRevision"]}});
      // Killed meanwhile: no answer comes.
      if (done.value("error", "") == "<no reply: time-out>" && r.program->wait_exit(60s)) return;
      EXPECT_TRUE(done.value("ok", false)) << done.dump();
    }
  };
  out.push_back({"recovery re-apply", "recovery removed",
                 [](Attempt& r) {
                   Job job;
                   job.operation = common::Uuid::random_v4();
                   job.path = r.case_folder() / "a.pdf";
                   job.parent = "case:" + kCase;
                   job.target = WriteTarget::replace(kDoc, kRev);
                   job.blocked = true;
                   const fs::path record = r.journal() / (job.operation.to_string() + ".recovery");
                   ASSERT_TRUE(write_job(record, job));
                   write_text(content_copy_path(record), kRecovered);
                 },
                 reapply, reapply, [](Attempt& r) { return r.fake.node(kDocId)->content == kRecovered; },
                 [](Attempt& r) {
                   EXPECT_EQ(r.fake.node(kDocId)->content, kRecovered);
                   EXPECT_EQ(r.fake.revision_count(kDocId), 2u) << "one new revision";
                   const Json list = r.invoke("desktop_sync_recoveries", {{"identity", r.identity()}});
                   EXPECT_EQ(list["value"], Json::array()) << list.dump();
                 }});
  return out;
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = make_scenarios();
  return all;
}

class WriteBackInterrupted : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened (" << std::strerror(errno) << "): no FUSE mount here";
    ::close(fd);
  }

  // The change made with the program killed at step kill_at (0: never), then the program
  // started again and the end checked. Returns the steps noted before the program ended.
  std::vector<std::string> run(const Scenario& s, std::size_t kill_at, const std::vector<std::string>& counted = {}) {
    Attempt r;
    r.start_armed(kill_at);
    if (HasFatalFailure()) return {};
    s.prepare(r);
    if (HasFatalFailure()) return {};
    r.arm();
    s.act(r);
    // Until the program dies, or has done the whole write-back (then it is killed after
    // the last step: a count that came out otherwise once is no reason to hang).
    EXPECT_TRUE(eventually([&] { return r.program->wait_exit(0ms) || r.step_seen(s.last_step); }))
        << r.program->stderr_text();
    if (kill_at == 0) {
      EXPECT_FALSE(r.program->wait_exit(0ms)) << r.program->stderr_text();
    }
    const auto steps = r.steps();
    if (kill_at > 0 && r.program->wait_exit(0ms)) {
      EXPECT_EQ(steps, std::vector<std::string>(counted.begin(), counted.begin() + static_cast<std::ptrdiff_t>(kill_at)))
          << "killed right after step " << kill_at << " of the count";
    }
    ::kill(r.program->pid(), SIGKILL);
    (void)r.program->wait_exit(60s);

    r.restart();
    if (HasFatalFailure()) return steps;
    if (s.again) s.again(r);
    EXPECT_TRUE(eventually([&] { return journal_problems(r.journal()).empty() && (!s.settled || s.settled(r)); }))
        << r.program->stderr_text();
    s.check(r);
    EXPECT_EQ(journal_problems(r.journal()), "") << "left in the journal";
    r.stop();
    return steps;
  }
};

// One test per kind of change, so that they may run side by side.
TEST_P(WriteBackInterrupted, KilledAfterAnyDurableStepItEndsWithOneCopyAndTheFileIntact) {
  const Scenario& s = scenarios().at(GetParam());
  const auto steps = run(s, 0);
  ASSERT_FALSE(steps.empty());
  ASSERT_EQ(steps.back(), s.last_step);
  std::string listed;
  for (const auto& step : steps) listed += " [" + step + "]";
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE("killed after step " + std::to_string(n) + " of" + listed);
    run(s, n, steps);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, WriteBackInterrupted, ::testing::Range<std::size_t>(0, scenarios().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (char c : scenarios().at(info.param).name)
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

// The kernel is told that a rename succeeded only once it is on disk: a program killed
// right after a save through a temporary file and a rename of the saved file takes the
// rename up when it starts again (the document renamed once, with the saved bytes, and no
// second document). A backup made by renaming before stays on disk, local, never sent.
TEST(RenameBeforeACrash, IsTakenUpWhenTheProgramStartsAgain) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened (" << std::strerror(errno) << "): no FUSE mount here";
  ::close(fd);
  const std::string other = "document:66666666-6666-4666-8666-666666666666";
  Attempt r;
  r.fake.put_node({.id = other, .parent = "case:" + kCase, .name = "c.pdf", .revision = kRev, .content = "the old c",
                   .case_id = kCase});
  // The program's own cycle: a rename it were told of only by the notices would still be in
  // memory when it dies.
  r.write_cycle_ms = "2000";
  r.start_armed(0);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  look_into_case(r);
  const fs::path fresh = r.tmp.path() / "fresh";
  write_text(fresh, "the new c");
  auto cp = testsupport::run_command({"cp", "-b", fresh.string(), (r.case_folder() / "c.pdf").string()});
  ASSERT_TRUE(cp.ok()) << cp.err;
  ASSERT_TRUE(eventually([&] { return r.fake.node(other)->content == "the new c"; })) << r.program->stderr_text();

  user_writes(r.case_folder() / "a.pdf.part", kEdited);
  ASSERT_EQ(::rename((r.case_folder() / "a.pdf.part").c_str(), (r.case_folder() / "a.pdf").c_str()), 0);
  ASSERT_EQ(::rename((r.case_folder() / "a.pdf").c_str(), (r.case_folder() / "b.pdf").c_str()), 0);
  ::kill(r.program->pid(), SIGKILL);
  (void)r.program->wait_exit(60s);

  r.restart();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  EXPECT_TRUE(eventually([&] {
    auto doc = r.fake.node(kDocId);
    return doc->name == "b.pdf" && doc->content == kEdited && document_placed(r);
  })) << r.program->stderr_text();
  EXPECT_EQ(r.fake.children("case:" + kCase).size(), 3u) << "Sub, the renamed document and c.pdf: no second document";
  EXPECT_EQ(read_text(r.case_folder() / "b.pdf"), kEdited);
  EXPECT_EQ(read_text(r.case_folder() / "c.pdf~"), "the old c") << "the backup stays, with its bytes";
  EXPECT_TRUE(named(r, "case:" + kCase, "c.pdf~").empty());
  EXPECT_EQ(r.fake.revision_count(other), 2u);
  EXPECT_EQ(::unlink((r.case_folder() / "c.pdf~").c_str()), 0) << "the user may delete it";
  r.stop();
}

// A folder looked into for the first time, and the program killed before its listing was
// kept: after the restart a document a colleague revised meanwhile shows the colleague's
// revision, and an edit of it is sent on top of that revision.
TEST(StaleCopyAfterACrash, ShowsTheServicesRevisionAfterTheRestart) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened (" << std::strerror(errno) << "): no FUSE mount here";
  ::close(fd);
  const std::string revised = "55555555-5555-4555-8555-000000000002";
  const std::string colleague = "a colleague's revision of the document";
  Attempt r;
  r.pass_interval_ms = "2000";
  r.start_armed(0);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const fs::path catalogue = r.root().parent_path() / "catalogue.json";
  for (const auto& e : fs::directory_iterator(r.root() / "Matter")) (void)e;
  ASSERT_TRUE(eventually([&] { return read_text(catalogue).find("\"matter:1\"") != std::string::npos; }));
  look_into_case(r);
  ::kill(r.program->pid(), SIGKILL);
  (void)r.program->wait_exit(60s);
  r.fake.put_node({.id = kDocId, .parent = "case:" + kCase, .name = "a.pdf", .revision = revised,
                   .content = colleague, .case_id = kCase});

  r.restart();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  EXPECT_TRUE(eventually([&] { return read_text(r.case_folder() / "a.pdf") == colleague; })) << r.program->stderr_text();
  user_writes(r.case_folder() / "a.pdf", kEdited);
  EXPECT_TRUE(eventually([&] { return r.fake.node(kDocId)->content == kEdited; })) << r.program->stderr_text();
  EXPECT_EQ(r.fake.revision_count(kDocId), 3u) << "the edit goes on top of the colleague's revision";
  r.stop();
}

// Killed or told to quit at a random point of a folder's first look (just looked into, its
// listing kept, its document read), while a colleague revises the document on the service;
// after the restart the user edits the document, at once or once it shows the revision,
// from whatever it shows. Bounded rounds, each point and each way of ending once, in a
// random order. Each ends with the user's save either on top of the colleague's revision
// (when the bytes it was made from were the colleague's) or refused and kept whole as a
// recovery, the colleague's revision current: never the old text and the edit over it.
TEST(StaleCopiesAtARestart, AnEditOfWhatTheFileShowsNeverReplacesAColleaguesRevision) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened (" << std::strerror(errno) << "): no FUSE mount here";
  ::close(fd);
  const std::string colleague = "a colleague's revision of the document";
  const std::string edit = ", and the user's edit";
  std::mt19937 random(std::random_device{}());
  std::vector<std::pair<int, bool>> rounds;  // the point (0 looked into, 1 listing kept, 2 read), killed
  for (int point = 0; point < 3; ++point)
    for (bool killed : {true, false}) rounds.emplace_back(point, killed);
  std::shuffle(rounds.begin(), rounds.end(), random);
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    const auto [point, killed] = rounds[round];
    const bool at_once = std::bernoulli_distribution(0.5)(random);
    const char* const points[] = {"the first look", "the listing was kept", "the document was read"};
    SCOPED_TRACE("round " + std::to_string(round) + ": " + (killed ? "killed" : "told to quit") + " after " +
                 points[point] + (at_once ? ", edited at once" : ", edited once it shows the revision"));
    Attempt r;
    r.pass_interval_ms = "2000";
    r.start_armed(0);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(r.root() / "Matter", ec)) (void)e;
    for (const auto& e : fs::directory_iterator(r.case_folder(), ec)) (void)e;
    if (point >= 1) {
      EXPECT_TRUE(eventually([&] {
        auto c = read_catalogue(r.root().parent_path());
        return c && c->contains("case:" + kCase);
      }));
    }
    if (point >= 2) {
      EXPECT_EQ(read_text(r.case_folder() / "a.pdf"), kOld);
    }
    if (killed) ::kill(r.program->pid(), SIGKILL);
    else r.program->close_stdin();
    (void)r.program->wait_exit(60s);
    const std::string revised = "55555555-5555-4555-8555-00000000010" + std::to_string(round);
    r.fake.put_node({.id = kDocId, .parent = "case:" + kCase, .name = "a.pdf", .revision = revised,
                     .content = colleague, .case_id = kCase});

    r.restart();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    const fs::path doc = r.case_folder() / "a.pdf";
    if (!at_once) {
      EXPECT_TRUE(eventually([&] { return read_text(doc) == colleague; })) << r.program->stderr_text();
    }
    const std::string shown = read_text(doc);
    const std::string saved = shown + edit;
    user_writes(doc, saved);
    // Kept as a recovery: a refused record of the document with the user's bytes.
    auto recovered = [&]() -> std::optional<std::string> {
      auto records = scan_journal(r.journal());
      if (!records) return std::nullopt;
      for (const auto& [record, job] : *records)
        if (job.blocked && job.path.filename() == "a.pdf") return read_text(content_copy_path(record));
      return std::nullopt;
    };
    EXPECT_TRUE(eventually([&] { return r.fake.node(kDocId)->content == saved || recovered(); }))
        << r.program->stderr_text();
    if (r.fake.node(kDocId)->content == saved) {
      EXPECT_EQ(shown, colleague) << "accepted, so made from the colleague's revision";
      EXPECT_EQ(r.fake.revision_count(kDocId), 3u);
    } else {
      EXPECT_EQ(r.fake.node(kDocId)->content, colleague) << "the colleague's revision stays current";
      EXPECT_EQ(r.fake.revision_count(kDocId), 2u);
      EXPECT_EQ(recovered(), std::optional<std::string>(saved)) << "the user's text kept whole";
      const Json list = r.invoke("desktop_sync_recoveries", {{"identity", r.identity()}});
      bool listed = false;
      for (const auto& item : list["value"]) listed = listed || item.value("name", "") == "a.pdf";
      EXPECT_TRUE(listed) << list.dump();
    }
    EXPECT_NE(r.fake.node(kDocId)->content, kOld + edit);
    r.stop();
    if (testing::Test::HasFailure()) return;
  }
}

// The program killed (or quitting) at a random point while other programs write: one rewrites a 4 MiB
// document in place, another fills a temporary file (python's NamedTemporaryFile). After
// the restart nothing of what they left half written is sent: the document keeps its
// revision on the service, no temporary file becomes a document, the document's torn
// bytes are a recovery, and the temporary file stays a local file the user may delete.
TEST(WritersCutOff, NothingTheyLeftHalfWrittenIsSent) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened (" << std::strerror(errno) << "): no FUSE mount here";
  ::close(fd);
  if (!testsupport::run_command({"python3", "-c", "pass"}).ok()) GTEST_SKIP() << "python3 is not installed";
  // Writes `at` chunks of the document, tells so, and waits on the pipe until the program
  // is gone; then tries to go on (the mount is dead) and ends.
  const std::string script = R"(
import os, sys, tempfile
folder, progress, go, at = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
try:
    t = tempfile.NamedTemporaryFile(dir=folder, delete=False)
    t.write(b"half of a temporary file, "); t.flush()
    doc = open(os.path.join(folder, "a.pdf"), "r+b")
    doc.truncate(0)
    for i in range(64):
        if i == at:
            with open(progress, "w") as p: p.write("paused")
            open(go).read()
        doc.write(bytes([65 + i % 26]) * 65536); doc.flush()
    doc.close()
    t.write(b"and the rest"); t.close()
except OSError:
    pass
)";
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    const int at = std::uniform_int_distribution<int>(1, 63)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", ended after chunk " + std::to_string(at) + " of 64");
    Attempt r;
    r.start_armed(0);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    look_into_case(r);
    const fs::path progress = r.tmp.path() / "progress", go = r.tmp.path() / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    testsupport::CommandResult python;
    std::thread writer([&] {
      python = testsupport::run_command(
          {"python3", "-c", script, r.case_folder().string(), progress.string(), go.string(), std::to_string(at)});
    });
    EXPECT_TRUE(eventually([&] { return read_text(progress) == "paused"; }));
    // Killed, or (every other round) told to quit.
    if (round % 2 == 0) ::kill(r.program->pid(), SIGKILL);
    else r.program->close_stdin();
    (void)r.program->wait_exit(60s);
    std::ofstream(go) << "go\n";
    writer.join();

    r.restart();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    // Two later files on the service: the passes that would have sent anything have run.
    for (const std::string later : {"later 1.txt", "later 2.txt"}) {
      user_writes(r.case_folder() / later, "later");
      EXPECT_TRUE(eventually([&] { return !named(r, "case:" + kCase, later).empty(); })) << r.program->stderr_text();
    }
    EXPECT_TRUE(r.fake.node(kDocId)->content == kOld) << r.fake.node(kDocId)->content.size() << " bytes";
    EXPECT_EQ(r.fake.revision_count(kDocId), 1u) << "no torn revision";
    std::string temporary;
    for (const auto& e : fs::directory_iterator(r.case_folder()))
      if (e.path().filename().string().starts_with("tmp")) temporary = e.path().filename().string();
    ASSERT_FALSE(temporary.empty());
    EXPECT_TRUE(named(r, "case:" + kCase, temporary).empty()) << "no half-written temporary file is sent";
    const Json list = r.invoke("desktop_sync_recoveries", {{"identity", r.identity()}});
    ASSERT_TRUE(list.value("ok", false)) << list.dump();
    bool listed = false;
    for (const auto& item : list["value"]) listed = listed || item.value("name", "") == "a.pdf";
    EXPECT_TRUE(listed) << "the document's torn bytes are a recovery: " << list.dump();
    EXPECT_EQ(::unlink((r.case_folder() / temporary).c_str()), 0) << std::strerror(errno);
    r.stop();
    if (testing::Test::HasFailure()) return;
  }
}

// Told to quit while another program rewrites a document in place: the program waits for
// the writer to close it, so the writer finishes, and after the restart the document's
// whole new content is on the service as one revision.
TEST(WritersAtAQuit, OneThatClosesInTimeHasItsDocumentSentWhole) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened (" << std::strerror(errno) << "): no FUSE mount here";
  ::close(fd);
  if (!testsupport::run_command({"python3", "-c", "pass"}).ok()) GTEST_SKIP() << "python3 is not installed";
  // Writes 8 chunks, tells so, waits on the pipe, then writes 24 more slowly and closes.
  const std::string script = R"(
import os, sys, time
folder, progress, go, status = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
try:
    doc = open(os.path.join(folder, "a.pdf"), "r+b")
    doc.truncate(0)
    for i in range(32):
        if i == 8:
            with open(progress, "w") as p: p.write("paused")
            open(go).read()
        if i > 8: time.sleep(0.05)
        doc.write(bytes([65 + i % 26]) * 65536); doc.flush()
    doc.close()
    result = "closed"
except OSError as e:
    result = "failed: " + str(e)
with open(status, "w") as s: s.write(result)
)";
  std::string whole;
  for (int i = 0; i < 32; ++i) whole += std::string(65536, static_cast<char>(65 + i % 26));
  Attempt r;
  r.start_armed(0);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  look_into_case(r);
  const fs::path progress = r.tmp.path() / "progress", go = r.tmp.path() / "go", status = r.tmp.path() / "status";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  std::thread writer([&] {
    (void)testsupport::run_command({"python3", "-c", script, r.case_folder().string(), progress.string(), go.string(),
                                    status.string()});
  });
  EXPECT_TRUE(eventually([&] { return read_text(progress) == "paused"; }));
  r.program->close_stdin();
  std::ofstream(go) << "go\n";
  EXPECT_EQ(r.program->wait_exit(60s), std::optional<int>(0)) << r.program->stderr_text();
  writer.join();
  EXPECT_EQ(read_text(status), "closed") << "the writer was not cut off";

  r.restart();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  EXPECT_TRUE(eventually([&] { return r.fake.node(kDocId)->content == whole; }))
      << r.fake.node(kDocId)->content.size() << " bytes; " << r.program->stderr_text();
  EXPECT_EQ(r.fake.revision_count(kDocId), 2u) << "one revision, of the whole content";
  r.stop();
}

// What a cut-short write-back leaves goes at the next connect; every record that can still be
// run or listed, and every copy and pin of one, stays.
TEST(JournalLeftovers, OnlyWhatNothingWouldTakeUpAgainIsRemoved) {
  testsupport::TempDir dir;
  const fs::path journal = dir.path();
  auto record = [&](const std::string& stem, const std::string& ext, bool directory, bool blocked) {
    Job job;
    job.operation = common::Uuid::random_v4();
    job.path = "/x/Quorvane/Case/" + stem;
    job.parent = "case:" + kCase;
    job.target = directory ? WriteTarget::create("case:" + kCase, stem) : WriteTarget::replace(kDoc, kRev);
    job.directory = directory;
    job.blocked = blocked;
    ASSERT_TRUE(write_job(journal / (stem + "." + ext), job));
  };
  struct Entry {
    std::string name;
    bool stays;
  };
  const std::vector<Entry> table = {
      {"live.json", true},           {"live.bytes", true},           // a write still to run
      {"refused.json", true},        {"refused.bytes", true},        // blocked: a recovery
      {"aside.recovery", true},      {"aside.bytes", true},          // set aside: a recovery
      {"folder.json", true},                                         // a new folder has no copy
      {"copyless.recovery", true},                                   // not listed, but not ours to judge
      {"unstarted.json", false},                                     // its copy never arrived
      {"done.bytes", false},                                         // its record is done with
      {".tmpAb3dE9", false},         {".tmpZZZZZZ", false},          // an atomic write cut short
      {".aside.reapply", true},                                      // the pin of a recovery
      {".settled.reapply", false},                                   // the pin of a settled one
      {".tmp-other", true},          {"notes.txt", true},            // nothing of the journal's
      {"undecodable.json", true},
  };
  record("live", "json", false, false);
  record("refused", "json", false, true);
  record("aside", "recovery", false, true);
  record("folder", "json", true, false);
  record("copyless", "recovery", false, true);
  record("unstarted", "json", false, false);
  for (const auto& e : table)
    if (!fs::exists(journal / e.name)) write_text(journal / e.name, e.name == "undecodable.json" ? "{" : "bytes");
  fs::create_directory(journal / ".tmpFolder");  // a folder is never taken for a file

  remove_journal_leftovers(journal);
  for (const auto& e : table) EXPECT_EQ(fs::exists(journal / e.name), e.stays) << e.name;
  EXPECT_TRUE(fs::is_directory(journal / ".tmpFolder"));
}

// A folder looked into for the first time, then the program killed before its next pass,
// and the document revised on the service meanwhile: after the restart the document shows
// the new revision (the catalogue kept the listing the placeholders were made from).
TEST(FirstLook, ARevisionMadeWhileTheProgramWasDownShowsAfterARestart) {
  Attempt r;
  r.start_armed(0);
  if (testing::Test::HasFatalFailure()) return;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(r.case_folder())) names.insert(e.path().filename().string());
  ASSERT_TRUE(names.contains("a.pdf")) << r.program->stderr_text();
  const auto session_dir = r.root().parent_path();
  ASSERT_TRUE(eventually([&] {
    auto c = read_catalogue(session_dir);
    return c && c->contains("case:" + kCase);
  })) << "the first look's listing is kept when it is made";
  ::kill(r.program->pid(), SIGKILL);
  (void)r.program->wait_exit(60s);

  const std::string revised = "the colleague's revision, longer than the first";
  r.fake.put_node({.id = kDocId, .parent = "case:" + kCase, .name = "a.pdf",
                   .revision = "45454545-4545-4545-8545-454545454545", .content = revised, .case_id = kCase});
  r.restart();
  if (testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(r.case_folder() / "a.pdf", ec) == revised.size() && read_text(r.case_folder() / "a.pdf") == revised;
  })) << r.program->stderr_text();
  r.stop();
}

}  // namespace

namespace {

// Another program's open file, driven from the test: `make` creates it and writes nothing;
// `save` rewrites it in place, flushes it (fsync) and keeps it open; `torn` rewrites it with `first`, unflushed, and writes `rest` only
// when let go. Each says "ready" in the progress file, waits on the pipe, then closes (a
// dead mount's errors are not its business).
class HeldFile {
 public:
  HeldFile(const fs::path& dir, const fs::path& file, const std::string& mode, const std::string& first = {},
           const std::string& rest = {})
      : progress_(dir / ("progress-" + file.filename().string())), go_(dir / ("go-" + file.filename().string())) {
    std::error_code ec;
    fs::remove(progress_, ec);
    fs::remove(go_, ec);
    EXPECT_EQ(::mkfifo(go_.c_str(), 0600), 0);
    const std::string script = R"(
import os, sys
path, progress, go, mode, first, rest = sys.argv[1:7]
try:
    f = open(path, "wb") if mode == "make" else open(path, "r+b")
    if mode != "make":
        f.truncate(0); f.write(first.encode()); f.flush()
    if mode == "save":
        os.fsync(f.fileno())
    with open(progress, "w") as p: p.write("ready")
    open(go).read()
    if mode == "torn":
        f.write(rest.encode()); f.flush()
    f.close()
except OSError:
    pass
)";
    thread_ = std::thread([=, this] {
      (void)testsupport::run_command({"python3", "-c", script, file.string(), progress_.string(), go_.string(), mode,
                                      first, rest});
    });
    EXPECT_TRUE(eventually([&] { return read_text(progress_) == "ready"; }));
  }
  ~HeldFile() { let_go(); }
  void let_go() {
    if (!thread_.joinable()) return;
    std::ofstream(go_) << "go\n";
    thread_.join();
  }

 private:
  fs::path progress_, go_;
  std::thread thread_;
};

const std::string kHeldDoc = "document:77777777-7777-4777-8777-777777777777";

// A file made and not yet written when the program ends (killed, or told to quit, which
// does not wait for it) is never sent, and the user may remove it; a file made with one
// byte and closed beside it is a new document.
TEST(ProgramEnds, AFileMadeAndNotYetWrittenIsNeverSentAndCanBeRemoved) {
  if (!fuse_here()) GTEST_SKIP() << "no FUSE mount or no python3 here";
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "told to quit");
    Attempt r;
    r.start_armed(0);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    look_into_case(r);
    user_writes(r.case_folder() / "one byte.txt", "1");
    ASSERT_TRUE(eventually([&] { return !named(r, "case:" + kCase, "one byte.txt").empty(); })) << r.program->stderr_text();
    {
      HeldFile made(r.tmp.path(), r.case_folder() / "made.txt", "make");
      if (killed) ::kill(r.program->pid(), SIGKILL);
      else r.program->close_stdin();
      EXPECT_TRUE(r.program->wait_exit(60s)) << "the quit waits for no file that was only made";
      if (!killed) {
        EXPECT_EQ(r.program->stderr_text().find(kQuitWaited), std::string::npos) << r.program->stderr_text();
      }
    }
    r.restart();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    after_two_later_files(r);
    EXPECT_TRUE(named(r, "case:" + kCase, "made.txt").empty()) << "never sent";
    // (A later file's record is listed while its write-back is under way.)
    EXPECT_TRUE(eventually([&] { return listed_recoveries(r).empty(); })) << "nothing of the user's in it to recover";
    EXPECT_EQ(named(r, "case:" + kCase, "one byte.txt").size(), 1u);
    EXPECT_EQ(::unlink((r.case_folder() / "made.txt").c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(fs::exists(r.case_folder() / "made.txt"));
    after_two_later_files(r);
    EXPECT_TRUE(named(r, "case:" + kCase, "made.txt").empty());
    r.stop();
    if (testing::Test::HasFailure()) return;
  }
}

// A document that its program saved in place (written and flushed) and keeps open: a quit
// right after the save does not wait for it, and the save is sent after the restart; a
// document only held open read-write holds no quit up either. (LibreOffice's own save and
// quit: libreoffice_test.cpp.)
TEST(ProgramEnds, ADocumentHeldOpenAfterItsSaveIsSentAfterAQuit) {
  if (!fuse_here()) GTEST_SKIP() << "no FUSE mount or no python3 here";
  Attempt r;
  r.fake.put_node({.id = kHeldDoc, .parent = "case:" + kCase, .name = "held.odt", .revision = kRev,
                   .content = "held only", .case_id = kCase});
  r.start_armed(0);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  look_into_case(r);
  EXPECT_EQ(read_text(r.case_folder() / "held.odt"), "held only");
  const std::string saved = "the saved document, flushed";
  {
    const int held = ::open((r.case_folder() / "held.odt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    HeldFile saver(r.tmp.path(), r.case_folder() / "a.pdf", "save", saved);
    r.program->close_stdin();
    EXPECT_EQ(r.program->wait_exit(60s), std::optional<int>(0)) << r.program->stderr_text();
    EXPECT_EQ(r.program->stderr_text().find(kQuitWaited), std::string::npos) << r.program->stderr_text();
    ::close(held);
  }
  r.restart();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  EXPECT_TRUE(eventually([&] { return r.fake.node(kDocId)->content == saved; })) << r.program->stderr_text();
  EXPECT_EQ(r.fake.revision_count(kDocId), 2u);
  after_two_later_files(r);
  EXPECT_EQ(r.fake.node(kHeldDoc)->content, "held only");
  EXPECT_EQ(r.fake.revision_count(kHeldDoc), 1u) << "held, never written: nothing to send";
  EXPECT_TRUE(eventually([&] { return listed_recoveries(r).empty(); }));
  r.stop();
}

// A write cut off by the program's kill leaves a torn copy as a recovery; once the user's
// next whole save of the document is sent (a program's rewrite, or a truncate by path), the
// torn recovery is retired and the document holds that save.
TEST(WritersCutOff, TheTornRecoveryIsRetiredOnceAWholeSaveIsSent) {
  if (!fuse_here()) GTEST_SKIP() << "no FUSE mount or no python3 here";
  struct Save {
    std::string how;
    std::function<void(const fs::path&)> save;
    std::string content;
  };
  const std::vector<Save> saves = {
      {"rewritten", [](const fs::path& f) { user_writes(f, "the whole save"); }, "the whole save"},
      {"truncated by path", [](const fs::path& f) { ASSERT_TRUE(testsupport::run_command({"truncate", "-s", "0", f.string()}).ok()); }, ""},
  };
  for (const auto& s : saves) {
    SCOPED_TRACE(s.how);
    Attempt r;
    r.start_armed(0);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    look_into_case(r);
    {
      HeldFile torn(r.tmp.path(), r.case_folder() / "a.pdf", "torn", "the first half", " and the rest");
      ::kill(r.program->pid(), SIGKILL);
      (void)r.program->wait_exit(60s);
    }
    r.restart();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    EXPECT_TRUE(eventually([&] { return listed_recoveries(r) == std::vector<std::string>{"a.pdf"}; }))
        << r.program->stderr_text();
    EXPECT_EQ(r.fake.node(kDocId)->content, kOld) << "no torn copy is sent";
    s.save(r.case_folder() / "a.pdf");
    EXPECT_TRUE(eventually([&] { return r.fake.node(kDocId)->content == s.content; })) << r.program->stderr_text();
    EXPECT_EQ(r.fake.revision_count(kDocId), 2u);
    EXPECT_TRUE(eventually([&] { return listed_recoveries(r).empty(); })) << "superseded by the save that was sent";
    EXPECT_TRUE(eventually([&] { return journal_problems(r.journal()).empty(); })) << journal_problems(r.journal());
    r.stop();
    if (testing::Test::HasFailure()) return;
  }
}

// Files other programs wrote into the bare sync-root folder while the program was not
// running: the next start mounts over them, sends a document's new content as its save and
// a new file in a case folder as a new document, and keeps what stands for nothing aside
// (a file where the case has a folder), saying where.
TEST(StrayFiles, WhatOtherProgramsLeftInTheFolderIsTakenUpAtTheNextStart) {
  if (!fuse_here()) GTEST_SKIP() << "no FUSE mount or no python3 here";
  Attempt r;
  r.start_armed(0);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  look_into_case(r);
  r.program->close_stdin();
  ASSERT_EQ(r.program->wait_exit(60s), std::optional<int>(0)) << r.program->stderr_text();
  ASSERT_TRUE(mounts_under(r.tmp.path()).empty());
  fs::create_directories(r.case_folder());
  write_text(r.case_folder() / "a.pdf", "saved after the quit");
  write_text(r.case_folder() / "new.txt", "made after the quit");
  write_text(r.case_folder() / "Sub", "a file where the case has a folder");

  r.restart();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  EXPECT_TRUE(eventually([&] { return r.fake.node(kDocId)->content == "saved after the quit"; })) << r.program->stderr_text();
  EXPECT_TRUE(eventually([&] {
    auto made = named(r, "case:" + kCase, "new.txt");
    return made.size() == 1 && made[0].content == "made after the quit";
  })) << r.program->stderr_text();
  EXPECT_EQ(r.fake.revision_count(kDocId), 2u);
  EXPECT_TRUE(fs::is_directory(r.case_folder() / "Sub")) << "the case's folder shows as it was";
  const std::string log = r.program->stderr_text();
  const auto kept = log.find("that stand for nothing there are kept in ");
  ASSERT_NE(kept, std::string::npos) << log;
  const auto from = kept + std::string_view("that stand for nothing there are kept in ").size();
  const fs::path aside = log.substr(from, log.find(": ", from) - from);
  EXPECT_EQ(read_text(aside / "Matter" / "Case" / "Sub"), "a file where the case has a folder");
  r.stop();
}

// Kills and quits while other programs save (LibreOffice's save of the document it keeps
// open, the shell's `>` from a slow producer, curl from a stalled source), each followed
// by a start and the user's next whole save: after every start the mount is up and no
// copy cut off is current; each document holds exactly its last whole save and no
// superseded recovery is left.
TEST(ProgramEnds, ALoopOfKillsAndQuitsDuringSavesEndsWithTheLastWholeSave) {
  if (!fuse_here()) GTEST_SKIP() << "no FUSE mount or no python3 here";
  if (!testsupport::LibreOffice::installed())
    GTEST_SKIP() << "LibreOffice (libreoffice-writer-nogui, python3-uno) is not installed";
  std::mt19937 random(std::random_device{}());
  Attempt r;
  testsupport::LibreOffice office(r.tmp.path() / "office");
  put_office_document(r, office);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  r.start_armed(0);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  look_into_case(r);
  const fs::path doc = r.case_folder() / "a.pdf", source = r.tmp.path() / "source";
  const fs::path odt = r.case_folder() / "peticao.odt";
  ASSERT_EQ(office.open(odt), "");
  std::string last = kOld, last_odt = read_text(odt);
  const std::vector<std::string> writers = {"office", "shell", "curl"};
  for (int round = 0; round < 6; ++round) {
    const std::string writer = writers[static_cast<std::size_t>(round) % writers.size()];
    const bool killed = std::bernoulli_distribution(0.5)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + writer + (killed ? ", killed" : ", told to quit"));
    const std::string whole = "round " + std::to_string(round) + ", the whole of " + writer + "'s save";
    if (writer == "office") {
      ASSERT_TRUE(stop_office_mid_save(office, odt, whole, last_odt));
      end_program(r, killed, [&] { office.resume(); });
      const std::string answer = office.finish_save();
      r.restart();
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      expect_last_whole_office_save(odt, whole, answer, !killed, last_odt);
      EXPECT_TRUE(eventually([&] { return r.fake.node(kOfficeDoc)->content == last_odt; })) << r.program->stderr_text();
    } else {
      // A stalled source: the first half, then nothing until the test lets the rest go.
      const std::string half = whole.substr(0, whole.size() / 2);
      std::error_code ec;
      fs::remove(source, ec);
      ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
      const std::vector<std::string> argv =
          writer == "shell" ? std::vector<std::string>{"sh", "-c", "cat \"$0\" > \"$1\"", source.string(), doc.string()}
                            : std::vector<std::string>{"curl", "-s", "-N", "file://" + source.string(), "-o", doc.string()};
      std::thread piped([argv] { (void)testsupport::run_command(argv); });
      std::ofstream feed(source);
      feed << half << std::flush;
      ASSERT_TRUE(eventually([&] { return read_text(doc) == half; }));
      if (killed) ::kill(r.program->pid(), SIGKILL);
      else r.program->close_stdin();
      // A quit waits for a writer that is writing: let it finish then; a kill cuts it off.
      if (!killed) feed << whole.substr(half.size()) << std::flush, feed.close();
      (void)r.program->wait_exit(60s);
      if (killed) feed << whole.substr(half.size()) << std::flush, feed.close();
      piped.join();
      r.restart();
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      if (!killed) last = whole;
      EXPECT_TRUE(eventually([&] { return r.fake.node(kDocId)->content == last; })) << r.program->stderr_text();
    }
    after_two_later_files(r);
    EXPECT_EQ(r.fake.node(kDocId)->content, last) << "no copy cut off is current after its writer ended";
    EXPECT_EQ(r.fake.node(kOfficeDoc)->content, last_odt) << "no copy cut off is current after its writer ended";
    // The user's next whole save.
    const std::string own = "round " + std::to_string(round) + ", the user's own save";
    if (writer == "office") {
      ASSERT_EQ(office.save(own), "") << office.stderr_text();
      last_odt = read_text(odt);
      EXPECT_TRUE(eventually([&] { return r.fake.node(kOfficeDoc)->content == last_odt; })) << r.program->stderr_text();
    } else {
      last = own;
      user_writes(doc, last);
      EXPECT_TRUE(eventually([&] { return r.fake.node(kDocId)->content == last; })) << r.program->stderr_text();
    }
    EXPECT_TRUE(eventually([&] { return listed_recoveries(r).empty(); })) << "no recovery a later save superseded";
    if (testing::Test::HasFailure()) return;
  }
  // A save's record ends once LibreOffice lets the document go.
  ASSERT_EQ(office.close(), "");
  EXPECT_TRUE(eventually([&] { return journal_problems(r.journal()).empty(); })) << journal_problems(r.journal());
  r.stop();
}

}  // namespace

}  // namespace write_back_interrupted_test
