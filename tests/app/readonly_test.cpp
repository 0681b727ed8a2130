/*
 * Checks which paths `set_file_readonly` accepts, what it answers for the others, and which mode
 * bits end up on disk. The fixture tests call the function directly, with the cache folder
 * redirected through the environment; the bridge tests send the same command to a running program
 * and add a pipe, a socket and a folder being swapped during the calls. Refusals are checked twice
 * over where it matters: by the text returned, and by reading the mode of the file that had to
 * stay as it was. The direct tests change this process's own environment, so each clears or
 * restores what later tests might read.
 */
#include "app/readonly.hpp"

#include "platform/file_attr.hpp"
#include "support/bridge_process.hpp"
#include "support/swapper.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdlib>

namespace readonly_test {

using namespace quorvane;

namespace fs = std::filesystem;

namespace {
// The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular
// file's 0100640 comes back as 0640. `::stat` follows links: asked about a link, it reports the
// mode of the target.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Builds a small tree for every test: two files inside the document versions folder, one in a
// sibling folder, one outside, and a link crossing the border in each direction.
class ReadOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (tmp.path() / "cache").c_str(), 1);
    folder = tmp.path() / "cache/tech.tessary.quorvane/document_versions";
    testsupport::write_text(folder / "a.txt", "a");
    testsupport::write_text(folder / "sub/deep/b.txt", "b");
    // The sibling's name begins with the full name of the real folder, so a check that compares
    // paths as plain text prefixes would wrongly accept this file.
    testsupport::write_text(tmp.path() / "cache/tech.tessary.quorvane/document_versions2/c.txt", "c");
    testsupport::write_text(tmp.path() / "outside.txt", "o");
    fs::create_symlink(tmp.path() / "outside.txt", folder / "link-out");
    fs::create_symlink(folder / "a.txt", tmp.path() / "link-in");
  }
  // Leaves the variable unset rather than pointing into a temporary folder that is about to go
  // away.
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }
  testsupport::TempDir tmp;
  fs::path folder;
  // Constructed with the fixture, before `SetUp` sets `XDG_CACHE_HOME`. The tests therefore rely
  // on the resolver reading the environment when it is asked for a path, not when it is built.
  shell::PathResolver paths{"tech.tessary.quorvane"};
};
}  // namespace

TEST_F(ReadOnly, ChangesOnlyFilesInsideTheFolder) {
  const std::string outside(quorvane::kOutsideDocumentVersions);
  ::chmod((folder / "a.txt").c_str(), 0640);
  struct Case {
    fs::path path;
    bool readonly;
    std::string error;  // empty: succeeds
  } cases[] = {
      {folder / "a.txt", true, ""},
      {folder / "a.txt", false, ""},
      {folder / "sub/deep/b.txt", true, ""},
      {folder / "sub", true, ""},
      {folder / "sub/../a.txt", true, ""},
      {tmp.path() / "cache/tech.tessary.quorvane/document_versions/../document_versions/a.txt", true, ""},
      {tmp.path() / "cache/tech.tessary.quorvane/document_versions2/c.txt", true, outside},
      {folder / "../document_versions2/c.txt", true, outside},
      {folder / "link-out", true, outside},
      {tmp.path() / "outside.txt", true, outside},
      {folder / "missing.txt", true, "No such file or directory (os error 2)"},
      // Outside, one answer whatever is there: a path's text that leaves the folder is refused
      // before anything of it is looked up (a link into the folder included), and a walk that
      // fails outside says nothing of what it met.
      {tmp.path() / "link-in", true, outside},
      {tmp.path() / "missing-outside.txt", true, outside},
      {tmp.path() / "outside.txt/..", true, outside},
      {folder / "link-out/..", true, outside},
      {folder / "link-out/missing", true, outside},
  };
  // The cases share one tree and run in order, so state carries over: `a.txt` is set, cleared, and
  // then set again through two other spellings of its path.
  for (const auto& c : cases) {
    auto r = quorvane::set_file_readonly(paths, c.path.string(), c.readonly);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error();
      EXPECT_EQ(*platform::is_readonly(c.path), c.readonly) << c.path;
    } else {
      // `error()` may be read only on a failed result, hence ASSERT before the text is compared.
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
  // `outside.txt` was named directly and through `link-out`; neither refused call may have touched
  // its write bits.
  EXPECT_FALSE(*platform::is_readonly(tmp.path() / "outside.txt"));
  // Clearing gives the owner write permission back and keeps the other bits.
  ASSERT_TRUE(quorvane::set_file_readonly(paths, (folder / "a.txt").string(), true));
  // Setting removes all three write bits: 0640 becomes 0440. Clearing adds back the owner's alone,
  // 0440 to 0640, so a file that was group-writable before would not get that bit back.
  EXPECT_EQ(mode_of(folder / "a.txt"), 0440u);
  ASSERT_TRUE(quorvane::set_file_readonly(paths, (folder / "a.txt").string(), false));
  EXPECT_EQ(mode_of(folder / "a.txt"), 0640u);
}

TEST_F(ReadOnly, NulAndMissingFolder) {
  std::string with_nul = (folder / "a.txt").string();
  // The NUL goes in after the fifth character. Passed on as a C string the path would end there
  // and name something else, so the call has to refuse it as a whole.
  with_nul.insert(5, 1, '\0');
  EXPECT_EQ(quorvane::set_file_readonly(paths, with_nul, true).error(), "strings passed to WinAPI cannot contain NULs");
  fs::remove_all(folder);
  // `outside.txt` still exists, yet the answer is the missing-file one and not the outside one:
  // with the document versions folder gone, the call fails on that folder before it judges the
  // path.
  EXPECT_EQ(quorvane::set_file_readonly(paths, (tmp.path() / "outside.txt").string(), true).error(),
            "No such file or directory (os error 2)");
}

TEST(ReadOnlyUnknown, NoHomeMeansUnknownPath) {
  const char* home = std::getenv("HOME");
  // Copied, because the pointer from `getenv` need not stay valid once the variable is unset.
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_CACHE_HOME");
  shell::PathResolver paths{"tech.tessary.quorvane"};
  auto r = quorvane::set_file_readonly(paths, "/tmp", true);
  // `HOME` is put back before the expectation, so the tests that follow find it whatever the
  // outcome here.
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(r.error(), "unknown path");
}

// Through the program: the mode changes on the file that was checked. A folder inside the
// document versions folder swapped for a link to a folder outside, while the calls go on,
// never passes the change to a file outside.
TEST(ReadOnlyBridge, TheFolderItselfAndSpecialFilesAreRefused) {
  testsupport::TempDir tmp;
  // Made canonical so that a link somewhere above the temporary folder does not make the test's
  // paths differ from resolved ones.
  const fs::path root = fs::canonical(tmp.path());
  const fs::path folder = root / "home/.cache/tech.tessary.quorvane/document_versions";
  testsupport::write_text(folder / "sub/f.txt", "f");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  const std::string sock_path = (folder / "s").string();
  // Strictly less, since the copy below takes `size() + 1` bytes and the terminating NUL must fit
  // into `sun_path` too. The one-letter socket name helps keep the path short.
  ASSERT_LT(sock_path.size(), sizeof(sockaddr_un::sun_path));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  testsupport::BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root);
  testsupport::BridgeProcess p(o);
  ASSERT_TRUE(p.wait_ready());
  // Recorded once the program is ready, so that anything start-up does to these modes is already
  // part of the baseline compared below.
  const mode_t folder_mode = mode_of(folder), pipe_mode = mode_of(folder / "pipe"), sock_mode = mode_of(folder / "s");
  const std::string itself(quorvane::kDocumentVersionsItself), special(quorvane::kNeitherFileNorFolder);
  const std::string f = folder.string();
  // The first four paths are spellings of the folder itself: plain, with a slash, with a dot, and
  // by way of `sub/..`. The last two name the pipe and the socket.
  for (const auto& [path, error] : {std::pair{f, itself}, {f + "/", itself}, {f + "/.", itself}, {f + "/sub/..", itself},
                                    {f + "/pipe", special}, {f + "/s", special}}) {
    // Both directions must be refused; clearing would change a mode just as setting does.
    for (bool readonly : {true, false}) {
      auto r = p.invoke("set_file_readonly", {{"path", path}, {"readonly", readonly}});
      EXPECT_EQ(r["error"], error) << path;
    }
  }
  EXPECT_EQ(mode_of(folder), folder_mode);
  EXPECT_EQ(mode_of(folder / "pipe"), pipe_mode);
  EXPECT_EQ(mode_of(folder / "s"), sock_mode);
  ::close(sock);
  // Beside them, a file and a folder inside are changed.
  for (const fs::path& ok : {folder / "sub/f.txt", folder / "sub"}) {
    EXPECT_EQ(p.invoke("set_file_readonly", {{"path", ok.string()}, {"readonly", true}})["ok"], true) << ok;
    EXPECT_EQ(mode_of(ok) & 0222, 0u) << ok;
    EXPECT_EQ(p.invoke("set_file_readonly", {{"path", ok.string()}, {"readonly", false}})["ok"], true) << ok;
  }
}

TEST(ReadOnlyBridge, AFolderSwappedForALinkOutsideIsNotFollowed) {
  testsupport::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path folder = root / "home/.cache/tech.tessary.quorvane/document_versions";
  const fs::path outside = root / "outside";
  testsupport::write_text(folder / "sub/f.txt", "inside");
  testsupport::write_text(outside / "f.txt", "outside");
  ::chmod((outside / "f.txt").c_str(), 0644);
  fs::create_symlink(outside, folder / "link");
  testsupport::BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root);
  testsupport::BridgeProcess p(o);
  ASSERT_TRUE(p.wait_ready());
  const std::string path = (folder / "sub/f.txt").string();
  // Counts the calls that succeeded. Were every call refused, the outside file would stay
  // untouched and the loop would prove nothing.
  std::size_t changed = 0;
  {
    // The inner block ends the swapping before the final checks, which need `sub` to be the real
    // folder again: seen through the link, `f.txt` would be the outside file with its 0644.
    testsupport::Swapper swap(folder / "sub", folder / "link");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Stops after 500 calls or 60 seconds, whichever comes first, so a slow machine runs fewer
    // rounds instead of hanging.
    for (int i = 0; i < 500 && std::chrono::steady_clock::now() < deadline; ++i) {
      auto r = p.invoke("set_file_readonly", {{"path", path}, {"readonly", true}});
      if (r["ok"] == true) ++changed;
      // Checked after every call, so that a failure names the round in which the change slipped
      // through.
      ASSERT_EQ(mode_of(outside / "f.txt"), 0644u) << "call " << i << " changed a file outside the folder";
    }
  }
  EXPECT_GT(changed, 0u);
  EXPECT_EQ(mode_of(folder / "sub/f.txt") & 0222, 0u);
}

}  // namespace readonly_test
