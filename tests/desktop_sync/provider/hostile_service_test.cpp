// A careless or hostile file service and a data folder that is full or read-only: one bad
// item never hides its folder, a listing cycle is cut, documents already fetched stay
// readable, fetching a document changes none of its times, and disk faults are told once
// and never repeat requests. On both backends (the real FUSE mount with real processes)
// where other programs are involved.
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/writing/write_back.hpp"
#include "desktop_sync/provider/writing/writer.hpp"
#include "desktop_sync/tree_harness.hpp"
#include "support/log_capture.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostile_service_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using namespace treetest;
using testsupport::LogCapture;
namespace ps = platform::placeholder_state;

namespace {

// Makes a file immutable while it lives (even root may not open it for writing then): a
// stand-in for a data folder that cannot be written.
class Immutable {
 public:
  explicit Immutable(fs::path path) : path_(std::move(path)) { set(true); }
  ~Immutable() { set(false); }
  bool ok() const { return ok_; }

 private:
  void set(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
  }
  fs::path path_;
  bool ok_ = false;
};

class Hostile : public ::testing::TestWithParam<Backend>, protected Harness {
 protected:
  void SetUp() override {
    if (auto skip = start(GetParam())) GTEST_SKIP() << *skip;
  }
  void TearDown() override { stop(); }
  // The real files: behind the mount, or the fake root's folder itself.
  fs::path store() const {
    return backend == Backend::Fuse ? session_store_dir(e.tmp.path() / "data", session.credential) : root();
  }
  // Modification and status-change times as another program sees them.
  std::pair<struct timespec, struct timespec> times(const fs::path& p) {
    struct stat st {};
    if (backend == Backend::Fuse) {
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    } else {
      auto got = testsupport::FileManager(*e.roots.find(root())).stat(p);
      EXPECT_TRUE(got) << p;
      if (got) st = *got;
    }
    return {st.st_mtim, st.st_ctim};
  }
};

std::string item_json(const std::string& id, const std::string& parent, const std::string& name,
                      const std::optional<std::string>& revision, std::optional<std::int64_t> size) {
  common::Json j = {{"id", id}, {"parent", parent}, {"name", name}, {"revision", nullptr}, {"size", nullptr},
                    {"available", true}, {"case_id", kCaseId}, {"metadata_version", "m1"}};
  if (revision) j["revision"] = *revision;
  if (size) j["size"] = *size;
  return j.dump();
}

bool same_time(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

TEST_P(Hostile, ADocumentAlreadyFetchedIsReadWhileTheStoreCannotBeWritten) {
  ASSERT_TRUE(programs->list(case_folder()));
  ASSERT_EQ(programs->read(case_folder() / "notes.txt").value_or("?"), "notes one");
  Immutable locked(store() / "Matter One" / "Case 1" / "notes.txt");
  ASSERT_TRUE(locked.ok()) << "the test folder's file system keeps no immutable flag";
  EXPECT_EQ(programs->read(case_folder() / "notes.txt").value_or("unreadable"), "notes one");
}

TEST_P(Hostile, FetchingADocumentKeepsItsListedTimes) {
  ASSERT_TRUE(programs->list(case_folder()));
  const auto notes = case_folder() / "notes.txt";
  const auto before = times(notes);
  // Until the clock the file system stamps entries with has moved past the entry's times,
  // so that a fetch that touched them would show.
  auto later = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
  };
  ASSERT_TRUE(testsupport::eventually([&] {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return later(now, before.first) && later(now, before.second);
  }));
  ASSERT_EQ(programs->read(notes).value_or("?"), "notes one");
  const auto after = times(notes);
  EXPECT_TRUE(same_time(before.first, after.first)) << "modification time moved";
  EXPECT_TRUE(same_time(before.second, after.second)) << "status-change time moved";
  if (backend == Backend::Fuse) {
    // A backup of the whole case, every document fetched while it is read.
    auto tar = testsupport::run_command({"tar", "cf", "/dev/null", "-C", case_folder().string(), "."}, {},
                                        std::chrono::seconds(60));
    EXPECT_EQ(tar.status, 0) << tar.err;
  }
}

TEST_P(Hostile, OneBadItemIsLeftOutAloneAndTheRestOfItsFolderIsShown) {
  LogCapture log("quorvane::desktop_sync::sync_root");
  const std::string too_long = "document:" + uid(50), prefixed = "document:" + uid(51), huge = "document:" + uid(52);
  const std::string first = "document:" + uid(53), second = "document:" + uid(54);
  service.put_node(in_case({.id = too_long, .parent = kCase, .name = std::string(296, 'a') + ".pdf", .revision = "r1",
                            .content = "x"}));
  service.put_node(in_case({.id = prefixed, .parent = kCase, .name = ".quorvane-store-x", .revision = "r1", .content = "x"}));
  // More than the store's file system can hold (ext4: 16 TiB).
  service.put_node(in_case({.id = huge, .parent = kCase, .name = "huge.bin", .revision = "r1", .content = "x",
                            .listed_size = std::int64_t{1} << 62}));
  service.put_node(in_case({.id = second, .parent = kCase, .name = "dup.txt", .revision = "r1", .content = "second"}));
  service.put_node(in_case({.id = first, .parent = kCase, .name = "dup.txt", .revision = "r1", .content = "first"}));
  const Names good{"Pleadings", "att.pdf", "brief.pdf", "dup.txt", "notes.txt"};
  auto names = programs->list(case_folder());
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, good);
  EXPECT_EQ(programs->read(case_folder() / "dup.txt").value_or("?"), "first") << "the lowest id is shown";
  EXPECT_EQ(programs->read(case_folder() / "notes.txt").value_or("?"), "notes one");
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{}), good);
  EXPECT_EQ(identity(case_folder() / "dup.txt"), first + "|r1");
  for (const auto& id : {too_long, prefixed, huge, second}) EXPECT_EQ(log.warnings(id), 1u) << id << ": told once";
  EXPECT_EQ(log.warnings("dup.txt"), 1u) << "the hidden duplicate is named";
  EXPECT_FALSE(catalogued(kCase, second)) << "never listed as shown";
}

TEST_P(Hostile, AListingCycleIsCutAndNoIdIsShownTwice) {
  ASSERT_TRUE(programs->list(case_folder()));
  LogCapture log("quorvane::desktop_sync::sync_root");
  // Pleadings lists its own case and the matter again, and a document its case shows.
  const std::string body = R"({"items":[)" + item_json(kCase, kFolder, "Case 1", std::nullopt, std::nullopt) + "," +
                           item_json(kMatter, kFolder, "Matter One", std::nullopt, std::nullopt) + "," +
                           item_json("document:" + kNotes, kFolder, "notes.txt", "r1", 9) + "," +
                           item_json("document:" + kBig, kFolder, "big.bin", "r1", kBigSize) +
                           R"(],"removed":[],"checkpoint":"cp-1","cursor":null})";
  service.inject("GET /desktop/v1/children", {.body = body, .times = 1});
  EXPECT_EQ(programs->list(folder()).value_or(Names{"unreadable"}), Names{"big.bin"});
  service.clear_injections();
  for (int pass = 0; pass < 2; ++pass) {
    service.inject("GET /desktop/v1/children", {.body = body, .times = -1});
    ASSERT_TRUE(reconcile_folder(*shared, kFolder));
    service.clear_injections();
  }
  EXPECT_EQ(programs->list(folder()).value_or(Names{"unreadable"}), Names{"big.bin"});
  {
    auto folders = shared->folders().lock();
    for (const auto& [id, f] : **folders) EXPECT_FALSE(path_below(f.path, folder() / "Case 1")) << id;
    EXPECT_EQ((*folders)->at(kCase).path, case_folder());
  }
  EXPECT_EQ(log.warnings(kCase), 1u);
  EXPECT_EQ(log.warnings(kMatter), 1u);
  if (backend == Backend::Fuse) {
    auto find = testsupport::run_command({"find", root().string()}, {}, std::chrono::seconds(60));
    EXPECT_EQ(find.status, 0) << find.err;
    EXPECT_EQ(find.out.find("Pleadings/Case 1"), std::string::npos) << find.out;
  }
}

TEST_F(FakeTree, AWriteConfirmedWhileTheJournalCannotBeWrittenIsNeitherSentAgainNorARecovery) {
  LogCapture log("quorvane::desktop_sync::sync_root::writes");
  const auto notes = case_folder() / "notes.txt";
  ASSERT_TRUE(programs->list(case_folder()));
  ASSERT_TRUE(programs->overwrite(notes, 0, "EDITED"));
  auto info = shared->port().stat(notes);
  ASSERT_TRUE(info);
  Job job;
  job.operation = common::Uuid::random_v4();
  job.path = notes;
  job.parent = kCase;
  job.target = WriteTarget::replace(kNotes, "r1");
  job.stamp = {info->created, info->updated, info->size};
  const auto record = shared->recovery_dir() / (job.operation.to_string() + ".json");
  ASSERT_TRUE(write_job(record, job));
  testsupport::write_text(content_copy_path(record), "EDITEDone");
  auto intents = [&] { return write_requests(service).size(); };
  service.clear_requests();
  Writer writer(*shared, root());
  auto& retries = writer.state().retries;
  {
    // The data folder takes nothing new now (full, or read-only).
    Immutable locked(shared->recovery_dir());
    ASSERT_TRUE(locked.ok());
    Job first = job;
    run_journal_job(retries, *shared, root(), record, first);
    EXPECT_EQ(service.node("document:" + kNotes)->content, "EDITEDone");
    EXPECT_EQ(intents(), 1u);
    auto recoveries = list_recoveries(*connection);
    ASSERT_TRUE(recoveries);
    EXPECT_TRUE(recoveries->empty()) << "a confirmed write is no recovery";
    // Offered again from its record, which still says nothing of the confirmation.
    for (int attempt = 0; attempt < 3; ++attempt) {
      for (auto& [op, entry] : retries) entry.next_attempt = std::chrono::steady_clock::now();
      Job again = job;
      run_journal_job(retries, *shared, root(), record, again);
    }
    ASSERT_TRUE(programs->save_new(case_folder() / "new.txt", "fresh"));
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(writer.cycle());
    EXPECT_EQ(intents(), 1u) << "not sent again";
    EXPECT_EQ(log.warnings("Operation not permitted"), 1u) << "told once, at warning level";
  }
  for (auto& [op, entry] : retries) entry.next_attempt = std::chrono::steady_clock::now();
  ASSERT_TRUE(writer.cycle());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(intents(), 1u) << "the edit was sent once";
  EXPECT_EQ(identity(notes), "document:" + kNotes + "|" + *service.node("document:" + kNotes)->revision);
}

INSTANTIATE_TEST_SUITE_P(Backends, Hostile, ::testing::Values(Backend::Fake, Backend::Fuse), backend_name);

}  // namespace

}  // namespace hostile_service_test
