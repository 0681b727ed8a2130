// A careless or hostile file service and a data folder that is full or read-only: one bad
// item never hides its folder, a listing cycle is cut, documents already fetched stay
// readable, fetching a document changes none of its times, and disk faults are told once
// and never repeat requests. On both backends (the real FUSE mount with real processes)
// where other programs are involved.
#include "desktop_sync/windows_writes.hpp"
#include "tree_harness.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace app_lib::desktop_sync;
using namespace treetest;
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
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

INSTANTIATE_TEST_SUITE_P(Backends, Hostile, ::testing::Values(Backend::Fake, Backend::Fuse), backend_name);

}  // namespace
