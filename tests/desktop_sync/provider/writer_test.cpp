// Local changes written back: the local write pass turns new files, new folders and edited
// documents into journal records and sends them (intent, upload, confirmation), the written
// item becomes an in-sync placeholder in the catalogue; refusals block, other failures back
// off; edited renames reach the service through the change notices. On the fake backend
// against the fake file service, the writer driven by the test; at the end the real writer
// thread on both backends, the real FUSE mount included.
#include "common/seams.hpp"
#include "desktop_sync/provider/writing/side_files.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/writing/moves.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "desktop_sync/provider/writing/write_back.hpp"
#include "desktop_sync/provider/writing/writer.hpp"
#include "desktop_sync/tree_harness.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

namespace writer_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using namespace treetest;
namespace ps = platform::placeholder_state;

namespace {

using Kind = DesktopSyncError::Kind;
std::vector<testsupport::FakeFileService::Logged> announcements(const testsupport::FakeFileService& service) {
  return write_intents(service);
}

class Writes : public ::testing::Test, protected Harness {
 protected:
  void SetUp() override {
    timings.settle = std::chrono::milliseconds(0);
    timings.retry_unit = std::chrono::milliseconds(1000);
    ASSERT_FALSE(start(Backend::Fake));
    ASSERT_TRUE(programs->list(case_folder()));
    ASSERT_TRUE(programs->list(folder()));
    writer.emplace(*shared, root());
    service.clear_requests();
  }
  void TearDown() override {
    writer.reset();
    stop();
  }

  std::expected<void, DesktopSyncError> pass(Notices notices = {}) { return writer->cycle(notices); }
  RetryMap& retries() { return writer->state().retries; }
  testsupport::FileManager fm() { return testsupport::FileManager(*e.roots.find(root())); }
  fs::path notes() const { return case_folder() / "notes.txt"; }
  fs::path brief() const { return case_folder() / "brief.pdf"; }
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    for (auto& f : fs::directory_iterator(shared->recovery_dir())) out.push_back(f.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::pair<fs::path, Job>> records() { return *scan_journal(shared->recovery_dir()); }
  // The write announcements (their confirmations aside).
  std::vector<testsupport::FakeFileService::Logged> intents() { return announcements(service); }
  // The service's node in the case with that name.
  std::optional<Node> named(const std::string& name, const std::string& parent = kCase) {
    auto listing = list_folder(*shared, parent, nullptr);
    if (!listing) return std::nullopt;
    for (const auto& [id, item] : listing->items)
      if (item.name == name) return service.node(id);
    return std::nullopt;
  }

  std::optional<Writer> writer;
};

TEST_F(Writes, ANewFileANewFolderAndAnEditGoThroughTheJournalAndBecomeInSyncPlaceholders) {
  ASSERT_TRUE(programs->save_new(case_folder() / "new.txt", "fresh"));
  ASSERT_TRUE(programs->make_folder(case_folder() / "Letters"));
  ASSERT_TRUE(programs->overwrite(notes(), 0, "NOTES"));
  ASSERT_TRUE(pass());

  auto created = named("new.txt");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->content, "fresh");
  EXPECT_EQ(identity(case_folder() / "new.txt"), created->id + "|" + *created->revision);
  EXPECT_TRUE(in_sync(state(case_folder() / "new.txt")));
  auto letters = named("Letters");
  ASSERT_TRUE(letters);
  EXPECT_EQ(identity(case_folder() / "Letters"), letters->id);
  EXPECT_TRUE(in_sync(state(case_folder() / "Letters")));
  auto edited = service.node("document:" + kNotes);
  EXPECT_EQ(edited->content, "NOTES one");
  EXPECT_NE(edited->revision, "r1");
  EXPECT_EQ(identity(notes()), "document:" + kNotes + "|" + *edited->revision);
  EXPECT_TRUE(in_sync(state(notes())));
  EXPECT_EQ(catalogued(kCase, "document:" + kNotes)->revision, edited->revision);
  EXPECT_TRUE(catalogued(kCase, created->id));
  {
    auto folders = shared->folders().lock();
    ASSERT_TRUE((*folders)->contains(letters->id));
    EXPECT_EQ((*folders)->at(letters->id).path, case_folder() / "Letters");
  }
  EXPECT_TRUE(journal().empty()) << "records and copies are gone once done";
  EXPECT_EQ(service.uploads().size(), 2u);

  // Nothing is sent twice; a file inside the new folder goes there.
  ASSERT_TRUE(pass());
  EXPECT_EQ(intents().size(), 2u);
  EXPECT_EQ(service.requests("POST /desktop/v1/folders").size(), 1u);
  ASSERT_TRUE(programs->save_new(case_folder() / "Letters" / "inner.txt", "inside"));
  ASSERT_TRUE(pass());
  auto inner = named("inner.txt", letters->id);
  ASSERT_TRUE(inner);
  EXPECT_TRUE(in_sync(state(case_folder() / "Letters" / "inner.txt")));
}

// The flush of the journal folder before what a pass journaled is sent is a durable step:
// while it fails, the pass fails and nothing journaled is sent (the records stay, owed);
// once it succeeds, each goes once.
TEST_F(Writes, WhileTheJournalFolderCannotBeFlushedNothingJournaledIsSent) {
  struct Lifted {
    ~Lifted() { common::inject_failures("journal folder flush", 0); }
  } lifted;
  common::inject_failures("journal folder flush", -1);
  ASSERT_TRUE(programs->save_new(case_folder() / "new.txt", "fresh"));
  ASSERT_TRUE(programs->overwrite(notes(), 0, "NOTES"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("pass " + std::to_string(attempt));
    auto r = pass();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), DesktopSyncError::local_os(EIO).text());
    EXPECT_TRUE(intents().empty()) << "nothing sent before its record is on disk for good";
    EXPECT_EQ(records().size(), 2u) << "kept, to be tried again";
  }
  common::inject_failures("journal folder flush", 0);
  ASSERT_TRUE(pass());
  EXPECT_EQ(intents().size(), 2u);
  EXPECT_EQ(named("new.txt")->content, "fresh");
  EXPECT_EQ(service.node("document:" + kNotes)->content, "NOTES one");
  EXPECT_TRUE(journal().empty());
  ASSERT_TRUE(pass());
  EXPECT_EQ(intents().size(), 2u) << "each once";
}

TEST_F(Writes, AnEditorsSaveByRenameIsOneNewRevision) {
  ASSERT_TRUE(fm().save_by_rename(brief(), "brief, second revision"));
  EXPECT_EQ(state(brief()), ps::kNone) << "the save left a plain file";
  ASSERT_TRUE(pass());
  ASSERT_EQ(intents().size(), 1u);
  EXPECT_NE(intents()[0].body.find(R"("target":{"baseRevision":"r1","documentId":")" + kBrief + "\"}"), std::string::npos);
  auto node = service.node("document:" + kBrief);
  EXPECT_EQ(node->content, "brief, second revision");
  EXPECT_EQ(identity(brief()), "document:" + kBrief + "|" + *node->revision);
  EXPECT_TRUE(in_sync(state(brief())));
  ASSERT_TRUE(pass());
  EXPECT_EQ(intents().size(), 1u);
}

TEST_F(Writes, AnUnchangedReplaceSendsNothingAndAStaleOneIsBlocked) {
  ASSERT_TRUE(programs->overwrite(notes(), 0, "notes"));  // the same bytes again
  ASSERT_FALSE(in_sync(state(notes())));
  service.clear_requests();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(intents().empty());
  EXPECT_EQ(service.requests("GET /desktop/v1/download").size(), 1u);
  EXPECT_EQ(identity(notes()), "document:" + kNotes + "|r1");
  EXPECT_TRUE(in_sync(state(notes())));
  EXPECT_TRUE(journal().empty());

  // The same, while the service already has another revision: refused for good.
  change("document:" + kNotes, [](Node& n) {
    n.revision = "r2";
    n.content = "notes two";
  });
  ASSERT_TRUE(programs->overwrite(notes(), 0, "n"));
  ASSERT_TRUE(pass());
  EXPECT_TRUE(intents().empty());
  auto left = records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].second.blocked);
  EXPECT_TRUE(retries().empty());
}

TEST(WriteRules, BlockingStatusesAndBackOff) {
  for (int status : {400, 403, 404, 409, 422, 499}) EXPECT_TRUE(blocks_job(DesktopSyncError::service_status(status))) << status;
  for (int status : {408, 429, 500, 503, 302}) EXPECT_FALSE(blocks_job(DesktopSyncError::service_status(status))) << status;
  for (auto e : {DesktopSyncError::session_expired(), DesktopSyncError::unreachable(), DesktopSyncError::invalid_data(),
                 DesktopSyncError::local_os(EIO)})
    EXPECT_FALSE(blocks_job(e));
  const std::chrono::milliseconds s(1000);
  std::vector<long> waits;
  for (std::uint32_t previous : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 1000u, UINT32_MAX})
    waits.push_back(static_cast<long>(retry_delay(previous, s).count() / 1000));
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 64, 64, 64, 64}));
  EXPECT_TRUE(is_side_file_name(".~lock.report.odt#"));
  EXPECT_TRUE(is_side_file_name("x.TMP"));
  EXPECT_FALSE(is_side_file_name(".~lock.#"));
  EXPECT_FALSE(is_side_file_name("report.odt#"));
}

TEST_F(Writes, AFailedWriteWaitsLongerEachTimeAndARefusalBlocks) {
  ASSERT_TRUE(programs->save_new(case_folder() / "new.txt", "fresh"));
  service.inject("POST /desktop/v1/writes", {.status = 503, .times = 1});
  ASSERT_TRUE(pass());
  ASSERT_EQ(retries().size(), 1u);
  const auto entry = retries().begin()->second;
  EXPECT_EQ(entry.attempts, 1u);
  EXPECT_GT(entry.next_attempt, std::chrono::steady_clock::now() + std::chrono::milliseconds(1500));
  ASSERT_TRUE(pass());
  EXPECT_EQ(write_requests(service).size(), 1u) << "a waiting record is skipped without a request";
  EXPECT_EQ(records().size(), 1u) << "and is not journaled a second time";

  // Once due it is sent; a refusal then blocks it for good.
  retries().begin()->second.next_attempt = std::chrono::steady_clock::now();
  service.inject("POST /desktop/v1/writes", {.status = 409, .times = 1});
  ASSERT_TRUE(pass());
  EXPECT_EQ(write_requests(service).size(), 2u);
  EXPECT_TRUE(retries().empty());
  ASSERT_TRUE(records()[0].second.blocked);
  ASSERT_TRUE(pass());
  EXPECT_EQ(write_requests(service).size(), 2u) << "a blocked record is not offered";
}

// A record an earlier run left: one of today's format without its version is sent as any
// other; one of a later format is neither sent nor removed, and is told.
TEST_F(Writes, ARecordWithoutAVersionIsSentAndOneOfALaterVersionIsKept) {
  for (const std::string version : {"", R"("version":2,)"}) {
    SCOPED_TRACE(version);
    const std::string name = version.empty() ? "today.txt" : "later.txt";
    ASSERT_TRUE(programs->save_new(case_folder() / name, "left"));
    service.inject("POST /desktop/v1/writes", {.status = 503, .times = 1});
    ASSERT_TRUE(pass());
    fs::path record;
    for (const auto& [path, job] : records())
      if (job.path.filename() == name) record = path;
    ASSERT_FALSE(record.empty());
    const std::string_view current = R"({"version":1,)";
    std::string text = testsupport::read_text(record);
    ASSERT_TRUE(text.starts_with(current));
    text = "{" + version + text.substr(current.size());
    testsupport::write_text(record, text);
    writer.emplace(*shared, root());  // the next run
    service.clear_requests();
    testsupport::LogCapture log("quorvane::desktop_sync::sync_root::writes");
    ASSERT_TRUE(pass());
    if (version.empty()) {
      EXPECT_EQ(intents().size(), 1u);
      ASSERT_TRUE(named(name));
      EXPECT_EQ(named(name)->content, "left");
      EXPECT_FALSE(fs::exists(record));
    } else {
      EXPECT_EQ(testsupport::read_text(record), text);
      EXPECT_TRUE(fs::exists(content_copy_path(record)));
      EXPECT_GE(log.warnings(record.filename().string() + " has format version 2"), 1u);
      for (const auto& [path, job] : records()) EXPECT_NE(path, record);
    }
  }
}

TEST_F(Writes, ForbiddenFolderRequestsBlockButAForbiddenUploadIsAnExpiredSession) {
  ASSERT_TRUE(programs->make_folder(case_folder() / "Denied"));
  service.inject("POST /desktop/v1/folders", {.status = 403, .times = 1});
  ASSERT_TRUE(programs->save_new(case_folder() / "new.txt", "fresh"));
  service.inject("PUT /upload", {.status = 403, .times = 1});
  ASSERT_TRUE(pass());
  for (const auto& [record, job] : records()) EXPECT_EQ(job.blocked, job.directory) << job.path;
  EXPECT_EQ(retries().size(), 1u);
}

TEST_F(Writes, ARefusedRecordThatCannotBeMarkedWaitsInsteadOfRetryingEveryPass) {
  ASSERT_TRUE(programs->save_new(case_folder() / "new.txt", "fresh"));
  Job job;
  job.operation = common::Uuid::random_v4();
  job.path = case_folder() / "new.txt";
  job.parent = kCase;
  job.target = WriteTarget::create(kCase, "new.txt");
  job.stamp = {1, 2, 5};
  // A record path that cannot be replaced (a folder stands there).
  const auto record = shared->recovery_dir() / (job.operation.to_string() + ".json");
  fs::create_directories(record / "x");
  testsupport::write_text(content_copy_path(record), "fresh");
  service.inject("POST /desktop/v1/writes", {.status = 409, .times = -1});
  run_journal_job(retries(), *shared, root(), record, job);
  EXPECT_FALSE(job.blocked);
  ASSERT_TRUE(retries().contains(job.operation.to_string()));
  run_journal_job(retries(), *shared, root(), record, job);
  EXPECT_EQ(intents().size(), 1u);
  service.clear_injections();
}

TEST_F(Writes, ABlockedEditBecomesARecoveryWhenEditedAgain) {
  ASSERT_TRUE(programs->overwrite(notes(), 0, "FIRST"));
  service.inject("POST /desktop/v1/writes", {.status = 409, .times = 1});
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());
  EXPECT_EQ(intents().size(), 1u) << "unchanged since the refusal: left alone";

  ASSERT_TRUE(programs->overwrite(notes(), 0, "SECOND"));
  ASSERT_TRUE(pass());
  auto kept = records();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].first.extension(), ".recovery");
  EXPECT_EQ(testsupport::read_text(content_copy_path(kept[0].first)), "FIRST one");
  auto recoveries = list_recoveries(*connection);
  ASSERT_TRUE(recoveries);
  ASSERT_EQ(recoveries->size(), 1u);
  EXPECT_EQ((*recoveries)[0].name, "notes.txt");
  EXPECT_TRUE((*recoveries)[0].blocked);
  ASSERT_TRUE(pass());
  EXPECT_EQ(service.node("document:" + kNotes)->content, "SECONDone");
  EXPECT_TRUE(in_sync(state(notes())));
  // The later save holds the user's later bytes: the refused one is retired with it.
  EXPECT_EQ(list_recoveries(*connection)->size(), 0u);
  EXPECT_TRUE(journal().empty());
}

TEST_F(Writes, AnEditIsMatchedByIdentityAndANameInOtherLetterCaseIsAnotherFile) {
  ASSERT_TRUE(programs->save_new(case_folder() / "Notes.txt", "another file"));
  ASSERT_TRUE(programs->overwrite(notes(), 0, "EDIT"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(service.node("document:" + kNotes)->content, "EDITs one");
  auto other = named("Notes.txt");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->content, "another file");
  EXPECT_NE(other->id, "document:" + kNotes);
}

// Forwards to a sync root; a read of `path` makes another program append to it once.
class ChangingRoot final : public platform::SyncRoot {
 public:
  ChangingRoot(std::shared_ptr<platform::SyncRoot> inner, fs::path path, std::function<void()> change)
      : inner_(std::move(inner)), path_(std::move(path)), change_(std::move(change)) {}
  const fs::path& root_path() const override { return inner_->root_path(); }
  platform::SyncResult<> connect(std::shared_ptr<platform::SyncRootCallbacks> c) override { return inner_->connect(c); }
  void disconnect() override { inner_->disconnect(); }
  platform::SyncResult<> unregister() override { return inner_->unregister(); }
  platform::SyncResult<platform::EntryInfo> stat(const fs::path& p, bool follow) override { return inner_->stat(p, follow); }
  platform::SyncResult<std::vector<std::string>> list(const fs::path& f) override { return inner_->list(f); }
  platform::SyncResult<> populate(const fs::path& f) override { return inner_->populate(f); }
  platform::SyncResult<std::unique_ptr<platform::SyncFile>> open(const fs::path& p, platform::OpenMode mode) override {
    auto f = inner_->open(p, mode);
    if (!f || p != path_ || mode != platform::OpenMode::Read) return f;
    return std::unique_ptr<platform::SyncFile>(new File(std::move(*f), change_));
  }
  platform::SyncResult<std::vector<platform::SyncResult<>>> create_placeholders(
      const fs::path& parent, std::span<const platform::PlaceholderSpec> specs) override {
    return inner_->create_placeholders(parent, specs);
  }
  platform::SyncResult<> hydrate(const fs::path& p) override { return inner_->hydrate(p); }
  platform::SyncResult<> remove_file(const fs::path& p) override { return inner_->remove_file(p); }
  platform::SyncResult<> remove_dir(const fs::path& p) override { return inner_->remove_dir(p); }
  platform::SyncResult<> set_readonly(const fs::path& p, bool r) override { return inner_->set_readonly(p, r); }
  platform::SyncResult<> move(const fs::path& a, const fs::path& b, platform::MoveMode m) override {
    return inner_->move(a, b, m);
  }
  std::optional<std::uint64_t> file_id(const fs::path& p) override { return inner_->file_id(p); }
  platform::SyncResult<> publish_file(const fs::path& p, std::string_view c) override { return inner_->publish_file(p, c); }

 private:
  class File final : public platform::SyncFile {
   public:
    File(std::unique_ptr<platform::SyncFile> inner, std::function<void()>& change) : inner_(std::move(inner)), change_(change) {}
    platform::SyncResult<platform::EntryInfo> info() override { return inner_->info(); }
    platform::SyncResult<platform::PlaceholderInfo> placeholder_info() override { return inner_->placeholder_info(); }
    platform::SyncResult<std::size_t> read(std::span<std::byte> b) override {
      auto n = inner_->read(b);
      if (n && *n > 0 && change_) std::exchange(change_, nullptr)();
      return n;
    }
    platform::SyncResult<> rewind() override { return inner_->rewind(); }
    platform::SyncResult<> update_placeholder(const platform::PlaceholderUpdate& u) override {
      return inner_->update_placeholder(u);
    }
    platform::SyncResult<> convert_to_placeholder(std::string_view id, bool mark) override {
      return inner_->convert_to_placeholder(id, mark);
    }

   private:
    std::unique_ptr<platform::SyncFile> inner_;
    std::function<void()>& change_;
  };
  std::shared_ptr<platform::SyncRoot> inner_;
  fs::path path_;
  std::function<void()> change_;
};

TEST_F(Writes, AFileThatChangesWhileItIsCopiedIsNotSentTorn) {
  const auto file = case_folder() / "growing.log";
  ASSERT_TRUE(programs->save_new(file, "first part;"));
  auto real = shared->port_handle();
  shared->set_port(std::make_shared<ChangingRoot>(real, file, [&] { ASSERT_TRUE(fm().overwrite(file, 11, "second part")); }));
  ASSERT_TRUE(pass());
  shared->set_port(real);
  EXPECT_TRUE(intents().empty());
  EXPECT_TRUE(journal().empty()) << "no record, no copy, no temporary file";
  ASSERT_TRUE(pass());
  ASSERT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(service.uploads()[0].body, "first part;second part");
}

TEST_F(Writes, ANewDocumentNotListedYetIsNeverSentASecondTime) {
  ASSERT_TRUE(programs->save_new(case_folder() / "new.txt", "fresh"));
  service.inject("GET /desktop/v1/children",
                 {.body = R"({"items":[],"removed":[],"checkpoint":"cp-1","cursor":null})", .times = 1});
  ASSERT_TRUE(pass());
  auto kept = records();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].second.committed) << "written, waiting for the listing";
  EXPECT_EQ(state(case_folder() / "new.txt"), ps::kNone);
  ASSERT_TRUE(pass());
  EXPECT_EQ(intents().size(), 1u) << "the plain file is not journaled again meanwhile";
  retries().begin()->second.next_attempt = std::chrono::steady_clock::now();
  ASSERT_TRUE(pass());
  EXPECT_EQ(intents().size(), 1u);
  EXPECT_TRUE(in_sync(state(case_folder() / "new.txt")));
  EXPECT_TRUE(journal().empty());
}

TEST_F(Writes, TemporaryBackupAndLockFilesAreNoNewDocuments) {
  for (const char* name : {"draft.tmp", "old.BAK", ".~lock.notes.txt#", "new.txt"})
    ASSERT_TRUE(programs->save_new(case_folder() / name, "x"));
  ASSERT_TRUE(pass());
  ASSERT_EQ(intents().size(), 1u);
  EXPECT_NE(intents()[0].body.find(R"("name":"new.txt")"), std::string::npos);
}

TEST_F(Writes, ServiceIdsInOtherLetterCaseAreTheSameIds) {
  const std::string upper = "document:AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
  service.put_node(in_case({.id = upper, .parent = kCase, .name = "upper.txt", .revision = "r1", .content = "old"}));
  ASSERT_TRUE(reconcile_folder(*shared, kCase));
  ASSERT_TRUE(programs->overwrite(case_folder() / "upper.txt", 0, "new"));
  // Written, then its placeholder step fails once: the next attempt finds the item by the
  // committed (lower-case) id.
  service.inject("GET /desktop/v1/children", {.status = 503, .times = 1});
  ASSERT_TRUE(pass());
  EXPECT_EQ(service.node(upper)->content, "new");
  ASSERT_TRUE(records().at(0).second.committed);
  retries().begin()->second.next_attempt = std::chrono::steady_clock::now();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(in_sync(state(case_folder() / "upper.txt")));
  EXPECT_TRUE(journal().empty());
  ASSERT_TRUE(pass());
  EXPECT_EQ(intents().size(), 1u);
}

TEST_F(Writes, NewItemsWaitWhileAMoveIsPendingButEditsDoNot) {
  ASSERT_TRUE(programs->save_new(case_folder() / "new.txt", "fresh"));
  ASSERT_TRUE(programs->make_folder(case_folder() / "Letters"));
  ASSERT_TRUE(programs->overwrite(notes(), 0, "NOTES"));
  (*shared->pending_moves().lock())->emplace("x", PendingMove{});
  ASSERT_TRUE(pass());
  ASSERT_EQ(intents().size(), 1u) << "only the edit is sent";
  EXPECT_TRUE(service.requests("POST /desktop/v1/folders").empty());
  EXPECT_FALSE(named("new.txt"));
  // Its placeholder update waits too: the record stays, committed, until no move is pending.
  ASSERT_EQ(records().size(), 1u);
  EXPECT_TRUE(records()[0].second.committed);
  EXPECT_FALSE(in_sync(state(notes())));

  (*shared->pending_moves().lock())->clear();
  retries().begin()->second.next_attempt = std::chrono::steady_clock::now();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(named("new.txt"));
  EXPECT_TRUE(named("Letters"));
  EXPECT_EQ(intents().size(), 2u) << "the edit is not written a second time";
  EXPECT_TRUE(in_sync(state(notes())));
  EXPECT_TRUE(journal().empty());
}

TEST_F(Writes, TheWrittenItemIsPutWhereTheServicePlacesItButNeverOverAnything) {
  ASSERT_TRUE(programs->save_new(case_folder() / "local.txt", "mine"));
  ASSERT_TRUE(programs->save_new(case_folder() / "taken.txt", "someone else's"));
  Job job;
  job.path = case_folder() / "local.txt";
  job.parent = kCase;
  job.stamp = {0, 0, 4};
  Item item{.id = "document:" + uid(70), .parent = kCase, .name = "taken.txt", .revision = uid(71), .size = 4};
  auto r = update_written_item(*shared, job, item, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Local file provider: Projected path is occupied");
  EXPECT_EQ(programs->read(case_folder() / "taken.txt").value_or("?"), "someone else's");
  item.name = "placed.txt";
  ASSERT_TRUE(update_written_item(*shared, job, item, std::nullopt));
  EXPECT_EQ(programs->read(case_folder() / "placed.txt").value_or("?"), "mine");
  EXPECT_EQ(state(case_folder() / "placed.txt"), ps::kPlaceholder) << "changed since journaled: not in sync";

  // While a move is pending nothing is touched.
  (*shared->pending_moves().lock())->emplace("x", PendingMove{});
  EXPECT_EQ(update_written_item(*shared, job, item, std::nullopt).error().text(),
            "Local file provider: Desktop metadata move is pending");
  (*shared->pending_moves().lock())->clear();
}

TEST_F(Writes, AStrayPlaceholderOpenForWritingIsNotSwept) {
  platform::PlaceholderSpec stray;
  stray.name = "left behind.txt";
  stray.identity = "document:" + uid(80) + "|r1";
  ASSERT_TRUE(shared->port().create_placeholders(case_folder(), std::span(&stray, 1)));
  const auto path = case_folder() / stray.name;
  {
    auto writing = fm().open(path, O_WRONLY);
    ASSERT_TRUE(writing);
    EXPECT_FALSE(sweep_stray_placeholders(*shared, case_folder(), {"Pleadings", "att.pdf", "brief.pdf", "notes.txt"}));
    EXPECT_TRUE(shared->port().stat(path));
  }
  EXPECT_TRUE(sweep_stray_placeholders(*shared, case_folder(), {"Pleadings", "att.pdf", "brief.pdf", "notes.txt"}));
}

TEST_F(Writes, AnEditedRenameIsWrittenBackAndARefusedOnePutBack) {
  ASSERT_TRUE(fm().save_by_rename(brief(), "edited"));
  const auto final_name = case_folder() / "brief final.pdf";
  ASSERT_TRUE(fm().rename(brief(), final_name));

  // A transient failure keeps it; a refusal puts the file back; an accepted one settles.
  service.inject("POST /desktop/v1/metadata", {.status = 503, .times = 1});
  ASSERT_TRUE(pass());
  EXPECT_EQ(writer->unsettled_renames().size(), 1u);
  EXPECT_TRUE(intents().empty()) << "the new name of a rename still to be written back waits";

  service.inject("POST /desktop/v1/metadata", {.status = 409, .times = 1});
  ASSERT_TRUE(testsupport::eventually([&] { return pass() && writer->unsettled_renames().empty(); }));
  EXPECT_EQ(programs->read(brief()).value_or("?"), "edited");
  EXPECT_FALSE(shared->port().stat(final_name));

  ASSERT_TRUE(fm().rename(brief(), final_name));
  ASSERT_TRUE(pass());
  EXPECT_TRUE(writer->unsettled_renames().empty());
  EXPECT_EQ(service.node("document:" + kBrief)->name, "brief final.pdf");
  EXPECT_EQ(catalogued(kCase, "document:" + kBrief)->name, "brief final.pdf");
  ASSERT_TRUE(pass());
  EXPECT_EQ(service.node("document:" + kBrief)->content, "edited");
  EXPECT_TRUE(in_sync(state(final_name)));
}

// The saved file renamed while its write is on the way: the write-back ends with the file
// gone from where it was, the rename moves the document, and the file is in sync under its
// new name against the revision just written, not sent again against the one before.
TEST_F(Writes, AFileRenamedWhileItsWriteIsOnTheWayIsInSyncAtItsNewName) {
  ASSERT_TRUE(fm().save_by_rename(notes(), "notes, second revision"));
  const auto renamed = case_folder() / "renamed.txt";
  bool done = false;
  service.inject("POST /desktop/v1/writes/confirm", {.when = [&](const httplib::Request&) {
                   if (!std::exchange(done, true)) {
                     EXPECT_TRUE(fm().rename(notes(), renamed));
                   }
                   return false;
                 }});
  ASSERT_TRUE(pass());
  ASSERT_TRUE(done);
  ASSERT_TRUE(pass());
  EXPECT_TRUE(writer->unsettled_renames().empty());
  ASSERT_TRUE(pass());
  const auto node = service.node("document:" + kNotes);
  EXPECT_EQ(node->name, "renamed.txt");
  EXPECT_EQ(node->content, "notes, second revision");
  EXPECT_EQ(service.revision_count("document:" + kNotes), 2u);
  EXPECT_EQ(intents().size(), 1u);
  EXPECT_TRUE(in_sync(state(renamed)));
  EXPECT_EQ(identity(renamed), "document:" + kNotes + "|" + *node->revision);
  EXPECT_TRUE(records().empty());
}

TEST_F(Writes, ARefusedEditedRenameStaysWhileAnotherFileHoldsTheOldName) {
  ASSERT_TRUE(fm().save_by_rename(brief(), "edited"));
  const auto moved = case_folder() / "moved.pdf";
  ASSERT_TRUE(fm().rename(brief(), moved));
  ASSERT_TRUE(programs->save_new(brief(), "a new file"));
  service.inject("POST /desktop/v1/metadata", {.status = 409, .times = -1});
  ASSERT_TRUE(pass());
  EXPECT_EQ(writer->unsettled_renames().size(), 1u);
  EXPECT_EQ(programs->read(brief()).value_or("?"), "a new file");
  EXPECT_EQ(programs->read(moved).value_or("?"), "edited");
  service.clear_injections();
}

// Where every change of other programs arrives as a notice, a pass scans only the folders
// the notices name and those with something still to settle; the others were quiet at
// their last scan and would give the same result.
TEST_F(Writes, WithEveryChangeNoticedAQuietFolderIsScannedOnlyWhenANoticeNamesIt) {
  const Notices none{.dirty_folders = {}, .complete = true};
  const Notices case_changed{.dirty_folders = {case_folder()}, .complete = true};
  ASSERT_TRUE(pass(none));  // each folder scanned once: all quiet
  // Written behind the notices' back (the fake root's folder is a plain one, which is why
  // the real writer scans every folder there): passed over.
  { std::ofstream(case_folder() / "unnoticed.txt") << "quiet"; }
  ASSERT_TRUE(pass(none));
  EXPECT_TRUE(intents().empty());
  // A notice for the folder: the scan finds what a full one finds.
  ASSERT_TRUE(pass(case_changed));
  auto created = named("unnoticed.txt");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->content, "quiet");
  // An edit with its notice; then quiet again, and nothing is sent twice.
  ASSERT_TRUE(programs->overwrite(notes(), 0, "NOTES"));
  ASSERT_TRUE(pass(case_changed));
  EXPECT_EQ(service.node("document:" + kNotes)->content, "NOTES one");
  ASSERT_TRUE(pass(none));
  ASSERT_TRUE(pass(none));
  EXPECT_EQ(intents().size(), 2u);
  // Without the guarantee every folder is scanned, whatever the notices say.
  { std::ofstream(folder() / "unnoticed too.txt") << "full"; }
  ASSERT_TRUE(pass());
  EXPECT_TRUE(named("unnoticed too.txt", kFolder));
}

// Notices name entries: a folder scanned before has the entries named looked at, and those
// its last scan left unsettled, not every entry of it, so a save in a folder of thousands
// costs what it touched. A notice that names the folder alone has it scanned whole.
TEST_F(Writes, WithEveryChangeNoticedOnlyTheEntriesNamedAreLookedAt) {
  const Notices none{.dirty_folders = {}, .complete = true};
  auto naming = [&](std::vector<fs::path> entries) {
    return Notices{.dirty_folders = {case_folder()}, .complete = true, .dirty_entries = std::move(entries)};
  };
  ASSERT_TRUE(pass(none));  // each folder scanned once: all quiet
  // Written behind the notices' back (see the test above): only a look at it finds it.
  { std::ofstream(case_folder() / "unnoticed.txt") << "quiet"; }
  ASSERT_TRUE(programs->overwrite(notes(), 0, "NOTES"));
  ASSERT_TRUE(pass(naming({notes()})));
  EXPECT_EQ(service.node("document:" + kNotes)->content, "NOTES one");
  EXPECT_FALSE(named("unnoticed.txt")) << "an entry no notice named is not looked at";
  // A new file named, one that went: the one is sent, the other is no change.
  ASSERT_TRUE(programs->save_new(case_folder() / "new.txt", "fresh"));
  ASSERT_TRUE(pass(naming({case_folder() / "new.txt", case_folder() / "gone meanwhile.txt"})));
  EXPECT_TRUE(named("new.txt"));
  EXPECT_FALSE(named("unnoticed.txt"));
  ASSERT_TRUE(pass(none));
  EXPECT_EQ(intents().size(), 2u) << "nothing sent twice";
  // The folder named alone: scanned whole.
  ASSERT_TRUE(pass(naming({})));
  auto found = named("unnoticed.txt");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->content, "quiet");
}

// ---- the writer thread --------------------------------------------------------------------------

TEST_P(LiveTree, OtherProgramsChangesReachTheServiceThroughTheWriter) {
  ASSERT_TRUE(programs->list(case_folder()));
  const auto notes = case_folder() / "notes.txt";
  // Deletions are refused; a rename of a placeholder is written back before it happens.
  EXPECT_FALSE(programs->remove(notes));
  EXPECT_TRUE(shared->port().stat(notes));
  ASSERT_TRUE(programs->rename(case_folder() / "brief.pdf", case_folder() / "brief 2.pdf"));
  EXPECT_EQ(service.node("document:" + kBrief)->name, "brief 2.pdf");

  // A new file and a new folder become in-sync placeholders.
  ASSERT_TRUE(programs->save_new(case_folder() / "new.txt", "fresh"));
  ASSERT_TRUE(programs->make_folder(case_folder() / "Letters"));
  EXPECT_TRUE(eventually([&] { return in_sync(state(case_folder() / "new.txt")) && in_sync(state(case_folder() / "Letters")); }));

  // An editor's save by rename, then a rename of the saved (plain) file: the change
  // notices carry the rename, the service gets the move and then the new content.
  ASSERT_TRUE(programs->save_by_rename(notes, "notes, second revision"));
  ASSERT_TRUE(programs->rename(notes, case_folder() / "renamed.txt"));
  EXPECT_TRUE(eventually([&] {
    auto node = service.node("document:" + kNotes);
    return node->name == "renamed.txt" && node->content == "notes, second revision" &&
           in_sync(state(case_folder() / "renamed.txt"));
  }));
  EXPECT_EQ(programs->read(case_folder() / "renamed.txt").value_or("?"), "notes, second revision");
  EXPECT_EQ(announcements(service).size(), 2u) << "new.txt and the saved notes, once each";
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{}),
            (Names{"Letters", "Pleadings", "att.pdf", "brief 2.pdf", "new.txt", "renamed.txt"}));
}

// What the program changes is seen at once by other programs, though the kernel caches
// what the mount shows: a new revision from the service (same length, other bytes), a
// rename on the service, the update after a write-back.
TEST_P(LiveTree, TheProgramsChangesAreSeenAtOnceByOtherPrograms) {
  const auto notes = case_folder() / "notes.txt";
  ASSERT_EQ(programs->read(notes).value_or("?"), "notes one");
  ASSERT_EQ(programs->size(notes).value_or(0), 9u);
  ASSERT_EQ(programs->read(case_folder() / "brief.pdf").value_or("?"), "brief, first revision");

  auto node = *service.node("document:" + kNotes);
  node.revision = "r2";
  node.content = "notes TWO";
  service.put_node(node);
  auto brief = *service.node("document:" + kBrief);
  brief.name = "brief (final).pdf";
  brief.revision = "r2";
  brief.content = "brief, final revision, longer";
  service.put_node(brief);
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(programs->read(notes).value_or("?"), "notes TWO") << "the new revision's content, fetched";
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{}),
            (Names{"Pleadings", "att.pdf", "brief (final).pdf", "notes.txt"}));
  EXPECT_FALSE(programs->size(case_folder() / "brief.pdf")) << "no stale entry under the old name";
  EXPECT_FALSE(programs->read(case_folder() / "brief.pdf"));
  EXPECT_EQ(programs->size(case_folder() / "brief (final).pdf").value_or(0), 29u);
  EXPECT_EQ(programs->read(case_folder() / "brief (final).pdf").value_or("?"), "brief, final revision, longer");

  // An edit written back: the file stays as written, as an in-sync placeholder.
  ASSERT_TRUE(programs->overwrite(notes, 9, ", edited here"));
  EXPECT_TRUE(eventually([&] { return service.node("document:" + kNotes)->content == "notes TWO, edited here"; }));
  EXPECT_TRUE(eventually([&] { return in_sync(state(notes)); }));
  EXPECT_EQ(programs->size(notes).value_or(0), 22u);
  EXPECT_EQ(programs->read(notes).value_or("?"), "notes TWO, edited here");
  // And a later revision from the service replaces it at once.
  node = *service.node("document:" + kNotes);
  node.revision = "r9";
  node.content = "notes NINE, from the service";
  service.put_node(node);
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(programs->size(notes).value_or(0), 28u);
  EXPECT_EQ(programs->read(notes).value_or("?"), "notes NINE, from the service");
}

// A line appended to a document of a folder of hundreds: what the catalogue takes of the
// write-back is the document's entry, not the folder's listing.
TEST_P(LiveTree, AnEditInABigFolderWritesItsEntryAloneToTheCatalogue) {
  for (int i = 0; i < 400; ++i)
    service.put_node(in_case({.id = "document:" + uid(1000 + i), .parent = kCase, .name = "many " + std::to_string(i) + ".pdf",
                              .revision = "r1", .content = "x"}));
  const auto notes = case_folder() / "notes.txt";
  const auto journal = catalogue_journal_path(shared->catalogue_path());
  auto journal_text = [&] { return fs::exists(journal) ? testsupport::read_text(journal) : std::string(); };
  ASSERT_EQ(programs->read(notes).value_or("?"), "notes one");
  // The look's record is written once the look is over.
  ASSERT_TRUE(eventually([&] {
    auto c = read_catalogue(shared->catalogue_path().parent_path());
    return c && c->contains(kCase) && c->at(kCase).items.size() > 400;
  }));
  const auto before = journal_text();
  ASSERT_TRUE(programs->overwrite(notes, 9, ", and a line\n"));
  ASSERT_TRUE(eventually([&] {
    auto c = read_catalogue(shared->catalogue_path().parent_path());
    const auto node = service.node("document:" + kNotes);
    return c && node->content == "notes one, and a line\n" && in_sync(state(notes)) &&
           c->at(kCase).items.at("document:" + kNotes).revision == node->revision;
  }));
  const auto after = journal_text();
  ASSERT_GT(after.size(), before.size()) << "the whole is not written again";
  EXPECT_LT(after.size() - before.size(), 2048u) << after.substr(before.size(), 300);
}

INSTANTIATE_TEST_SUITE_P(Backends, LiveTree, ::testing::Values(Backend::Fake, Backend::Fuse), backend_name);

}  // namespace

}  // namespace writer_test
