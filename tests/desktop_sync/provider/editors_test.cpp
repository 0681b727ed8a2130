// Real editors and tools in a case folder: their side files (swap and lock files, backups,
// half-written temporary files, version-control folders) never reach the file service, a
// save that renames the document to a backup and writes it anew keeps the document's
// identity, and only the document's new content is sent. On both backends (the real FUSE
// mount with real processes), the last tests with the real vim and nano.
#include "desktop_sync/provider/writing/side_files.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/writing/write_back.hpp"
#include "desktop_sync/provider/writing/writer.hpp"
#include "desktop_sync/tree_harness.hpp"

#include <unistd.h>

#include <functional>
#include <optional>

namespace editors_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using namespace treetest;
namespace ps = platform::placeholder_state;

namespace {

TEST(SideFiles, TheUsualEditorsAndToolsNamesAndNothingElse) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".contrato.txt.swp", true},   {".contrato.txt.swo", true},     {".contrato.txt.swx", true},
      {".notas.md.swn", true},       {"4913", true},                  {"5036", true},
      {"contrato.txt~", true},       {"#notas.md#", true},            {".#notas.md", true},
      {".notas.md.kate-swp", true},  {"~$relatorio.docx", true},      {".~lock.relatorio.odt#", true},
      {".goutputstream-Q1W2E3", true}, {".contrato.txt.a1B2c3", true}, {".~tmp~", true},
      {"filme.mp4.part", true},      {"peticao.pdf.crdownload", true}, {".DS_Store", true},
      {"Thumbs.db", true},           {"thumbs.DB", true},             {"desktop.ini", true},
      {".git", true},                {".svn", true},                  {".hg", true},
      {"draft.TMP", true},           {"copy.Bak", true},
      // Documents, however odd their names.
      {"contrato.txt", false},       {".notas", false},               {"4914", false},
      {"49130", false},              {"~", false},                    {"#", false},
      {"a.swp", false},              {".tmp", false},                 {".part", false},
      {"notes.txt.a1B2c", false},    {".contrato.txt.a1B2c3d", false}, {"Relatório final.docx", false},
      {".gitignore", false},         {"git", false},                  {"report.odt#", false},
      {".~lock.#", false},           {"$relatorio.docx", false},      {"Thumbs.db.pdf", false}};
  for (const auto& [name, side] : cases) EXPECT_EQ(is_side_file_name(name), side) << name;
}

std::vector<testsupport::FakeFileService::Logged> intents(const testsupport::FakeFileService& service) {
  return write_intents(service);
}

// The writer's passes driven by the test, on both backends.
class Editors : public ::testing::TestWithParam<Backend>, protected Harness {
 protected:
  void SetUp() override {
    timings.settle = std::chrono::milliseconds(0);
    if (auto skip = start(GetParam())) GTEST_SKIP() << *skip;
    ASSERT_TRUE(programs->list(case_folder()));
    writer.emplace(*shared, root());
    service.clear_requests();
  }
  void TearDown() override {
    writer.reset();
    stop();
  }
  std::expected<void, DesktopSyncError> pass() { return writer->cycle(); }
  fs::path notes() const { return case_folder() / "notes.txt"; }
  // Every request that changes something on the service.
  std::size_t changes() const {
    return intents(service).size() + count("POST /desktop/v1/folders") + count("POST /desktop/v1/metadata");
  }
  std::optional<Writer> writer;
};

TEST_P(Editors, SideFilesAndVersionControlFoldersNeverReachTheService) {
  for (const char* name : {".notes.txt.swp", "4913", "notes.txt~", "#notes.txt#", ".notes.txt.kate-swp", "~$notes.txt",
                           ".~lock.notes.txt#", ".goutputstream-Q1W2E3", ".notes.txt.a1B2c3", "big.iso.part",
                           "x.crdownload", ".DS_Store", "Thumbs.db", "desktop.ini", "draft.tmp"})
    ASSERT_TRUE(programs->save_new(case_folder() / name, "side")) << name;
  for (const char* folder : {".git", ".svn", ".hg", ".~tmp~"}) ASSERT_TRUE(programs->make_folder(case_folder() / folder));
  ASSERT_TRUE(programs->make_folder(case_folder() / ".git" / "objects"));
  ASSERT_TRUE(programs->save_new(case_folder() / ".git" / "HEAD", "ref: refs/heads/main\n"));
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());
  EXPECT_EQ(changes(), 0u);
  EXPECT_TRUE(service.uploads().empty());
  // Deleting them is theirs to do.
  for (const char* name : {".notes.txt.swp", "notes.txt~", "draft.tmp"}) EXPECT_TRUE(programs->remove(case_folder() / name));
}

TEST_P(Editors, ADocumentTheServiceListsUnderASideFileNameIsSyncedAsAnyOther) {
  const std::string hidden = "document:" + uid(60), backup = "document:" + uid(61);
  service.put_node(in_case({.id = hidden, .parent = kCase, .name = ".notas", .revision = "r1", .content = "hidden"}));
  service.put_node(in_case({.id = backup, .parent = kCase, .name = "old~", .revision = "r1", .content = "backup"}));
  ASSERT_TRUE(reconcile_folder(*shared, kCase));
  EXPECT_EQ(programs->read(case_folder() / ".notas").value_or("?"), "hidden");
  ASSERT_TRUE(programs->overwrite(case_folder() / ".notas", 0, "HIDDEN"));
  ASSERT_TRUE(programs->overwrite(case_folder() / "old~", 0, "BACKUP"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(service.node(hidden)->content, "HIDDEN");
  EXPECT_EQ(service.node(backup)->content, "BACKUP");
  EXPECT_EQ(intents(service).size(), 2u);
}

TEST_P(Editors, ASaveThatRenamesTheDocumentToABackupKeepsItsIdentity) {
  // vim's backupcopy=auto and gio save: the document goes to "<name>~", a new file takes its
  // name, and the backup may be deleted.
  ASSERT_EQ(programs->read(notes()).value_or("?"), "notes one");
  ASSERT_TRUE(programs->rename(notes(), case_folder() / "notes.txt~"));
  EXPECT_EQ(count("POST /desktop/v1/metadata"), 0u) << "a backup is no new name of the document";
  ASSERT_TRUE(programs->save_new(notes(), "notes, second revision"));
  ASSERT_TRUE(pass());
  ASSERT_EQ(intents(service).size(), 1u);
  EXPECT_NE(intents(service)[0].body.find(R"("target":{"baseRevision":"r1","documentId":")" + kNotes + "\"}"),
            std::string::npos)
      << intents(service)[0].body;
  const auto node = service.node("document:" + kNotes);
  EXPECT_EQ(node->name, "notes.txt");
  EXPECT_EQ(node->content, "notes, second revision");
  EXPECT_EQ(identity(notes()), "document:" + kNotes + "|" + *node->revision);
  EXPECT_TRUE(in_sync(state(notes())));
  EXPECT_TRUE(programs->remove(case_folder() / "notes.txt~")) << "the backup is theirs to delete";
  // A save that failed puts the backup back where the document was: nothing to send.
  ASSERT_TRUE(programs->rename(case_folder() / "brief.pdf", case_folder() / "brief.pdf~"));
  ASSERT_TRUE(programs->rename(case_folder() / "brief.pdf~", case_folder() / "brief.pdf"));
  EXPECT_EQ(count("POST /desktop/v1/metadata"), 0u);
  ASSERT_TRUE(pass());
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{}), (Names{"Pleadings", "att.pdf", "brief.pdf", "notes.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, Editors, ::testing::Values(Backend::Fake, Backend::Fuse), backend_name);

// The real writer thread.
class LiveEditors : public LiveTree {
 protected:
  void SetUp() override {
    LiveTree::SetUp();
    if (!IsSkipped()) {
      ASSERT_TRUE(programs->list(case_folder()));
    }
  }
  fs::path notes() const { return case_folder() / "notes.txt"; }
};

TEST_P(LiveEditors, ATemporaryFileWrittenSlowlyIsNeverSentHalfWritten) {
  // gio save from a pipe that pauses, and rsync receiving: the content grows in a side file
  // that stands still for longer than the settle time, then is renamed over the document.
  int later = 0;
  for (const char* side : {".goutputstream-Q1W2E3", ".notes.txt.a1B2c3"}) {
    const auto temp = case_folder() / side;
    const std::string content = std::string("saved through ") + side;
    ASSERT_TRUE(programs->save_new(temp, content.substr(0, 10)));
    // Passes that found it standing still for longer than the settle time.
    after_a_later_file("later " + std::to_string(++later) + ".txt");
    EXPECT_TRUE(named(side).empty());
    ASSERT_TRUE(programs->overwrite(temp, 10, content.substr(10)));
    ASSERT_TRUE(programs->rename(temp, notes()));
    EXPECT_TRUE(eventually([&] { return service.node("document:" + kNotes)->content == content && in_sync(state(notes())); }))
        << side;
  }
  EXPECT_EQ(intents(service).size(), 4u) << "one for each save, one for each later file";
  for (const auto& upload : service.uploads())
    EXPECT_TRUE(upload.body.starts_with("saved through ") || upload.body == "later") << upload.body;
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{}),
            (Names{"Pleadings", "att.pdf", "brief.pdf", "later 1.txt", "later 2.txt", "notes.txt"}));
}

TEST_P(LiveEditors, ALaterSaveOfADocumentKeptOpenReachesTheServiceAtOnce) {
  // A program keeps the document open (tail -F, an office suite): the file cannot be had
  // alone to turn it back into a placeholder, which waits; the uploads do not.
  std::optional<testsupport::FileManager::Open> held_fake;
  common::UniqueFd held_fuse;
  if (backend == Backend::Fake) {
    auto open = testsupport::FileManager(*e.roots.find(root())).open(notes(), O_RDONLY);
    ASSERT_TRUE(open);
    held_fake.emplace(std::move(*open));
  } else {
    held_fuse.reset(::open(notes().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held_fuse);
  }
  auto content = [&] { return service.node("document:" + kNotes)->content; };
  ASSERT_TRUE(programs->overwrite(notes(), 0, "FIRST"));
  EXPECT_TRUE(eventually([&] { return content() == "FIRST one"; }));
  ASSERT_TRUE(programs->overwrite(notes(), 0, "SECOND"));
  EXPECT_TRUE(eventually([&] { return content() == "SECONDone"; })) << "the second save waited for the file to close";
  EXPECT_FALSE(in_sync(state(notes())));
  held_fake.reset();
  held_fuse.reset();
  EXPECT_TRUE(eventually([&] {
    return in_sync(state(notes())) && identity(notes()) == "document:" + kNotes + "|" + *service.node("document:" + kNotes)->revision;
  }));
  EXPECT_EQ(intents(service).size(), 2u);
  EXPECT_EQ(programs->read(notes()).value_or("?"), "SECONDone");
}

INSTANTIATE_TEST_SUITE_P(Backends, LiveEditors, ::testing::Values(Backend::Fake, Backend::Fuse), backend_name);

}  // namespace

namespace {

// The real vim and nano against the real mount.
class RealEditors : public LiveEditors {
 protected:
  std::chrono::milliseconds settle_time() const override { return program_settle_time(); }
  void TearDown() override {
    // The terminal server of the nano session is this test's own (a socket of its own name).
    (void)testsupport::run_command({"tmux", "-L", tmux_socket, "kill-server"});
    LiveEditors::TearDown();
  }
  std::size_t changes() const {
    return intents(service).size() + count("POST /desktop/v1/folders") + count("POST /desktop/v1/metadata");
  }
  const std::string tmux_socket = "quorvane-test-" + std::to_string(::getpid());
};

TEST_P(RealEditors, VimAndNanoSaveOneNewRevisionAndNothingElse) {
  for (const char* program : {"vim", "nano", "tmux"})
    if (!testsupport::run_command({"sh", "-c", std::string("command -v ") + program}).ok())
      GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh)";
  const std::string notas = "document:" + uid(62);
  service.put_node(in_case({.id = notas, .parent = kCase, .name = "notas.md", .revision = "r1", .content = "# Notas\n"}));
  ASSERT_TRUE(reconcile_folder(*shared, kCase));
  service.clear_requests();
  const auto before = programs->list(case_folder()).value_or(Names{});

  // vim as it comes (swap file, its "4913" probe, backupcopy=auto: the document renamed to
  // "notes.txt~" while the new one is written), saving one added line.
  auto vim = testsupport::run_command(
      {"sh", "-c", "cd \"$0\" && HOME=/nonexistent TERM=dumb vim -u NONE -N -i NONE -es -c 'normal! Goadded by vim' -c 'wq' notes.txt",
       case_folder().string()},
      {}, std::chrono::seconds(60));
  ASSERT_EQ(vim.status, 0) << vim.out << vim.err;
  EXPECT_TRUE(eventually([&] { return service.node("document:" + kNotes)->content == "notes one\nadded by vim\n"; }))
      << service.node("document:" + kNotes)->content;
  EXPECT_TRUE(eventually([&] { return in_sync(state(notes())); }));

  // nano in a terminal, with its lock file and a backup ("notas.md~"), saving one line.
  const auto terminal = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"tmux", "-L", tmux_socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_command(argv);
  };
  ASSERT_TRUE(terminal({"new-session", "-d", "-x", "80", "-y", "24", "-c", case_folder().string(),
                        "env HOME=/nonexistent TERM=xterm nano --ignorercfiles --locking --backup notas.md"})
                  .ok());
  EXPECT_TRUE(eventually([&] { return shared->port().stat(case_folder() / ".notas.md.swp").has_value(); }))
      << "nano's lock file";
  ASSERT_TRUE(terminal({"send-keys", "-t", "0", "M-/"}).ok());  // to the (empty) last line
  ASSERT_TRUE(terminal({"send-keys", "-t", "0", "-l", "added by nano"}).ok());
  ASSERT_TRUE(terminal({"send-keys", "-t", "0", "C-o"}).ok());
  EXPECT_TRUE(eventually([&] {
    return terminal({"capture-pane", "-p", "-t", "0"}).out.find("File Name to Write") != std::string::npos;
  })) << "nano asks for the name to write";
  ASSERT_TRUE(terminal({"send-keys", "-t", "0", "Enter"}).ok());
  EXPECT_TRUE(eventually([&] { return service.node(notas)->content == "# Notas\nadded by nano\n"; }))
      << service.node(notas)->content;
  ASSERT_TRUE(terminal({"send-keys", "-t", "0", "C-x"}).ok());
  EXPECT_TRUE(eventually([&] { return !terminal({"has-session"}).ok(); })) << "nano ended";
  EXPECT_TRUE(eventually([&] { return in_sync(state(case_folder() / "notas.md")); }));

  // Passes after both: nothing else is sent.
  after_a_later_file("later.txt");
  EXPECT_EQ(intents(service).size(), 3u);
  EXPECT_EQ(changes(), 3u) << "no folder, no rename, no side file";
  for (const auto& i : intents(service)) {
    if (i.body.find("later.txt") != std::string::npos) continue;
    EXPECT_NE(i.body.find("baseRevision"), std::string::npos) << i.body;
  }
  EXPECT_EQ(service.node("document:" + kNotes)->name, "notes.txt");
  EXPECT_EQ(service.node(notas)->name, "notas.md");
  auto after = programs->list(case_folder()).value_or(Names{});
  std::erase(after, "notas.md~");  // nano's backup stays here, never sent
  std::erase(after, "later.txt");
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Mount, RealEditors, ::testing::Values(Backend::Fuse), backend_name);

}  // namespace

}  // namespace editors_test
