// The sync root's rules, on the fake backend: other programs' requests come from the
// file-manager harness, the provider's own operations through the port.
#include "support/fake_sync_root.hpp"

#include "support/eventually.hpp"
#include "support/file_manager.hpp"
#include "support/sync_root_callbacks.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <csignal>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace sync_root_store_test {

using namespace quorvane;

using platform::MoveMode;
using platform::OpenMode;
using testsupport::file_spec;
using testsupport::FileManager;
using testsupport::folder_spec;
namespace ps = platform::placeholder_state;

namespace {

class FakeRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "Quorvane";
    auto r = testsupport::FakeSyncRoot::create(root);
    ASSERT_TRUE(r) << r.error().text();
    sync_root = *r;
    cb = std::make_shared<testsupport::ScriptedCallbacks>();
    cb->folders[""] = {folder_spec("Case", "case:1"), file_spec("a.txt", "document:a|1", 10),
                       file_spec("ro.pdf", "attachment:r|1", 3, true)};
    cb->folders["case:1"] = {file_spec("big.bin", "document:b|2", 2'500'000)};
    cb->contents["document:a|1"] = "0123456789";
    cb->contents["attachment:r|1"] = "PDF";
    cb->contents["document:b|2"] = std::string(2'500'000, 'b');
    ASSERT_TRUE(sync_root->connect(cb));
    fm.emplace(*sync_root);
  }
  std::uint32_t state(const std::filesystem::path& p) { return sync_root->stat(p)->state; }
  platform::PlaceholderInfo info(const std::filesystem::path& p) {
    auto f = sync_root->open(p, OpenMode::Attributes);
    EXPECT_TRUE(f);
    return *(*f)->placeholder_info();
  }

  testsupport::TempDir tmp;
  std::filesystem::path root;
  std::shared_ptr<testsupport::FakeSyncRoot> sync_root;
  std::shared_ptr<testsupport::ScriptedCallbacks> cb;
  std::optional<FileManager> fm;
};

TEST(NodeRecord, RoundTripsEveryIdentityAndRefusesWhatItNeverWrites) {
  using namespace std::string_literals;
  EXPECT_TRUE(platform::decode_node_record("q\0\0\0\0x"s)) << "the shortest form of the same record";
  platform::NodeState partial;
  partial.partial = true;
  partial.in_sync = true;
  partial.modified = 300;
  partial.present = {{0, 1}, {5, 1'048'576}, {2'000'000, 3'000'000}};
  const std::string uuid = "00000000-0000-4000-8000-000000100001";
  const std::vector<std::string> identities = {
      "",
      "document:" + uuid + "|r1",
      "document:" + uuid + "|" + uuid,
      "document:" + uuid + "|",
      "case:" + uuid,
      "document:" + uuid + "|r|with|bars",
      "document:00000000-0000-4000-8000-00000010000A|r1",  // upper case: kept as text
      "matter:" + uuid + "x",
      "a-very-long-kind-name:" + uuid,
      "doc\0ument:"s + uuid,
      "no colon at all",
  };
  for (const auto& id : identities)
    for (const auto& state : {platform::NodeState{}, partial}) {
      const platform::NodeRecord r{state, id};
      const std::string bytes = platform::encode_node_record(r);
      EXPECT_EQ(platform::decode_node_record(bytes), r) << testing::PrintToString(id);
    }
  // A dehydrated document: small enough for ext4's room inside the inode (64 bytes of
  // value beside a short name, measured on ext4 with 256-byte inodes).
  platform::NodeState dehydrated;
  dehydrated.partial = true;
  dehydrated.in_sync = true;
  EXPECT_LE(platform::encode_node_record({dehydrated, "document:" + uuid + "|" + uuid}).size(), 64u);
  const std::string good = platform::encode_node_record({partial, "document:" + uuid + "|r1"});
  const std::vector<std::string> bad = {
      "",
      "q",
      "Q" + good.substr(1),
      good.substr(0, 1) + char(0x40) + good.substr(2),  // unknown flag
      good.substr(0, 1) + char(0x20) + good.substr(2),  // unsized without partial
      "q\0\x80\0\0\0x"s,  // a number not in its shortest form
      platform::encode_node_record({platform::NodeState{}, "case:" + uuid}) + "x",  // folder identity with more
      good.substr(0, good.size() - 20),                                             // cut inside the UUID
      "q\0\0\0\0"s + "case:" + uuid,  // text that the compact form holds
  };
  for (const auto& b : bad) EXPECT_FALSE(platform::decode_node_record(b)) << testing::PrintToString(b);
}

TEST(NodeState, RoundTripsAndRefusesWhatItNeverWrites) {
  platform::NodeState s;
  s.in_sync = true;
  s.partial = true;
  s.readonly = true;
  s.modified = 42;
  s.present = {{0, 10}, {20, 30}};
  EXPECT_EQ(platform::decode_node_state(platform::encode_node_state(s)), s);
  const std::string good = platform::encode_node_state(s);
  const std::vector<std::string> bad = {
      "",
      good.substr(0, 10),
      "QVS2" + good.substr(4),
      good.substr(0, 4) + char(0x40) + good.substr(5),         // unknown flag
      good + "x",                                               // count does not match
      good.substr(0, 4) + char(0) + good.substr(5),             // ranges without partial
  };
  for (const auto& b : bad) EXPECT_FALSE(platform::decode_node_state(b)) << testing::PrintToString(b);
  platform::NodeState unsorted = s;
  unsorted.present = {{20, 30}, {0, 10}};
  EXPECT_FALSE(platform::decode_node_state(platform::encode_node_state(unsorted)));
}

TEST_F(FakeRootTest, ALookPopulatesOnceAndAReadFetchesTheWholeFile) {
  EXPECT_EQ(*fm->list(root), (std::vector<std::string>{"Case", "a.txt", "ro.pdf"}));
  EXPECT_EQ(*fm->list(root), (std::vector<std::string>{"Case", "a.txt", "ro.pdf"}));
  EXPECT_EQ(state(root / "a.txt"), ps::kPlaceholder | ps::kInSync | ps::kPartial);
  // A path into an unlisted folder populates the folders on the way.
  EXPECT_EQ(fm->read(root / "Case" / "big.bin")->size(), 2'500'000u);
  EXPECT_EQ(cb->log(), (std::vector<std::string>{"populate ", "populate case:1", "fetch document:b|2"}));
  EXPECT_EQ(state(root / "Case" / "big.bin"), ps::kPlaceholder | ps::kInSync);
  EXPECT_EQ(*fm->read(root / "a.txt"), "0123456789");
  EXPECT_EQ(cb->log().size(), 4u);
}

TEST_F(FakeRootTest, FailedFetchesLeaveNothingBehind) {
  cb->fail_fetches = true;
  EXPECT_EQ(fm->list(root).error(), EIO);
  EXPECT_TRUE(sync_root->list(root)->empty());
  cb->fail_fetches = false;
  ASSERT_TRUE(fm->list(root));

  // A body shorter than the file: the chunks that came stay, the read fails, the file is
  // partly on disk.
  cb->chunk = 1 << 20;
  cb->contents["document:b|2"] = std::string(1'500'000, 'b');
  EXPECT_EQ(fm->read(root / "Case" / "big.bin").error(), EIO);
  EXPECT_EQ(state(root / "Case" / "big.bin"), ps::kPlaceholder | ps::kInSync | ps::kPartial | ps::kPartiallyOnDisk);

  // The provider itself never fetches: its reads of missing content fail, and a look
  // without a connection is refused.
  auto f = sync_root->open(root / "Case" / "big.bin", OpenMode::Read);
  ASSERT_TRUE(f);
  std::vector<std::byte> buf(2'000'000);
  EXPECT_EQ((*f)->read(buf).error().code, ENODATA);
  sync_root->disconnect();
  EXPECT_TRUE(sync_root->populate(root / "Case")) << "already populated: nothing to ask";
  ASSERT_TRUE(sync_root->create_placeholders(root, std::vector{folder_spec("New", "folder:n")}));
  EXPECT_EQ(sync_root->populate(root / "New").error().code, ENOTCONN);
  EXPECT_EQ(sync_root->hydrate(root / "a.txt").error().code, ENOTCONN);
}

TEST_F(FakeRootTest, ThePlaceholdersLengthComesFromItsContent) {
  cb->length_from_content = true;
  auto unsized = [](std::string name, std::string identity) {
    auto s = file_spec(std::move(name), std::move(identity), 0);
    s.unsized = true;
    return s;
  };
  const std::string big(1'500'000, 'L');
  cb->contents["document:u|1"] = "a length nobody gave";
  cb->contents["document:s|1"] = "abc";
  cb->contents["document:l|1"] = big;
  cb->contents["document:c|1"] = "never asked for";
  ASSERT_TRUE(sync_root->create_placeholders(
      root, std::vector{unsized("u.txt", "document:u|1"), file_spec("short.txt", "document:s|1", 10),
                        file_spec("long.txt", "document:l|1", 3), unsized("cut.txt", "document:c|1")}));
  EXPECT_EQ(sync_root->stat(root / "u.txt")->size, 0u);
  EXPECT_EQ(state(root / "u.txt"), ps::kPlaceholder | ps::kInSync | ps::kPartial);
  {
    // The provider never fetches: content of unknown length is not there for it.
    auto f = sync_root->open(root / "u.txt", OpenMode::Read);
    std::vector<std::byte> buf(16);
    EXPECT_EQ((*f)->read(buf).error().code, ENODATA);
  }
  // A program's open brings all of it first, so its first look at the length is right.
  {
    auto open = fm->open(root / "u.txt", O_RDONLY);
    ASSERT_TRUE(open);
    EXPECT_EQ(fm->stat(root / "u.txt")->st_size, 20);
  }
  EXPECT_EQ(*fm->read(root / "u.txt"), "a length nobody gave");
  EXPECT_EQ(*fm->read(root / "short.txt"), "abc");
  EXPECT_EQ(*fm->read(root / "long.txt"), big);
  for (auto name : {"u.txt", "short.txt", "long.txt"})
    EXPECT_EQ(state(root / name), ps::kPlaceholder | ps::kInSync) << name << ": whole and in sync";
  EXPECT_EQ(sync_root->stat(root / "long.txt")->size, big.size());

  // Cut to nothing, it needs none of its content: an edit, and nothing fetched.
  cb->clear_log();
  ASSERT_TRUE(fm->truncate(root / "cut.txt", 0));
  EXPECT_TRUE(cb->log().empty());
  EXPECT_EQ(state(root / "cut.txt"), ps::kPlaceholder);
  EXPECT_EQ(*fm->read(root / "cut.txt"), "");
}

TEST_F(FakeRootTest, ExecuteBitsAndTheProvidersOwnDotNames) {
  ASSERT_TRUE(fm->list(root));
  testsupport::write_text(root / "Case" / "tool", "x");
  std::filesystem::permissions(root / "Case" / "tool", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  EXPECT_TRUE(sync_root->stat(root / "Case" / "tool")->executable);
  EXPECT_FALSE(sync_root->stat(root / "a.txt")->executable);
  // Only the store's own names are hidden; a folder the provider parks under a dot name
  // of its own stays in sight.
  ASSERT_TRUE(sync_root->move(root / "Case", root / ".quorvane-move-1", MoveMode::NoReplace));
  EXPECT_EQ(*fm->list(root), (std::vector<std::string>{".quorvane-move-1", "a.txt", "ro.pdf"}));
}

TEST_F(FakeRootTest, EditsAreCountedAndClearTheInSyncMark) {
  ASSERT_TRUE(fm->list(root));
  // Same length, two bytes changed: never taken for no edit.
  ASSERT_TRUE(fm->overwrite(root / "a.txt", 3, "XY"));
  EXPECT_EQ(*fm->read(root / "a.txt"), "012XY56789");
  EXPECT_EQ(info(root / "a.txt").modified_size, 2);
  EXPECT_EQ(state(root / "a.txt"), ps::kPlaceholder);
  ASSERT_TRUE(fm->truncate(root / "a.txt", 4));
  EXPECT_EQ(info(root / "a.txt").modified_size, 8);
  EXPECT_EQ(cb->changes.back().kind, platform::ChangeNotice::Kind::Modified);

  // A new last-write time alone: not in sync, nothing modified.
  auto again = sync_root->create_placeholders(root, std::vector{file_spec("b.txt", "document:bb|1", 0)});
  ASSERT_TRUE(again && (*again)[0]);
  ASSERT_TRUE(fm->touch(root / "b.txt"));
  EXPECT_EQ(info(root / "b.txt").modified_size, 0);
  EXPECT_EQ(info(root / "b.txt").state, ps::kPlaceholder);

  // Read-only placeholders refuse writers; an editor's save by rename replaces a document
  // with a plain file, without asking anybody.
  EXPECT_EQ(fm->save(root / "ro.pdf", "x").error(), EACCES);
  ASSERT_TRUE(fm->save_by_rename(root / "b.txt", "new content"));
  EXPECT_EQ(state(root / "b.txt"), ps::kNone);
  EXPECT_TRUE(cb->renames.empty());
  EXPECT_TRUE(cb->deletes.empty());
}

TEST_F(FakeRootTest, DeletionsAndRenamesOfPlaceholdersAreAsked) {
  ASSERT_TRUE(fm->list(root));
  EXPECT_EQ(fm->remove(root / "a.txt").error(), EACCES);
  EXPECT_EQ(fm->remove_dir(root / "Case").error(), EACCES);
  EXPECT_EQ(fm->trash(root / "a.txt").error(), EACCES);
  EXPECT_TRUE(sync_root->stat(root / "a.txt"));
  ASSERT_EQ(cb->deletes.size(), 3u);
  EXPECT_TRUE(cb->deletes[1].directory);
  EXPECT_EQ(cb->deletes[2].path, root / "a.txt") << "the trash move is asked as a deletion of the item";

  ASSERT_TRUE(fm->save(root / "Case" / "draft.txt", "d"));
  ASSERT_TRUE(fm->remove(root / "Case" / "draft.txt")) << "plain files are not asked for";
  ASSERT_TRUE(fm->mkdir(root / "Empty"));
  EXPECT_EQ(fm->rename(root / "Empty", root / "Case").error(), EACCES) << "replacing a folder placeholder deletes it";

  ASSERT_TRUE(fm->rename(root / "a.txt", root / "Case" / "a2.txt"));
  ASSERT_EQ(cb->completions.size(), 1u);
  EXPECT_EQ(cb->completions[0].target, root / "Case" / "a2.txt");
  EXPECT_EQ(cb->completions[0].identity, "document:a|1");
  EXPECT_EQ(fm->rename(root / "Case" / "a2.txt", root / "a.txt", RENAME_EXCHANGE).error(), EINVAL);
  cb->on_rename = [](const platform::RenameNotice&) { return platform::Verdict::Deny; };
  EXPECT_EQ(fm->rename(root / "Case" / "a2.txt", root / "a.txt").error(), EACCES);
  EXPECT_TRUE(sync_root->stat(root / "Case" / "a2.txt"));
}

// Every rename of another program is told before it is made, a placeholder's after its
// verdict; what the provider cannot record is not made at all.
TEST_F(FakeRootTest, RenamesAreToldBeforeTheyAreMade) {
  ASSERT_TRUE(fm->list(root));
  ASSERT_TRUE(fm->save(root / "Case" / "draft.txt", "d"));
  std::vector<bool> source_there;
  cb->on_renaming = [&](const platform::RenameNotice& n) {
    source_there.push_back(std::filesystem::exists(n.source) && !std::filesystem::exists(n.target));
    return platform::Verdict::Allow;
  };
  ASSERT_TRUE(fm->rename(root / "Case" / "draft.txt", root / "Case" / "draft 2.txt"));
  ASSERT_TRUE(fm->rename(root / "a.txt", root / "Case" / "a.txt"));
  ASSERT_EQ(cb->renamings.size(), 2u);
  EXPECT_EQ(source_there, (std::vector<bool>{true, true}));
  EXPECT_FALSE(cb->renamings[0].placeholder);
  EXPECT_TRUE(cb->renamings[0].identity.empty());
  EXPECT_EQ(cb->renamings[0].file_id, *sync_root->file_id(root / "Case" / "draft 2.txt"));
  EXPECT_TRUE(cb->renamings[1].placeholder);
  EXPECT_EQ(cb->renamings[1].identity, "document:a|1");
  const auto log = cb->log();
  EXPECT_LT(std::find(log.begin(), log.end(), "rename a.txt a.txt"), std::find(log.begin(), log.end(), "renaming a.txt a.txt"))
      << "the verdict comes first";

  cb->on_renaming = [](const platform::RenameNotice&) { return platform::Verdict::Deny; };
  EXPECT_EQ(fm->rename(root / "Case" / "draft 2.txt", root / "Case" / "draft 3.txt").error(), EIO);
  EXPECT_TRUE(sync_root->stat(root / "Case" / "draft 2.txt"));
  // A move to the trash is a deletion, not a rename.
  cb->on_renaming = nullptr;
  ASSERT_TRUE(fm->trash(root / "Case" / "draft 2.txt"));
  EXPECT_EQ(cb->renamings.size(), 3u);
}

// The root knows which files other programs hold open to write, and when the last of
// them was closed.
TEST_F(FakeRootTest, WritingHandlesAreCountedUntilTheirClose) {
  ASSERT_TRUE(fm->list(root));
  ASSERT_TRUE(fm->save(root / "new.txt", "n"));
  const auto closed = sync_root->write_activity(root / "new.txt");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->writers, 0);
  ASSERT_TRUE(closed->last_closed);
  {
    auto reading = fm->open(root / "new.txt", O_RDONLY);
    ASSERT_TRUE(reading);
    EXPECT_EQ(sync_root->write_activity(root / "new.txt")->writers, 0) << "a reader is no writer";
    auto writing = fm->open(root / "new.txt", O_RDWR);
    auto again = fm->open(root / "new.txt", O_WRONLY);
    ASSERT_TRUE(writing && again);
    EXPECT_EQ(sync_root->write_activity(root / "new.txt")->writers, 2);
    // Renamed while open: the handles go with the file.
    ASSERT_TRUE(fm->rename(root / "new.txt", root / "a.txt"));
    EXPECT_EQ(sync_root->write_activity(root / "a.txt")->writers, 2);
  }
  const auto after = sync_root->write_activity(root / "a.txt");
  EXPECT_EQ(after->writers, 0);
  ASSERT_TRUE(after->last_closed);
  EXPECT_GT(*after->last_closed, *closed->last_closed);
  EXPECT_FALSE(sync_root->write_activity(root / "gone.txt"));
}

// A placeholder becomes a plain file once all its bytes are here.
TEST_F(FakeRootTest, ARevertedPlaceholderIsAPlainFileWithItsBytes) {
  ASSERT_TRUE(fm->list(root));
  platform::PlaceholderUpdate revert;
  revert.revert = true;
  {
    auto ex = sync_root->open(root / "a.txt", OpenMode::Exclusive);
    ASSERT_TRUE(ex);
    EXPECT_EQ((*ex)->update_placeholder(revert).error().code, ENODATA) << "its content is not here";
  }
  ASSERT_TRUE(sync_root->hydrate(root / "a.txt"));
  ASSERT_TRUE(sync_root->hydrate(root / "ro.pdf"));
  {
    auto shared_open = sync_root->open(root / "a.txt", OpenMode::Read);
    ASSERT_TRUE(shared_open);
    EXPECT_EQ((*shared_open)->update_placeholder(revert).error().code, EBUSY);
  }
  for (const char* name : {"a.txt", "ro.pdf"}) {
    auto ex = sync_root->open(root / name, OpenMode::Exclusive);
    ASSERT_TRUE(ex);
    ASSERT_TRUE((*ex)->update_placeholder(revert)) << name;
  }
  EXPECT_EQ(state(root / "a.txt"), ps::kNone);
  EXPECT_EQ(fm->read(root / "a.txt").value_or(""), "0123456789");
  EXPECT_TRUE(sync_root->stat(root / "ro.pdf")->readonly) << "shown as it was";
  EXPECT_EQ(fm->read(root / "ro.pdf").value_or(""), "PDF");
  cb->deletes.clear();
  EXPECT_TRUE(fm->remove(root / "a.txt"));
  EXPECT_TRUE(cb->deletes.empty()) << "a plain file is not asked for";
  auto ex = sync_root->open(root / "Case", OpenMode::Exclusive);
  ASSERT_TRUE(ex);
  EXPECT_EQ((*ex)->update_placeholder(revert).error().code, EINVAL) << "folders stay placeholders";
}

// A fetch that the store's disk cannot hold (here a file-size limit, as a full disk does)
// takes back what it placed: the space is free again, the read fails with the disk's
// error, and the next read fetches it all again.
TEST_F(FakeRootTest, AFetchTheDiskCannotHoldIsTakenBack) {
  ASSERT_TRUE(fm->list(root / "Case"));
  const auto big = root / "Case" / "big.bin";
  const auto in_store = tmp.path() / "Quorvane" / "Case" / "big.bin";
  struct stat empty {};
  ASSERT_EQ(::stat(in_store.c_str(), &empty), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit before {};
  ::getrlimit(RLIMIT_FSIZE, &before);
  struct rlimit small = before;
  small.rlim_cur = 1'500'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = fm->read(big);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EFBIG);
  EXPECT_EQ(state(big), ps::kPlaceholder | ps::kInSync | ps::kPartial) << "nothing of it counts as there";
  struct stat st {};
  ASSERT_EQ(::stat(in_store.c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, empty.st_blocks) << "its space is given back";
  EXPECT_EQ(st.st_size, 2'500'000) << "the listed length stays";
  EXPECT_EQ(fm->read(big).value_or("").size(), 2'500'000u);
  EXPECT_EQ(state(big), ps::kPlaceholder | ps::kInSync);
}

TEST_F(FakeRootTest, ARenamesTwoNoticesStayTogetherWhileOtherProgramsChangeThings) {
  ASSERT_TRUE(fm->list(root));
  std::vector<std::thread> programs;
  for (int t = 0; t < 4; ++t)
    programs.emplace_back([this, t] {
      FileManager own(*sync_root);
      const auto a = root / ("t" + std::to_string(t) + "a"), b = root / ("t" + std::to_string(t) + "b");
      ASSERT_TRUE(own.save(a, "x"));
      for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(own.rename(i % 2 ? b : a, i % 2 ? a : b));
        ASSERT_TRUE(own.overwrite(i % 2 ? a : b, 0, "y"));
      }
    });
  for (auto& p : programs) p.join();
  EXPECT_EQ(cb->paired_renames(), 400) << "every rename's two notices side by side";
}

TEST_F(FakeRootTest, ExclusiveAndSharingOpens) {
  ASSERT_TRUE(fm->read(root / "a.txt"));
  {
    auto user = fm->open(root / "a.txt", O_RDWR);
    ASSERT_TRUE(user);
    EXPECT_EQ(sync_root->open(root / "a.txt", OpenMode::Exclusive).error().code, EBUSY);
    EXPECT_EQ(sync_root->open(root / "a.txt", OpenMode::ReadDenyWriters).error().code, ETXTBSY);
  }
  auto guard = sync_root->open(root / "a.txt", OpenMode::ReadDenyWriters);
  ASSERT_TRUE(guard);
  EXPECT_EQ(fm->overwrite(root / "a.txt", 0, "z").error(), ETXTBSY);
  EXPECT_EQ(*fm->read(root / "a.txt"), "0123456789") << "readers are still let in";
  guard->reset();

  // Updates of a file with local changes are refused when asked to verify; dehydration
  // needs the exclusive handle and brings the file back to on-demand.
  ASSERT_TRUE(fm->overwrite(root / "a.txt", 0, "z"));
  auto ex = sync_root->open(root / "a.txt", OpenMode::Exclusive);
  ASSERT_TRUE(ex);
  platform::PlaceholderUpdate verify;
  verify.identity = "document:a|2";
  verify.verify_in_sync = verify.mark_in_sync = verify.dehydrate = true;
  EXPECT_EQ((*ex)->update_placeholder(verify).error().code, EBUSY);
  ex->reset();
  EXPECT_EQ(fm->read(root / "a.txt").value_or(""), "z123456789") << "the local content is untouched";
  ex = sync_root->open(root / "a.txt", OpenMode::Exclusive);
  ASSERT_TRUE(ex);
  cb->contents["document:a|2"] = "second";
  platform::PlaceholderUpdate update;
  update.identity = "document:a|2";
  update.size = 6;
  update.mark_in_sync = update.dehydrate = true;
  ASSERT_TRUE((*ex)->update_placeholder(update));
  ex->reset();
  EXPECT_EQ(info(root / "a.txt").identity, "document:a|2");
  EXPECT_EQ(fm->read(root / "a.txt").value_or(""), "second");
  // Another program's open waits for the provider's exclusive handle to close.
  auto held = sync_root->open(root / "a.txt", OpenMode::Exclusive);
  ASSERT_TRUE(held);
  std::thread closer([&] {
    EXPECT_TRUE(testsupport::eventually([&] { return sync_root->store().user_opens_waiting() > 0; }))
        << "the open never waited";
    held->reset();
  });
  EXPECT_EQ(fm->read(root / "a.txt").value_or(""), "second");
  closer.join();

  // A plain file becomes a placeholder with its content kept.
  ASSERT_TRUE(fm->save(root / "mine.txt", "mine"));
  auto plain = sync_root->open(root / "mine.txt", OpenMode::Exclusive);
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->convert_to_placeholder("document:m|1", true));
  plain->reset();
  EXPECT_EQ(state(root / "mine.txt"), ps::kPlaceholder | ps::kInSync);
  EXPECT_EQ(fm->remove(root / "mine.txt").error(), EACCES);
}

// A read goes on once its range is on disk, while a fetch thread's fetch still runs. The
// provider's update of the content meanwhile (a new revision, or the same one dehydrated)
// leaves that fetch behind: the next read asks for the content as it is now, rather than
// waiting on the old fetch and failing when it ends.
TEST_F(FakeRootTest, AReadAfterADehydrationAsksAfreshWhileTheOldFetchStillRuns) {
  // Every fetch on a fetch thread is held once its content is placed, until the end.
  // (Shared, since the threads outlive the test's body by a little.) A read that reaches
  // the content's end runs its fetch on its own thread and goes on when that ends: the
  // test's thread is not held.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  cb->after_fetch = [hold, reader = std::this_thread::get_id()] {
    if (std::this_thread::get_id() == reader) return;
    std::unique_lock l(hold->mu);
    hold->cv.wait_for(l, testsupport::kEventBound, [&] { return hold->released; });
  };
  {
    std::lock_guard l(cb->mu);
    cb->contents["document:a|2"] = "second";
  }
  struct Case {
    const char* identity;
    std::uint64_t size;
    const char* content;
  };
  std::string before = "0123456789";
  for (const Case& c : {Case{"document:a|1", 10, "0123456789"}, Case{"document:a|2", 6, "second"}}) {
    EXPECT_EQ(fm->read(root / "a.txt").value_or(""), before);
    {
      auto ex = sync_root->open(root / "a.txt", OpenMode::Exclusive);
      ASSERT_TRUE(ex);
      platform::PlaceholderUpdate update;
      update.identity = c.identity;
      update.size = c.size;
      update.mark_in_sync = update.dehydrate = true;
      ASSERT_TRUE((*ex)->update_placeholder(update));
    }
    EXPECT_EQ(fm->read(root / "a.txt").value_or(""), c.content) << c.identity;
    before = c.content;
  }
  {
    std::lock_guard l(hold->mu);
    hold->released = true;
  }
  hold->cv.notify_all();
  EXPECT_EQ(cb->log(), (std::vector<std::string>{"populate ", "fetch document:a|1", "fetch document:a|1",
                                                  "fetch document:a|2"}));
}

TEST_F(FakeRootTest, MoveWithoutReplaceNeverClobbers) {
  testsupport::write_text(root / "src.txt", "source");
  testsupport::write_text(root / "taken.txt", "keep me");
  std::filesystem::create_directory(root / "src-dir");
  std::filesystem::create_directory(root / "empty-dir");
  // A plain rename would replace the file, and the empty folder, that appeared meanwhile.
  EXPECT_EQ(sync_root->move(root / "src.txt", root / "taken.txt", MoveMode::NoReplace).error().code, EEXIST);
  EXPECT_EQ(testsupport::read_text(root / "taken.txt"), "keep me");
  EXPECT_EQ(sync_root->move(root / "src-dir", root / "empty-dir", MoveMode::NoReplace).error().code, EEXIST);
  EXPECT_TRUE(std::filesystem::exists(root / "src-dir"));
  ASSERT_TRUE(sync_root->move(root / "src.txt", root / "taken.txt", MoveMode::Replace));
  EXPECT_EQ(testsupport::read_text(root / "taken.txt"), "source");
}

TEST_F(FakeRootTest, PathsStayInsideTheRoot) {
  std::filesystem::create_directory(tmp.path() / "outside");
  testsupport::write_text(tmp.path() / "outside" / "f", "x");
  std::filesystem::create_directory_symlink(tmp.path() / "outside", root / "link");
  EXPECT_EQ(sync_root->stat(tmp.path() / "outside" / "f").error().code, EINVAL);
  EXPECT_EQ(sync_root->stat(root / ".." / "outside" / "f").error().code, EINVAL);
  EXPECT_FALSE(sync_root->remove_file(root / "link" / "f"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "outside" / "f"));
  EXPECT_EQ(sync_root->stat(root / "link")->kind, platform::EntryKind::Symlink);
}

TEST_F(FakeRootTest, PublishReplacesAtomicallyAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(sync_root->publish_file(root / "p.txt", "one"));
  ASSERT_TRUE(sync_root->publish_file(root / "p.txt", "two"));
  EXPECT_EQ(testsupport::read_text(root / "p.txt"), "two");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(root)) entries += e.path().filename() == "p.txt" ? 1 : 100;
  EXPECT_EQ(entries, 1);
}

TEST_F(FakeRootTest, UnregisteringKeepsWhatHasContentAsPlainFiles) {
  ASSERT_TRUE(fm->list(root));
  ASSERT_TRUE(fm->read(root / "ro.pdf"));
  ASSERT_TRUE(fm->save(root / "Case" / "mine.txt", "mine"));
  sync_root->disconnect();
  ASSERT_TRUE(sync_root->unregister());
  EXPECT_FALSE(std::filesystem::exists(root / "a.txt")) << "no content on disk: dropped";
  EXPECT_EQ(testsupport::read_text(root / "ro.pdf"), "PDF");
  EXPECT_EQ(std::filesystem::status(root / "ro.pdf").permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::none);
  EXPECT_EQ(testsupport::read_text(root / "Case" / "mine.txt"), "mine");
  char buf[64];
  for (const char* attr : {"user.qv", "user.quorvane.state", "user.quorvane.identity"}) {
    EXPECT_LT(::getxattr((root / "ro.pdf").c_str(), attr, buf, sizeof buf), 0) << attr;
    EXPECT_LT(::getxattr(root.c_str(), attr, buf, sizeof buf), 0) << attr;
  }
}

// A placeholder's record lives inside its inode on ext4: a tree of dehydrated documents
// takes no disk block per file (two attributes of the earlier form took one each).
TEST_F(FakeRootTest, ADehydratedPlaceholderTakesNoDiskBlock) {
  std::vector<platform::PlaceholderSpec> specs;
  for (const char* revision : {"1", "00000000-0000-4000-8000-000000000001", "2024-06-01T10:00:00.000Z"})
    specs.push_back(file_spec(std::string("doc ") + revision + ".pdf",
                              std::string("document:00000000-0000-4000-8000-000000100001|") + revision, 48 * 1024));
  specs.push_back(folder_spec("Folder", "folder:00000000-0000-4000-8000-000000000002"));
  auto made = sync_root->create_placeholders(root, specs);
  ASSERT_TRUE(made);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    ASSERT_TRUE((*made)[i]) << specs[i].name;
    struct stat st {};
    ASSERT_EQ(::lstat((root / specs[i].name).c_str(), &st), 0);
    if (!specs[i].directory) {
      EXPECT_EQ(st.st_blocks, 0) << specs[i].name;
    }
    EXPECT_EQ(info(root / specs[i].name).identity, specs[i].identity);
  }
}

// A store written in the earlier form (two attributes per entry) is served as it is, and
// an entry that changes takes the record form.
TEST_F(FakeRootTest, AStoreOfTheEarlierFormIsReadAndMovesToTheRecordAtAChange) {
  ASSERT_TRUE(fm->list(root));
  auto earlier = [&](const std::filesystem::path& p) {
    char buf[256];
    ssize_t n = ::getxattr(p.c_str(), "user.qv", buf, sizeof buf);
    ASSERT_GT(n, 0);
    auto record = platform::decode_node_record(std::string_view(buf, static_cast<std::size_t>(n)));
    ASSERT_TRUE(record);
    const std::string state = platform::encode_node_state(record->state);
    ASSERT_EQ(::setxattr(p.c_str(), "user.quorvane.state", state.data(), state.size(), 0), 0);
    if (!record->state.sync_root) {
      ASSERT_EQ(::setxattr(p.c_str(), "user.quorvane.identity", record->identity.data(), record->identity.size(), 0), 0);
    }
    ASSERT_EQ(::removexattr(p.c_str(), "user.qv"), 0);
  };
  for (const char* name : {"a.txt", "ro.pdf", "Case"}) earlier(root / name);
  earlier(root);
  EXPECT_EQ(info(root / "a.txt").identity, "document:a|1");
  EXPECT_EQ(state(root / "a.txt"), ps::kPlaceholder | ps::kInSync | ps::kPartial);
  EXPECT_EQ(state(root / "Case"), ps::kPlaceholder | ps::kInSync | ps::kPartial) << "not populated yet";
  EXPECT_TRUE(sync_root->stat(root / "ro.pdf")->readonly);
  EXPECT_EQ(fm->read(root / "a.txt").value_or("?"), "0123456789") << "fetched into the earlier form";
  EXPECT_EQ(fm->list(root / "Case").value_or(std::vector<std::string>{}), std::vector<std::string>{"big.bin"});
  char buf[256];
  for (const char* name : {"a.txt", "Case"}) {
    const auto p = root / name;
    EXPECT_GT(::getxattr(p.c_str(), "user.qv", buf, sizeof buf), 0) << name;
    EXPECT_LT(::getxattr(p.c_str(), "user.quorvane.state", buf, sizeof buf), 0) << name;
    EXPECT_LT(::getxattr(p.c_str(), "user.quorvane.identity", buf, sizeof buf), 0) << name;
  }
  EXPECT_EQ(info(root / "a.txt").identity, "document:a|1");
  EXPECT_EQ(state(root / "a.txt"), ps::kPlaceholder | ps::kInSync);
  EXPECT_LT(::getxattr((root / "ro.pdf").c_str(), "user.qv", buf, sizeof buf), 0) << "unchanged: as it was";
}

}  // namespace

}  // namespace sync_root_store_test
