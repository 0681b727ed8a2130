// From the file service to disk, on the fake backend and on a real FUSE mount: folders
// listed and transferred on demand, documents fetched, service-side changes reconciled,
// matter folders renamed in place, stray placeholders swept, edits never lost.
#include "desktop_sync/provider/listing/matter_folders.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/writing/write_back.hpp"
#include "desktop_sync/provider/writing/writer.hpp"
#include "desktop_sync/tree_harness.hpp"

#include "support/log_capture.hpp"
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include "support/temp_dir.hpp"

namespace reconcile_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using namespace treetest;
namespace ps = platform::placeholder_state;

namespace {

Catalogue saved_catalogue(const Harness& h) {
  auto c = read_catalogue(h.shared->catalogue_path().parent_path());
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : Catalogue{};
}

// A journal record that preserves the file's present content.
void preserve_edit(Harness& h, const fs::path& file, const std::string& document, const std::string& base) {
  auto info = h.shared->port().stat(file);
  ASSERT_TRUE(info);
  Job job;
  job.operation = common::Uuid::random_v4();
  job.path = file;
  job.parent = kCase;
  job.target = WriteTarget::replace(document, base);
  job.stamp = Stamp{info->created, info->updated, info->size};
  const auto record = h.shared->recovery_dir() / (job.operation.to_string() + ".json");
  ASSERT_TRUE(write_job(record, job));
  auto f = h.shared->port().open(file, platform::OpenMode::Read);
  ASSERT_TRUE(f);
  std::string bytes(info->size, '\0');
  ASSERT_EQ(*(*f)->read(std::as_writable_bytes(std::span(bytes))), bytes.size());
  testsupport::write_text(content_copy_path(record), bytes);
}

TEST_P(Tree, OpeningAFolderListsTransfersAndSavesTheCatalogue) {
  EXPECT_EQ(programs->list(root()).value_or(Names{"?"}), Names{"Matter One"});
  EXPECT_EQ(programs->list(matter()).value_or(Names{"?"}), Names{"Case 1"});
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{"?"}),
            (Names{"Pleadings", "att.pdf", "brief.pdf", "notes.txt"}));
  EXPECT_EQ(count("GET /desktop/v1/children"), 3u);
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{}).size(), 4u);
  EXPECT_EQ(count("GET /desktop/v1/children"), 3u) << "a populated folder is not asked for again";

  // Listed folders are in the catalogue (each kept when it was looked into); a folder only
  // seen in its parent's listing is known, with its path, and not saved.
  Catalogue catalogue = saved_catalogue(*this);
  Names keys;
  for (const auto& [id, listing] : catalogue) keys.push_back(id);
  EXPECT_EQ(keys, (Names{kCase, kMatter, "root"}));
  EXPECT_EQ(catalogue[kCase].items.at("document:" + kBrief).name, "brief.pdf");
  {
    auto folders = shared->folders().lock();
    ASSERT_TRUE(folders);
    ASSERT_TRUE((*folders)->contains(kFolder));
    EXPECT_EQ((*folders)->at(kFolder).path, folder());
    EXPECT_FALSE((*folders)->at(kFolder).listing);
  }
  EXPECT_EQ(identity(case_folder() / "brief.pdf"), "document:" + kBrief + "|r1");
  EXPECT_EQ(state(case_folder() / "brief.pdf"), ps::kPlaceholder | ps::kInSync | ps::kPartial);
  EXPECT_TRUE(shared->port().stat(case_folder() / "att.pdf")->readonly) << "attachments are read-only";
  EXPECT_FALSE(shared->port().stat(case_folder() / "notes.txt")->readonly);
}

TEST_P(Tree, ALargeDocumentIsFetchedAndOtherProgramsReadItsExactBytes) {
  const auto big = folder() / "big.bin";
  EXPECT_EQ(programs->sha256(big), common::sha256_hex(generated(kBigSize)));
  EXPECT_EQ(state(big), ps::kPlaceholder | ps::kInSync);
  EXPECT_EQ(shared->port().stat(big)->size, kBigSize);
  EXPECT_EQ(programs->read(big).value_or("").size(), kBigSize);
  EXPECT_EQ(count("GET /desktop/v1/download"), 1u) << "fetched once";
  EXPECT_EQ(count("GET /content"), 1u);
}

// A read goes on once its own range is on disk, while the rest is still on its way; a
// fetch cut short fails only the reads of what never arrived.
TEST_P(Tree, AReadGoesOnOnceItsRangeIsThereWhileTheFetchContinues) {
  constexpr std::uint64_t kSize = 3 * 1'048'576;  // the service sends half, then waits
  const std::string content = generated(kSize);
  const std::string head = content.substr(0, 65536), far = content.substr(2'097'152, 65536);
  struct Case {
    std::string name;
    testsupport::FakeFileService::Injection answer;
    bool completes;  // after the release: the rest of the body, or the connection cut
  } cases[] = {
      {"paused.bin", {.pause = true, .times = 1}, true},
      {"cut.bin", {.stall = true, .times = 1}, false},
  };
  int n = 120;
  for (const auto& c : cases)
    service.put_node(in_case({.id = "document:" + uid(n++), .parent = kCase, .name = c.name, .revision = "r1",
                              .content = content}));
  ASSERT_TRUE(programs->list(case_folder()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = case_folder() / c.name;
    service.clear_requests();
    service.inject("GET /content", c.answer);
    // The kernel asks once more for a page its read-ahead could not get: that fetch is cut too.
    if (!c.completes) service.inject("GET /content", {.truncate = true, .times = 1});
    // A read far into the file asks for it and waits for its range.
    std::expected<std::string, std::string> far_read;
    std::thread reader([&] { far_read = programs->read_range(file, 2'097'152, 65536); });
    ASSERT_TRUE(testsupport::eventually([&] { return count("GET /content") == 1; }));
    // The first bytes are read while the service still holds the rest back.
    EXPECT_EQ(programs->read_range(file, 0, 65536).value_or("unreadable"), head);
    EXPECT_TRUE(state(file) & ps::kPartial) << "answered before the fetch ended";
    service.release();
    reader.join();
    if (c.completes) {
      EXPECT_EQ(far_read.value_or("unreadable"), far);
      EXPECT_EQ(programs->sha256(file), common::sha256_hex(content));
      EXPECT_EQ(state(file), ps::kPlaceholder | ps::kInSync);
      EXPECT_EQ(count("GET /content"), 1u) << "both reads shared one fetch";
    } else {
      EXPECT_FALSE(far_read) << "its bytes never arrived";
      service.clear_injections();
      const auto fetches = count("GET /content");
      EXPECT_EQ(programs->read_range(file, 0, 65536).value_or("unreadable"), head) << "what arrived stays readable";
      EXPECT_EQ(count("GET /content"), fetches) << "without a fetch";
      EXPECT_EQ(programs->sha256(file), common::sha256_hex(content)) << "the next read asks again";
      EXPECT_EQ(count("GET /content"), fetches + 1);
    }
    EXPECT_EQ(programs->size(file).value_or(0), kSize);
  }
}

// Fetches of different documents run side by side: a first read waits for its own
// document's download, never behind another's, up to the 16 fetches that run at once. The
// slow downloads send their first piece and then hold the rest back; every read of the
// case waits while they are all still under way (none has failed yet).
TEST_P(Tree, FirstReadsGoOnBesideSlowDownloads) {
  constexpr std::uint64_t kSlowSize = 2 * 1'048'576;  // the service sends the first piece, then waits
  const std::string slow_content = generated(kSlowSize);
  struct Case {
    int slow;   // documents whose download is held back, read first
    int quick;  // small documents of another folder, read together afterwards
  } cases[] = {{1, 2}, {15, 1}, {16, 0}};
  int n = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slow << " slow, " << c.quick << " quick");
    std::vector<fs::path> slow, quick;
    std::vector<std::string> quick_content;
    for (int i = 0; i < c.slow; ++i, ++n) {
      const std::string name = "slow " + std::to_string(n) + ".bin";
      service.put_node(in_case({.id = "document:" + uid(n), .parent = kCase, .name = name, .revision = "r1",
                                .content = slow_content}));
      slow.push_back(case_folder() / name);
    }
    for (int i = 0; i < c.quick; ++i, ++n) {
      const std::string name = "quick " + std::to_string(n) + ".txt";
      quick_content.push_back("quick document " + std::to_string(n));
      service.put_node(in_case({.id = "document:" + uid(n), .parent = kFolder, .name = name, .revision = "r1",
                                .content = quick_content.back()}));
      quick.push_back(folder() / name);
    }
    ASSERT_TRUE(refresh_all_folders(*shared));
    ASSERT_TRUE(programs->list(case_folder()));
    ASSERT_TRUE(programs->list(folder()));
    testsupport::LogCapture log("quorvane::desktop_sync::sync_root");
    service.clear_requests();
    service.inject("GET /content", {.pause = true, .times = c.slow});

    auto read_together = [&](const std::vector<fs::path>& files, off_t size) {
      std::vector<std::expected<std::string, std::string>> got(files.size());
      std::vector<std::thread> readers;
      for (std::size_t i = 0; i < files.size(); ++i)
        readers.emplace_back([&, i] { got[i] = programs->read_range(files[i], 0, static_cast<std::size_t>(size)); });
      for (auto& r : readers) r.join();
      return got;
    };
    // Each slow read is answered by the first piece while every slow download is under way.
    auto all_under_way = [&] {
      bool partial = true;
      for (const auto& file : slow) partial = partial && (state(file) & ps::kPartial);
      return partial;
    };
    const auto heads = read_together(slow, 65536);
    for (const auto& head : heads) EXPECT_EQ(head.value_or("unreadable"), slow_content.substr(0, 65536));
    EXPECT_TRUE(all_under_way()) << "the slow downloads run at once";
    EXPECT_EQ(count("GET /content"), static_cast<std::size_t>(c.slow));
    const auto quick_reads = read_together(quick, 4096);
    for (std::size_t i = 0; i < quick.size(); ++i) EXPECT_EQ(quick_reads[i].value_or("unreadable"), quick_content[i]);
    EXPECT_TRUE(all_under_way()) << "the quick reads were answered while the slow downloads still ran";
    EXPECT_EQ(log.warnings("Desktop sync hydration: "), 0u);

    service.release();
    for (const auto& file : slow)
      EXPECT_EQ(programs->sha256(file), common::sha256_hex(slow_content)) << file.filename();
    service.clear_injections();
  }
}

// What a pass writes of the catalogue grows with what changed, not with the folder: a
// colleague's revision in a folder of hundreds appends that document's entry alone, and the
// folders whose checkpoints moved with it (this service hands out one sequence for all its
// folders) write nothing of their own.
TEST_P(Tree, AServiceRevisionWritesItsEntryAloneWhateverTheFolderAndTheCheckpoints) {
  for (int i = 0; i < 400; ++i)
    service.put_node(in_case({.id = "document:" + uid(1000 + i), .parent = kCase, .name = "many " + std::to_string(i) + ".pdf",
                              .revision = "r1", .content = "x"}));
  ASSERT_TRUE(programs->list(case_folder()));
  ASSERT_TRUE(programs->list(folder()));
  const auto catalogue = shared->catalogue_path();
  const auto journal = catalogue_journal_path(catalogue);
  auto text_of = [](const fs::path& p) { return fs::exists(p) ? testsupport::read_text(p) : std::string(); };
  // The looks' records are written once the looks are over.
  ASSERT_TRUE(testsupport::eventually([&] {
    auto c = read_catalogue(catalogue.parent_path());
    return c && c->contains(kFolder) && c->contains(kCase) && c->at(kCase).items.size() > 400;
  }));
  ASSERT_TRUE(refresh_all_folders(*shared));
  const auto whole = text_of(catalogue), before = text_of(journal);

  change("document:" + kBrief, [](Node& n) {
    n.revision = "r2";
    n.content = "brief, second revision";
  });
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(text_of(catalogue), whole) << "the whole is not written again";
  const auto after = text_of(journal);
  ASSERT_GT(after.size(), before.size());
  const auto appended = after.substr(before.size());
  EXPECT_LT(appended.size(), 1024u) << appended.substr(0, 300);
  std::size_t records = 0;
  std::istringstream lines(appended);
  for (std::string line; std::getline(lines, line);) records += !line.empty();
  EXPECT_EQ(records, 1u) << "one record: " << appended.substr(0, 300);
  EXPECT_NE(appended.find("document:" + kBrief), std::string::npos);
  EXPECT_EQ(saved_catalogue(*this).at(kCase).items.at("document:" + kBrief).revision, "r2");
  EXPECT_EQ(programs->read(case_folder() / "brief.pdf").value_or("?"), "brief, second revision");
}

// A program that saves over a document whose fetch is still on its way keeps what it
// saved: the rest of the download is not written over it.
TEST_P(Tree, AnEditWhileTheFetchGoesOnIsNeverWrittenOver) {
  const std::string content = generated(3 * 1'048'576);
  service.put_node(in_case({.id = "document:" + uid(130), .parent = kCase, .name = "edited.bin", .revision = "r1",
                            .content = content}));
  ASSERT_TRUE(programs->list(case_folder()));
  const auto file = case_folder() / "edited.bin";
  testsupport::LogCapture log("quorvane::desktop_sync::sync_root");
  service.inject("GET /content", {.pause = true, .times = 1});
  EXPECT_EQ(programs->read_range(file, 0, 65536).value_or("unreadable"), content.substr(0, 65536));
  ASSERT_TRUE(programs->save_new(file, "mine"));
  service.release();
  ASSERT_TRUE(testsupport::eventually([&] { return log.warnings("Desktop sync hydration: ") == 1; }))
      << "the fetch ends at its next piece";
  EXPECT_EQ(programs->read(file).value_or("unreadable"), "mine");
  EXPECT_EQ(programs->size(file).value_or(0), 4u);
  EXPECT_EQ(count("GET /content"), 1u);
}

TEST_P(Tree, TheListedSizeIsNeverTakenForTheContent) {
  const std::string longer = generated(1'300'000);
  struct Case {
    std::string name;
    std::function<void(Node&)> listing;
    std::string content;
  } cases[] = {
      {"no size.txt", [](Node& n) { n.size_unlisted = true; }, "listed without a size"},
      {"zero.txt", [](Node& n) { n.listed_size = 0; }, "listed as empty"},
      {"stale short.bin", [](Node& n) { n.listed_size = 5; }, longer},
      {"stale long.txt", [](Node& n) { n.listed_size = 4096; }, "shorter than listed"},
      {"empty.txt", [](Node& n) { n.listed_size = 0; }, ""},
  };
  int n = 100;
  for (auto& c : cases) {
    Node node = in_case({.id = "document:" + uid(n++), .parent = kCase, .name = c.name, .revision = "r1",
                         .content = c.content});
    c.listing(node);
    service.put_node(node);
  }
  ASSERT_TRUE(programs->list(case_folder()));
  for (const auto& c : cases) {
    const auto file = case_folder() / c.name;
    EXPECT_EQ(programs->sha256(file), common::sha256_hex(c.content)) << c.name;
    EXPECT_EQ(state(file), ps::kPlaceholder | ps::kInSync) << c.name << ": whole";
    EXPECT_EQ(shared->port().stat(file)->size, c.content.size()) << c.name;
  }

  // A new revision listed without a size is fetched again in full.
  change("document:" + uid(100), [](Node& n) {
    n.revision = "r2";
    n.content = "second revision, still no size";
  });
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(programs->read(case_folder() / "no size.txt").value_or("?"), "second revision, still no size");
}

TEST_P(Tree, ServiceSideChangesAreReconciled) {
  ASSERT_TRUE(programs->list(case_folder()));
  ASSERT_TRUE(programs->list(folder()));
  EXPECT_EQ(programs->read(case_folder() / "notes.txt").value_or("?"), "notes one");
  EXPECT_EQ(programs->read(case_folder() / "brief.pdf").value_or("?"), "brief, first revision");

  change("document:" + kBrief, [](Node& n) { n.name = "brief final.pdf"; });
  change("document:" + kNotes, [](Node& n) {
    n.revision = "r2";
    n.content = "notes two, longer than before";
  });
  change(kFolder, [](Node& n) { n.name = "Filings"; });
  service.remove_node(kAttachment);
  service.put_node(in_case({.id = "document:" + uid(20), .parent = kCase, .name = "new.txt", .revision = "n1",
                            .content = "brand new"}));
  ASSERT_TRUE(refresh_all_folders(*shared));

  EXPECT_EQ(programs->list(case_folder()).value_or(Names{"?"}),
            (Names{"Filings", "brief final.pdf", "new.txt", "notes.txt"}));
  EXPECT_EQ(programs->read(case_folder() / "brief final.pdf").value_or("?"), "brief, first revision");
  EXPECT_EQ(state(case_folder() / "notes.txt"), ps::kPlaceholder | ps::kInSync | ps::kPartial) << "dehydrated";
  EXPECT_EQ(programs->read(case_folder() / "notes.txt").value_or("?"), "notes two, longer than before");
  EXPECT_EQ(programs->read(case_folder() / "new.txt").value_or("?"), "brand new");
  {
    // The renamed folder came back unpopulated: known, never listed.
    auto folders = shared->folders().lock();
    ASSERT_TRUE(folders);
    EXPECT_EQ((*folders)->at(kFolder).path, case_folder() / "Filings");
    EXPECT_FALSE((*folders)->at(kFolder).listing);
  }
  EXPECT_EQ(state(case_folder() / "Filings"), ps::kPlaceholder | ps::kInSync | ps::kPartial);
  EXPECT_EQ(programs->list(case_folder() / "Filings").value_or(Names{"?"}), Names{"big.bin"});

  // Removed, then created again under the same id.
  auto again = service.node("document:" + uid(20));
  service.remove_node("document:" + uid(20));
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{"?"}), (Names{"Filings", "brief final.pdf", "notes.txt"}));
  service.put_node(*again);
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(programs->read(case_folder() / "new.txt").value_or("?"), "brand new");
  EXPECT_EQ(saved_catalogue(*this)[kCase].items.size(), 4u);
}

TEST_P(Tree, AnEditIsNeverRemovedOrReplacedUnlessItIsPreserved) {
  ASSERT_TRUE(programs->list(case_folder()));
  const auto brief = case_folder() / "brief.pdf";
  const auto notes = case_folder() / "notes.txt";
  ASSERT_TRUE(programs->overwrite(brief, 0, "BR"));
  ASSERT_TRUE(programs->overwrite(notes, 0, "NO"));
  change("document:" + kBrief, [](Node& n) { n.name = "renamed.pdf"; });
  change("document:" + kNotes, [](Node& n) {
    n.revision = "r2";
    n.content = "the service's new notes";
  });
  service.put_node(in_case({.id = "document:" + uid(21), .parent = kCase, .name = "other.txt", .revision = "o1",
                            .content = "other"}));
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(programs->read(brief).value_or("?"), "BRief, first revision") << "removal deferred";
  EXPECT_EQ(programs->read(notes).value_or("?"), "NOtes one") << "the new revision does not replace an edit";
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{"?"}),
            (Names{"Pleadings", "att.pdf", "brief.pdf", "notes.txt", "other.txt"}))
      << "the rest goes on; the new name waits for the old one to go";
  {
    auto folders = shared->folders().lock();
    const Listing& kept = *(*folders)->at(kCase).listing;
    EXPECT_EQ(kept.items.at("document:" + kBrief).name, "brief.pdf");
    EXPECT_EQ(kept.items.at("document:" + kNotes).revision, "r1");
    EXPECT_EQ(kept.checkpoint, "") << "the next pass lists the folder in full";
  }

  // Once the journal holds the edit, the rename is carried out.
  preserve_edit(*this, brief, kBrief, "r1");
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{"?"}),
            (Names{"Pleadings", "att.pdf", "notes.txt", "other.txt", "renamed.pdf"}));
  EXPECT_EQ(programs->read(case_folder() / "renamed.pdf").value_or("?"), "brief, first revision");
  EXPECT_EQ(programs->read(notes).value_or("?"), "NOtes one");
}

TEST_P(Tree, StrayPlaceholdersInSyncAreSweptAndNothingElse) {
  // The service has the second one elsewhere, so an edit of it can fetch its content.
  service.put_node(in_case({.id = "document:" + uid(31), .parent = kFolder, .name = "elsewhere.txt", .revision = "r1",
                            .content = "stray content"}));
  ASSERT_TRUE(programs->list(case_folder()));
  auto stray = [](std::string name, std::string id) {
    platform::PlaceholderSpec s;
    s.name = std::move(name);
    s.identity = std::move(id);
    s.unsized = true;
    return s;
  };
  ASSERT_TRUE(shared->port().create_placeholders(
      case_folder(), std::vector{stray("left behind.txt", "document:" + uid(30) + "|r1"),
                                 stray("edited stray.txt", "document:" + uid(31) + "|r1")}));
  ASSERT_TRUE(programs->overwrite(case_folder() / "edited stray.txt", 0, "ED"));
  ASSERT_TRUE(programs->save_new(case_folder() / "mine.txt", "my own file"));
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{"?"}),
            (Names{"Pleadings", "att.pdf", "brief.pdf", "edited stray.txt", "mine.txt", "notes.txt"}));
  EXPECT_EQ(programs->read(case_folder() / "mine.txt").value_or("?"), "my own file");
}

TEST_P(Tree, MatterFoldersTradeAndRotateNamesInPlace) {
  // Five matters: A and B trade names; C, D and E rotate theirs.
  const Names names = {"Alpha", "Beta", "Gamma", "Delta", "Epsilon"};
  auto matter_id = [](int i) { return "matter:" + uid(40 + i); };
  for (int i = 0; i < 5; ++i) service.put_node({.id = matter_id(i), .parent = "root", .name = names[i]});
  service.put_node(in_case({.id = "document:" + uid(50), .parent = matter_id(0), .name = "kept.txt", .revision = "k1",
                            .content = "stays with matter A"}));
  ASSERT_TRUE(programs->list(root()));
  EXPECT_EQ(programs->read(root() / "Alpha" / "kept.txt").value_or("?"), "stays with matter A");

  const Names renamed = {"Beta", "Alpha", "Delta", "Epsilon", "Gamma"};
  for (int i = 0; i < 5; ++i) change(matter_id(i), [&](Node& n) { n.name = renamed[i]; });
  ASSERT_TRUE(refresh_all_folders(*shared));

  for (int i = 0; i < 5; ++i) EXPECT_EQ(identity(root() / renamed[i]), matter_id(i)) << renamed[i];
  EXPECT_EQ(state(root() / "Beta" / "kept.txt"), ps::kPlaceholder | ps::kInSync) << "still fetched, not made again";
  EXPECT_EQ(programs->read(root() / "Beta" / "kept.txt").value_or("?"), "stays with matter A");
  EXPECT_EQ(programs->list(root()).value_or(Names{"?"}),
            (Names{"Alpha", "Beta", "Delta", "Epsilon", "Gamma", "Matter One"}));
  {
    auto folders = shared->folders().lock();
    EXPECT_EQ((*folders)->at(matter_id(0)).path, root() / "Beta");
    EXPECT_EQ((*folders)->at(matter_id(4)).path, root() / "Gamma");
  }
  EXPECT_EQ(saved_catalogue(*this)["root"].items.at(matter_id(0)).name, "Beta");
  EXPECT_EQ(count("GET /desktop/v1/download"), 1u) << "nothing fetched again";
}


// catalogue.json is replaced by a rename of a new file over it, and catalogue.journal beside
// it takes the parts of the folders that changed: each write is a move to the one name or a
// close of the other after writing.
class CatalogueWrites {
 public:
  explicit CatalogueWrites(const fs::path& catalogue)
      : name_(catalogue.filename().string()), journal_(catalogue_journal_path(catalogue).filename().string()) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, catalogue.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  }
  ~CatalogueWrites() { ::close(fd_); }
  // Writes since the last call (the events are there once the write returned).
  int taken() {
    int writes = 0;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && name_ == ev->name) ++writes;
        if ((ev->mask & IN_CLOSE_WRITE) && ev->len > 0 && journal_ == ev->name) ++writes;
        p += sizeof(inotify_event) + ev->len;
      }
    return writes;
  }

 private:
  std::string name_;
  std::string journal_;
  int fd_ = -1;
};

TEST_P(Tree, APassWritesTheCatalogueOnceAndAnIdlePassNotAtAll) {
  CatalogueWrites writes(shared->catalogue_path());
  ASSERT_TRUE(programs->list(case_folder()));
  ASSERT_TRUE(programs->list(folder()));
  EXPECT_EQ(writes.taken(), 2) << "each folder looked into is kept at once: the case folder, then Pleadings";
  const auto whole = fs::file_size(shared->catalogue_path());
  EXPECT_LT(whole, 1000u) << "catalogue.json holds what was there at the first write, not every folder again";
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(writes.taken(), 0) << "the pass finds nothing the catalogue does not hold";
  EXPECT_EQ(saved_catalogue(*this).size(), 4u) << "root, the matter, the case folder and Pleadings";

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(refresh_all_folders(*shared));
    EXPECT_EQ(writes.taken(), 0) << "nothing changed on the service: nothing written";
  }

  // Changes in two folders: one write for the pass.
  change("document:" + kNotes, [](Node& n) {
    n.revision = "r2";
    n.content = "notes two";
  });
  service.put_node(in_case({.id = "document:" + uid(60), .parent = kFolder, .name = "motion.pdf", .revision = "m1",
                            .content = "motion"}));
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(writes.taken(), 1);
  Catalogue catalogue = saved_catalogue(*this);
  EXPECT_EQ(catalogue[kCase].items.at("document:" + kNotes).revision, "r2");
  EXPECT_TRUE(catalogue[kFolder].items.contains("document:" + uid(60)));
  EXPECT_EQ(programs->read(folder() / "motion.pdf").value_or("?"), "motion");
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(writes.taken(), 0);
}

// Each placeholder of a folder that is looked into is built once: nothing is made and
// thrown away for a name that is there already, then or at the pass that follows.
TEST_P(Tree, APlaceholderIsMadeOnce) {
  ASSERT_TRUE(programs->list(matter()));
  const fs::path physical = backend == Backend::Fake
                                ? case_folder()
                                : quorvane::desktop_sync::session_store_dir(e.env().data_dir, session.credential) /
                                      "Matter One" / "Case 1";
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, physical.c_str(), IN_CREATE), 0);
  auto created = [&] {
    int n = 0;
    alignas(inotify_event) char buf[8192];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) ++n;
    return n;
  };
  ASSERT_TRUE(programs->list(case_folder()));
  EXPECT_EQ(created(), 4) << "Pleadings, att.pdf, brief.pdf, notes.txt: one each";
  ASSERT_TRUE(refresh_all_folders(*shared));
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(created(), 0) << "the passes make none again";
  ::close(fd);
}

// Folders that other programs look into are listed side by side: the service holds two
// listings at once, and each answer reaches its program.
TEST_P(Tree, ListingsOfSeveralFoldersOverlap) {
  ASSERT_TRUE(programs->list(case_folder()));
  const std::string second = "case:" + uid(70);
  service.put_node(in_case({.id = second, .parent = kMatter, .name = "Case 2"}));
  service.put_node(in_case({.id = "document:" + uid(71), .parent = second, .name = "other.pdf", .revision = "o1",
                            .content = "other"}));
  ASSERT_TRUE(refresh_all_folders(*shared));
  // Held until both were asked for (ended early by the release; the bound only keeps a
  // failing run from hanging).
  service.inject("GET /desktop/v1/children",
                 {.delay = std::chrono::minutes(2), .when = [&](const httplib::Request& req) {
                    return req.target.find("Pleadings") == std::string::npos &&
                           (req.target.find(kFolder) != std::string::npos || req.target.find(second) != std::string::npos);
                  }});
  service.clear_requests();
  std::expected<Names, std::string> a, b;
  std::thread first([&] { a = programs->list(folder()); });
  std::thread other([&] { b = programs->list(matter() / "Case 2"); });
  const bool both = testsupport::eventually([&] { return count("GET /desktop/v1/children") >= 2; });
  service.release();
  first.join();
  other.join();
  EXPECT_TRUE(both) << "the second listing waited for the first";
  EXPECT_EQ(a.value_or(Names{"?"}), Names{"big.bin"});
  EXPECT_EQ(b.value_or(Names{"?"}), Names{"other.pdf"});
}

// A folder looked into just before the program stopped, whose listing the catalogue never
// got, is known again at the next connection but not listed, while the disk has it
// populated: it is listed again before anything else looks in.
TEST_P(Tree, AFolderTheCatalogueMissedIsListedAgain) {
  ASSERT_TRUE(programs->list(folder()));
  int n = 80;
  for (bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "the service cannot list now" : "listed at once");
    const std::string name = "later " + std::to_string(n) + ".txt";
    service.put_node(in_case({.id = "document:" + uid(n), .parent = kFolder, .name = name, .revision = "l1",
                              .content = "added while away"}));
    {
      // As load_catalogue makes it of a catalogue without Pleadings' listing.
      auto folders = shared->folders().lock();
      ASSERT_TRUE(folders);
      (*folders)->at(kFolder).listing.reset();
    }
    if (offline) service.inject("GET /desktop/v1/children", {.status = 503, .times = 1});
    reopen_unrecorded_folders(*shared);
    // Listed again now, or asked for at the next look.
    EXPECT_EQ(catalogued(kFolder, "document:" + uid(n)).has_value(), !offline);
    auto names = programs->list(folder()).value_or(Names{"?"});
    EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << testing::PrintToString(names);
    EXPECT_TRUE(catalogued(kFolder, "document:" + uid(n)));
    ++n;
  }
}

// A firm's tree under the usual open-file limit: a folder of 1,500 folders, each looked
// at by another program, then a document of the last one read and a new file made; the
// mount never runs out of descriptors.
TEST_P(Tree, ThousandsOfFoldersStayWithinTheUsualOpenFileLimit) {
  if (backend != Backend::Fuse) GTEST_SKIP() << "the descriptors are the mount's";
  constexpr int kFolders = 1500;
  const std::string last = "folder:" + uid(10000 + kFolders - 1);
  for (int i = 0; i < kFolders; ++i)
    service.put_node(in_case({.id = "folder:" + uid(10000 + i), .parent = kCase, .name = "F" + std::to_string(i)}));
  service.put_node(in_case({.id = "document:" + uid(20000), .parent = last, .name = "last.txt", .revision = "l1",
                            .content = "in the last folder"}));
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct Restore {
    struct rlimit limit;
    ~Restore() { (void)::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{was};
  struct rlimit low = was;
  low.rlim_cur = std::min<rlim_t>(1024, was.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const auto names = programs->list(case_folder());
  ASSERT_TRUE(names) << names.error();
  int folders = 0;
  for (const auto& name : *names) {
    struct stat st {};
    if (::stat((case_folder() / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ++folders;
  }
  EXPECT_EQ(folders, kFolders + 1) << "every folder and Pleadings";
  EXPECT_EQ(programs->read(case_folder() / ("F" + std::to_string(kFolders - 1)) / "last.txt").value_or("?"),
            "in the last folder");
  EXPECT_TRUE(programs->save_new(case_folder() / "new.txt", "made here"));
  EXPECT_EQ(programs->read(case_folder() / "new.txt").value_or("?"), "made here");
}

// A folder another program looks into while a pass runs is listed in full once, by the
// look: the pass leaves it to the next one, whether the look was under way when the pass
// reached the folder or made since the pass began. The folder holds a document with no
// case (so that a pass lists it in full) and asks for its children again when next looked
// into, as a folder does after a move out of it.
TEST_P(Tree, AFolderLookedIntoDuringAPassIsListedInFullOnce) {
  const std::string id = "folder:" + uid(90);
  service.put_node(in_case({.id = id, .parent = kCase, .name = "Orders"}));
  service.put_node({.id = "document:" + uid(91), .parent = id, .name = "a.pdf", .revision = "x1", .content = "a"});
  const fs::path orders = case_folder() / "Orders";
  ASSERT_TRUE(programs->list(orders));
  auto full_listings = [&] {
    std::size_t n = 0;
    for (const auto& r : service.requests("GET /desktop/v1/children"))
      if (r.param("container") == id && !r.param("checkpoint") && !r.param("cursor")) ++n;
    return n;
  };
  auto asked = [&](const std::string& container) {
    return [&, container] {
      for (const auto& r : service.requests("GET /desktop/v1/children"))
        if (r.param("container") == container) return true;
      return false;
    };
  };
  for (bool look_first : {true, false}) {
    SCOPED_TRACE(look_first ? "the look is under way when the pass reaches the folder"
                            : "the look is made while the pass is under way");
    ASSERT_TRUE(refresh_all_folders(*shared));
    ASSERT_TRUE(enable_population(*shared, orders));
    service.clear_requests();
    // Held: the look's listing, or the pass's question about the case folder before it.
    const std::string held = look_first ? id : kCase;
    service.inject("GET /desktop/v1/children", {.delay = std::chrono::minutes(2), .times = 1,
                                                .when = [held](const httplib::Request& req) {
                                                  return req.get_param_value("container") == held;
                                                }});
    std::expected<Names, std::string> looked;
    std::expected<void, DesktopSyncError> passed;
    if (look_first) {
      std::thread look([&] { looked = programs->list(orders); });
      EXPECT_TRUE(testsupport::eventually(asked(id)));
      passed = refresh_all_folders(*shared);
      service.release();
      look.join();
    } else {
      std::thread pass([&] { passed = refresh_all_folders(*shared); });
      EXPECT_TRUE(testsupport::eventually(asked(kCase)));
      looked = programs->list(orders);
      service.release();
      pass.join();
    }
    EXPECT_EQ(looked.value_or(Names{"?"}), Names{"a.pdf"});
    EXPECT_TRUE(passed);
    EXPECT_EQ(full_listings(), 1u);
    service.clear_injections();
  }
  // The pass after them lists it as before.
  service.clear_requests();
  ASSERT_TRUE(refresh_all_folders(*shared));
  EXPECT_EQ(full_listings(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Tree, ::testing::Values(Backend::Fake, Backend::Fuse), backend_name);

}  // namespace

}  // namespace reconcile_test
