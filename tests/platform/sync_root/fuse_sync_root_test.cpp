// The real sync root: a FUSE mount in a temporary folder, reached by other processes
// (ls, cat, mv, rm, a shell) with ordinary system calls.
#define FUSE_USE_VERSION 312
#include "platform/sync_root/fuse_sync_root.hpp"
#include "shell/loop/exit_hooks.hpp"

#include <fuse3/fuse.h>
#include <sys/wait.h>

#include "support/command.hpp"
#include "support/eventually.hpp"
#include "support/sync_root_callbacks.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

namespace fuse_sync_root_test {

using namespace quorvane;

using testsupport::file_spec;
using testsupport::folder_spec;
using testsupport::run_command;

namespace {

bool mounted_anywhere_under(const std::filesystem::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(dir.string()) != std::string::npos) return true;
  return false;
}

class FuseSyncRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened (" << std::strerror(errno) << "): no FUSE mount here";
    ::close(fd);
    root = tmp.path() / "cache" / "Quorvane";
    store = tmp.path() / "data" / "store";
    auto r = platform.register_root({root, store, {}});
    ASSERT_TRUE(r) << r.error().text();
    sync_root = *r;
    cb = std::make_shared<testsupport::ScriptedCallbacks>();
    cb->folders[""] = {folder_spec("Matter A", "matter:a"), file_spec("notes.txt", "document:n|1", 11)};
    cb->folders["matter:a"] = {file_spec("brief.pdf", "document:b|7", 5, true)};
    cb->contents["document:n|1"] = "hello world";
    cb->contents["document:b|7"] = "%PDF!";
    auto c = sync_root->connect(cb);
    ASSERT_TRUE(c) << c.error().text();
  }
  void TearDown() override {
    if (sync_root) sync_root->disconnect();
    EXPECT_FALSE(mounted_anywhere_under(tmp.path()));
  }

  testsupport::TempDir tmp;
  std::filesystem::path root, store;
  platform::FuseSyncRootPlatform platform;
  std::shared_ptr<platform::SyncRoot> sync_root;
  std::shared_ptr<testsupport::ScriptedCallbacks> cb;
};

TEST_F(FuseSyncRootTest, ListsReadsAndFetchesOnDemand) {
  auto ls = run_command({"ls", "-1", root.string()});
  ASSERT_TRUE(ls.ok()) << ls.err;
  EXPECT_EQ(ls.out, "Matter A\nnotes.txt\n");
  auto cat = run_command({"cat", (root / "notes.txt").string()});
  ASSERT_TRUE(cat.ok()) << cat.err;
  EXPECT_EQ(cat.out, "hello world");
  auto cat2 = run_command({"cat", (root / "Matter A" / "brief.pdf").string()});
  ASSERT_TRUE(cat2.ok()) << cat2.err;
  EXPECT_EQ(cat2.out, "%PDF!");
}

}  // namespace

namespace {


TEST_F(FuseSyncRootTest, ContentIsFetchedOnceAndEditsAreCounted) {
  ASSERT_TRUE(run_command({"cat", (root / "notes.txt").string()}).ok());
  ASSERT_TRUE(run_command({"cat", (root / "notes.txt").string()}).ok());
  auto log = cb->log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "fetch document:n|1"), 1);
  auto st = sync_root->stat(root / "notes.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, platform::placeholder_state::kPlaceholder | platform::placeholder_state::kInSync);

  // Two bytes changed in place: same length, yet an edit of two bytes.
  auto dd = run_command({"dd", "of=" + (root / "notes.txt").string(), "bs=1", "seek=0", "conv=notrunc", "status=none"},
                        "HE");
  ASSERT_TRUE(dd.ok()) << dd.err;
  auto file = sync_root->open(root / "notes.txt", platform::OpenMode::Attributes);
  ASSERT_TRUE(file);
  auto info = (*file)->placeholder_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->modified_size, 2);
  EXPECT_EQ(info->state & platform::placeholder_state::kInSync, 0u);
  EXPECT_EQ(run_command({"cat", (root / "notes.txt").string()}).out, "HEllo world");
  ASSERT_TRUE(run_command({"truncate", "-s", "3", (root / "notes.txt").string()}).ok());
  EXPECT_EQ((*file)->placeholder_info()->modified_size, 10);

  // A read-only placeholder refuses writers; its content is fetched into it all the same.
  auto write = run_command({"sh", "-c", "echo x >> \"$0\"", (root / "Matter A" / "brief.pdf").string()});
  EXPECT_FALSE(write.ok());
  EXPECT_EQ(run_command({"cat", (root / "Matter A" / "brief.pdf").string()}).out, "%PDF!");
}

TEST_F(FuseSyncRootTest, OtherProgramsSeeTheLengthTheContentSets) {
  cb->length_from_content = true;
  auto unsized = file_spec("unsized.txt", "document:u|1", 0);
  unsized.unsized = true;
  const std::string longer(2'621'440, 'q');
  cb->contents["document:u|1"] = "seventeen bytes!!";
  cb->contents["document:l|1"] = longer;
  cb->contents["document:s|1"] = "abc";
  ASSERT_TRUE(run_command({"ls", root.string()}).ok());
  ASSERT_TRUE(sync_root->create_placeholders(
      root, std::vector{unsized, file_spec("longer.bin", "document:l|1", 10), file_spec("shorter.txt", "document:s|1", 9)}));
  EXPECT_EQ(run_command({"cat", (root / "unsized.txt").string()}).out, "seventeen bytes!!");
  EXPECT_EQ(run_command({"stat", "-c", "%s", (root / "unsized.txt").string()}).out, "17\n");
  auto sum = run_command({"sha256sum", (root / "longer.bin").string()});
  auto want = run_command({"sha256sum"}, longer);
  ASSERT_TRUE(sum.ok()) << sum.err;
  EXPECT_EQ(sum.out.substr(0, 64), want.out.substr(0, 64));
  EXPECT_EQ(run_command({"cat", (root / "shorter.txt").string()}).out, "abc");
}

// The provider's new placeholders tell the kernel nothing about names it never showed: a
// name another program looked for in vain shows at once once it is made, and a name it
// did show, replaced by the provider, shows the new entry (once the notice that drops the
// old name, sent from the notifier thread, is through).
TEST_F(FuseSyncRootTest, NamesMadeOrReplacedByTheProviderShow) {
  ASSERT_TRUE(run_command({"ls", root.string()}).ok());
  EXPECT_FALSE(run_command({"stat", (root / "later.txt").string()}).ok());
  cb->contents["document:l|1"] = "made later";
  ASSERT_TRUE(sync_root->create_placeholders(root, std::vector{file_spec("later.txt", "document:l|1", 10)}));
  auto later = run_command({"cat", (root / "later.txt").string()});
  ASSERT_TRUE(later.ok()) << later.err;
  EXPECT_EQ(later.out, "made later");

  ASSERT_EQ(run_command({"cat", (root / "notes.txt").string()}).out, "hello world");
  ASSERT_TRUE(sync_root->remove_file(root / "notes.txt"));
  cb->contents["document:m|2"] = "other words";
  ASSERT_TRUE(sync_root->create_placeholders(root, std::vector{file_spec("notes.txt", "document:m|2", 11)}));
  EXPECT_TRUE(testsupport::eventually([&] { return run_command({"cat", (root / "notes.txt").string()}).out == "other words"; }));
}

TEST_F(FuseSyncRootTest, DeletesAndRenamesOfPlaceholdersAskTheProvider) {
  ASSERT_TRUE(run_command({"ls", root.string()}).ok());
  cb->on_delete = [](const platform::DeleteNotice& n) {
    return n.path.extension() == ".tmp" ? platform::Verdict::Allow : platform::Verdict::Deny;
  };
  auto rm = run_command({"rm", "-f", (root / "notes.txt").string()});
  EXPECT_FALSE(rm.ok());
  EXPECT_NE(rm.err.find("Permission denied"), std::string::npos) << rm.err;
  EXPECT_TRUE(std::filesystem::exists(store / "notes.txt"));
  ASSERT_FALSE(cb->deletes.empty());
  EXPECT_EQ(cb->deletes.back().path, root / "notes.txt");
  EXPECT_GT(cb->deletes.back().caller.pid, 0);
  EXPECT_NE(cb->deletes.back().caller.pid, ::getpid());

  // Into the desktop trash of the mount: a deletion, refused the same way.
  ASSERT_TRUE(run_command({"mkdir", (root / ".Trash-0").string()}).ok());
  EXPECT_FALSE(run_command({"mv", (root / "notes.txt").string(), (root / ".Trash-0" / "notes.txt").string()}).ok());
  EXPECT_EQ(cb->deletes.size(), 2u);
  EXPECT_TRUE(cb->renames.empty());

  // A rename is asked for before it happens and reported once done.
  auto mv = run_command({"mv", (root / "notes.txt").string(), (root / "Matter A" / "renamed.txt").string()});
  ASSERT_TRUE(mv.ok()) << mv.err;
  ASSERT_EQ(cb->renames.size(), 1u);
  EXPECT_EQ(cb->renames[0].source, root / "notes.txt");
  EXPECT_EQ(cb->renames[0].target, root / "Matter A" / "renamed.txt");
  EXPECT_EQ(cb->renames[0].identity, "document:n|1");
  ASSERT_EQ(cb->completions.size(), 1u);
  EXPECT_EQ(cb->completions[0].file_id, cb->renames[0].file_id);

  cb->on_rename = [](const platform::RenameNotice&) { return platform::Verdict::Deny; };
  EXPECT_FALSE(run_command({"mv", (root / "Matter A").string(), (root / "Matter B").string()}).ok());
  EXPECT_TRUE(std::filesystem::is_directory(store / "Matter A"));

  // Plain files of other programs come and go without asking.
  ASSERT_TRUE(run_command({"sh", "-c", "echo draft > \"$0\" && mv \"$0\" \"$0.txt\" && rm \"$0.txt\"",
                           (root / "Matter A" / "draft").string()})
                  .ok());
  EXPECT_EQ(cb->renames.size(), 2u);
  EXPECT_EQ(cb->deletes.size(), 2u);
}

TEST_F(FuseSyncRootTest, ARenamesTwoNoticesStayTogetherUnderConcurrentSystemCalls) {
  ASSERT_TRUE(run_command({"ls", root.string()}).ok());
  std::vector<std::thread> programs;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t)
    programs.emplace_back([&, t] {
      const auto a = root / ("t" + std::to_string(t) + "a"), b = root / ("t" + std::to_string(t) + "b");
      if (int fd = ::open(a.c_str(), O_CREAT | O_WRONLY, 0644); fd < 0 || ::close(fd) != 0) ++failures;
      for (int i = 0; i < 50; ++i) {
        const auto& from = i % 2 ? b : a;
        const auto& to = i % 2 ? a : b;
        if (::rename(from.c_str(), to.c_str()) != 0) ++failures;
        int fd = ::open(to.c_str(), O_WRONLY);
        if (fd < 0 || ::pwrite(fd, "y", 1, 0) != 1 || ::close(fd) != 0) ++failures;
      }
    });
  for (auto& p : programs) p.join();
  ASSERT_EQ(failures.load(), 0);
  EXPECT_EQ(cb->paired_renames(), 200) << "every rename's two notices side by side";
}

TEST_F(FuseSyncRootTest, ReconnectKeepsContentAndAStaleMountIsCleaned) {
  ASSERT_TRUE(run_command({"cat", (root / "notes.txt").string()}).ok());
  sync_root->disconnect();
  EXPECT_TRUE(std::filesystem::is_empty(root));
  ASSERT_TRUE(sync_root->connect(cb));
  cb->clear_log();
  EXPECT_EQ(run_command({"cat", (root / "notes.txt").string()}).out, "hello world");
  EXPECT_TRUE(cb->log().empty());  // nothing asked again: populated and on disk
  // libfuse's auto-unmount watcher of the earlier mount (a fusermount3 process) acts only
  // once its socket closes, which is at the program's end: nothing is left to wait for.
  EXPECT_TRUE(run_command({"ls", root.string()}).ok()) << "the earlier mount's watcher took the new mount away";
  sync_root->disconnect();
  sync_root.reset();

  // A server that died without unmounting leaves "Transport endpoint is not connected".
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fuse_operations none{};
    char a0[] = "stale", a1[] = "-o", a2[] = "fsname=quorvane,subtype=quorvane";
    char* argv[] = {a0, a1, a2};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse* f = fuse_new(&args, &none, sizeof none, nullptr);
    if (!f || fuse_mount(f, root.c_str()) != 0) ::_exit(2);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  auto stale = run_command({"ls", root.string()});
  ASSERT_NE(stale.err.find("not connected"), std::string::npos) << stale.err;
  auto again = platform.register_root({root, store, {}});
  ASSERT_TRUE(again) << again.error().text();
  sync_root = *again;
  ASSERT_TRUE(sync_root->connect(cb));
  EXPECT_EQ(run_command({"cat", (root / "notes.txt").string()}).out, "hello world");
}

// What other programs wrote into the bare folder while nothing was mounted is the user's
// work: the mount comes up over it, each file where the store has room for it (over a
// document it is that document's new content, out of sync; a new name is a new plain
// entry), the rest kept aside under the path it had. Nothing stays hidden under the mount.
TEST_F(FuseSyncRootTest, WhatTheBareFolderHoldsIsTakenInOrKeptAside) {
  ASSERT_TRUE(run_command({"ls", (root / "Matter A").string()}).ok());
  ASSERT_TRUE(sync_root->create_placeholders(root, std::vector{file_spec("other.txt", "document:o|1", 3)}));
  cb->contents["document:o|1"] = "old";
  sync_root->disconnect();
  sync_root.reset();
  ASSERT_TRUE(std::filesystem::is_empty(root));
  struct Found {
    std::string path, content;
    enum { Taken, Aside } where;
  };
  const std::vector<Found> table = {
      {"notes.txt", "the user's save, after the quit", Found::Taken},  // over a document
      {"Matter A/new.txt", "a new file", Found::Taken},                 // a new name in a folder
      {"fresh/inner.txt", "in a new folder", Found::Taken},             // a new folder
      {"Matter A/brief.pdf", "over a read-only one", Found::Aside},     // no write allowed there
      {"other.txt/inside.txt", "a folder over a file", Found::Aside},
      {".quorvane-store-x", "a name the store keeps", Found::Aside},
  };
  for (const auto& f : table) {
    std::filesystem::create_directories((root / f.path).parent_path());
    testsupport::write_text(root / f.path, f.content);
  }
  // A record of ours written by another program is not taken for one.
  ASSERT_EQ(::setxattr((root / "Matter A" / "new.txt").c_str(), "user.qv", "\x01", 1, 0), 0) << std::strerror(errno);
  const auto aside = tmp.path() / "aside";

  auto again = platform.register_root({root, store, aside});
  ASSERT_TRUE(again) << again.error().text();
  sync_root = *again;
  ASSERT_TRUE(sync_root->connect(cb));
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::recursive_directory_iterator(aside))
    if (e.is_regular_file()) kept.push_back(e.path());
  for (const auto& f : table) {
    SCOPED_TRACE(f.path);
    if (f.where == Found::Taken) {
      auto cat = run_command({"cat", (root / f.path).string()});
      EXPECT_EQ(cat.out, f.content) << cat.err;
      continue;
    }
    ASSERT_EQ(kept.size(), 3u);
    bool found = false;
    for (const auto& k : kept)
      if (k.string().ends_with("/" + f.path)) found = testsupport::read_text(k) == f.content;
    EXPECT_TRUE(found) << "kept aside under the path it had";
  }
  // The document keeps its identity, its new content out of sync; the new ones are plain.
  auto notes = sync_root->stat(root / "notes.txt");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->state, platform::placeholder_state::kPlaceholder);
  auto file = sync_root->open(root / "notes.txt", platform::OpenMode::Attributes);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->placeholder_info()->identity, "document:n|1");
  EXPECT_EQ(sync_root->stat(root / "Matter A" / "new.txt")->state, platform::placeholder_state::kNone);
  EXPECT_EQ(sync_root->stat(root / "fresh" / "inner.txt")->state, platform::placeholder_state::kNone);
  // Beside them, the store's own entries are as they were.
  EXPECT_EQ(run_command({"cat", (root / "Matter A" / "brief.pdf").string()}).out, "%PDF!");
  EXPECT_EQ(run_command({"cat", (root / "other.txt").string()}).out, "old");
  auto ls = run_command({"ls", "-A", root.string()});
  EXPECT_EQ(ls.out, "Matter A\nfresh\nnotes.txt\nother.txt\n");
}

// Which of other programs' handles a quit waits for, and which leave the file marked as
// being written (cut off, were the program to end now): the maker of a file holds the mark
// from its create, a writer from its write; a flush or a close gives it up. Only a handle
// that wrote since its open or its last flush holds the quit up.
TEST_F(FuseSyncRootTest, TheMarkOfAFileBeingWrittenAndWhatAQuitWaitsFor) {
  ASSERT_TRUE(run_command({"cat", (root / "notes.txt").string()}).ok());
  auto fuse_store = std::dynamic_pointer_cast<platform::StoreSyncRoot>(sync_root);
  ASSERT_TRUE(fuse_store);
  auto& st = fuse_store->store();
  struct Step {
    std::string what;
    std::function<int()> open;  // the handle, held through the checks
    std::function<bool(int)> act;
    bool marked;  // the file is marked once the handle has acted
    bool waited;  // a quit now waits for the handle
  };
  const auto doc = root / "notes.txt";
  const std::vector<Step> table = {
      {"made, nothing written", [&] { return ::open((root / "made.txt").c_str(), O_CREAT | O_EXCL | O_RDWR, 0644); },
       [](int) { return true; }, true, false},
      {"a document held read-write", [&] { return ::open(doc.c_str(), O_RDWR); }, [](int) { return true; }, false, false},
      {"written", [&] { return ::open(doc.c_str(), O_RDWR); }, [](int fd) { return ::pwrite(fd, "H", 1, 0) == 1; }, true,
       true},
      {"written and flushed", [&] { return ::open(doc.c_str(), O_RDWR); },
       [](int fd) { return ::pwrite(fd, "H", 1, 0) == 1 && ::fsync(fd) == 0; }, false, false},
      {"flushed, then written again", [&] { return ::open(doc.c_str(), O_RDWR); },
       [](int fd) { return ::pwrite(fd, "H", 1, 0) == 1 && ::fsync(fd) == 0 && ::pwrite(fd, "e", 1, 1) == 1; }, true,
       true},
      {"cut through the handle", [&] { return ::open(doc.c_str(), O_RDWR); }, [](int fd) { return ::ftruncate(fd, 4) == 0; },
       true, true},
  };
  auto marked = [&](const std::filesystem::path& p) {
    return ::getxattr(("" + store.string() + "/" + p.lexically_relative(root).string()).c_str(), "user.quorvane.writing",
                      nullptr, 0) >= 0;
  };
  for (const auto& step : table) {
    SCOPED_TRACE(step.what);
    const int fd = step.open();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(step.act(fd)) << std::strerror(errno);
    const auto path = step.what.starts_with("made") ? root / "made.txt" : doc;
    EXPECT_EQ(marked(path), step.marked);
    // The deadline already passed: what the wait finds at once.
    EXPECT_EQ(!st.wait_writers_closed(std::chrono::steady_clock::now()), step.waited);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_TRUE(testsupport::eventually([&] { return !marked(path); })) << "the last close gives the mark up";
  }
}

// A truncate by path is served as a program's open, truncate and close: right after a
// writer's close (the kernel tells the mount of the close on its own time, so the two may
// overlap), the file never keeps the writer's mark.
TEST_F(FuseSyncRootTest, ATruncateByPathBesideAWritersCloseLeavesNoMark) {
  ASSERT_TRUE(run_command({"ls", root.string()}).ok());
  const auto file = root / "draft.txt";
  const auto in_store = store / "draft.txt";
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto r = run_command({"sh", "-c", "printf 'some words' > \"$0\" && truncate -s 4 \"$0\"", file.string()});
    ASSERT_TRUE(r.ok()) << r.err;
    ASSERT_TRUE(testsupport::eventually([&] {
      auto a = sync_root->write_activity(file);
      return a && a->writers == 0;
    }));
    EXPECT_LT(::getxattr(in_store.c_str(), "user.quorvane.writing", nullptr, 0), 0) << "left marked as being written";
    EXPECT_EQ(testsupport::read_text(in_store), "some");
    if (HasFailure()) return;
  }
}

TEST_F(FuseSyncRootTest, TheExitPathUnmountsAtOnce) {
  ASSERT_TRUE(run_command({"ls", root.string()}).ok());
  shell::add_exit_hook(platform::release_sync_root_mounts);
  shell::run_exit_hooks();
  // This process still runs, so no watcher of a dead server did it.
  EXPECT_FALSE(mounted_anywhere_under(tmp.path()));
}

TEST_F(FuseSyncRootTest, UnregisteringLeavesWhatHasContentInTheFolder) {
  ASSERT_TRUE(run_command({"cat", (root / "notes.txt").string()}).ok());
  ASSERT_TRUE(run_command({"ls", (root / "Matter A").string()}).ok());
  ASSERT_TRUE(run_command({"sh", "-c", "echo mine > \"$0\"", (root / "Matter A" / "mine.txt").string()}).ok());
  sync_root->disconnect();
  ASSERT_TRUE(sync_root->unregister());
  EXPECT_EQ(testsupport::read_text(root / "notes.txt"), "hello world");
  EXPECT_EQ(testsupport::read_text(root / "Matter A" / "mine.txt"), "mine\n");
  EXPECT_FALSE(std::filesystem::exists(root / "Matter A" / "brief.pdf")) << "never fetched: dropped";
  EXPECT_FALSE(std::filesystem::exists(store));
}

}  // namespace

}  // namespace fuse_sync_root_test
