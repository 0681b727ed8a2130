// What ordinary programs do when they save, through the real FUSE mount with the real
// writer thread: each leaves exactly the user's change on the file service and the user's
// files on disk. A slow temporary file renamed over a document (python's tempfile), a
// rename that keeps a backup (sed -i, perl -i), backups made by renaming (cp -b, install -b,
// mv -b, vim with backupcopy=no), many files at once (cp -a), and a document fetched onto
// a data disk that fills up.
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/writing/writer.hpp"
#include "desktop_sync/tree_harness.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace saves_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using namespace treetest;
namespace ps = platform::placeholder_state;

namespace {

std::string sh_in(const fs::path& folder, const std::string& script) {
  auto r = testsupport::run_command({"sh", "-c", "cd \"$0\" && " + script, folder.string()});
  return r.ok() ? std::string() : "exit " + std::to_string(r.status) + ": " + r.err;
}

class Saves : public LiveTree {
 protected:
  std::chrono::milliseconds settle_time() const override { return program_settle_time(); }
  void SetUp() override {
    LiveTree::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(programs->list(case_folder()));
  }
  // A document of the case on the service, shown in the case folder.
  std::string document(int n, const std::string& name, const std::string& content) {
    const std::string id = "document:" + uid(n);
    service.put_node(in_case({.id = id, .parent = kCase, .name = name, .revision = "r1", .content = content}));
    EXPECT_TRUE(reconcile_folder(*shared, kCase));
    return id;
  }
  std::vector<testsupport::FakeFileService::Logged> intents() const { return write_intents(service); }
};

TEST_P(Saves, ASlowTemporaryFileRenamedOverADocumentIsItsNewRevision) {
  if (!testsupport::run_command({"python3", "-c", "pass"}).ok()) GTEST_SKIP() << "python3 is not installed";
  const std::string notas = document(62, "notas.md", "# Notas\n");
  service.clear_requests();
  const auto go = e.tmp.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Half written, held open while the test lets time pass, then renamed over the document.
  const std::string script = R"(
import os, sys, tempfile
case, go = sys.argv[1], sys.argv[2]
f = tempfile.NamedTemporaryFile(dir=case, delete=False)
f.write(b"# Notas\nfirst half, ")
f.flush()
open(go).read()
f.write(b"second half\n")
f.flush()
os.replace(f.name, os.path.join(case, "notas.md"))
f.close()
)";
  testsupport::CommandResult python;
  std::thread program([&] { python = testsupport::run_command({"python3", "-c", script, case_folder().string(), go.string()}); });
  std::string temporary;
  EXPECT_TRUE(eventually([&] {
    for (const auto& name : programs->list(case_folder()).value_or(Names{}))
      if (name.starts_with("tmp")) temporary = name;
    return !temporary.empty() && programs->size(case_folder() / temporary).value_or(0) > 0;
  }));
  // Two, so that the pass that sent the first has ended.
  after_a_later_file("later.txt");
  after_a_later_file("later 2.txt");
  EXPECT_TRUE(named(temporary).empty()) << "a file open for writing is never sent";
  std::ofstream(go) << "go\n";
  program.join();
  ASSERT_TRUE(python.ok()) << python.err;

  EXPECT_TRUE(eventually([&] {
    return service.node(notas)->content == "# Notas\nfirst half, second half\n" && in_sync(state(case_folder() / "notas.md"));
  }));
  ASSERT_TRUE(refresh_all_folders(*shared));
  after_a_later_file("later 3.txt");
  EXPECT_TRUE(named(temporary).empty());
  EXPECT_EQ(programs->list(case_folder()).value_or(Names{}),
            (Names{"Pleadings", "att.pdf", "brief.pdf", "later 2.txt", "later 3.txt", "later.txt", "notas.md",
                   "notes.txt"}))
      << "the name it was renamed away from never comes back";
  ASSERT_EQ(intents().size(), 4u);
  EXPECT_NE(intents()[2].body.find(R"("baseRevision":"r1","documentId":")" + uid(62)), std::string::npos)
      << intents()[2].body;
  EXPECT_EQ(service.revision_count(notas), 2u);
}

// A program that holds its document open for writing from load to close and saves into it
// in place: each save that then stands still is a revision, while the document stays open;
// a new file held open for writing still waits for its close. (The real LibreOffice, which
// saves through a temporary file renamed over the document: libreoffice_test.cpp.)
TEST_P(Saves, ADocumentKeptOpenForWritingIsSentAtEachSave) {
  if (!testsupport::run_command({"python3", "-c", "pass"}).ok()) GTEST_SKIP() << "python3 is not installed";
  const std::string id = document(64, "peticao.odt", "versao 0\n");
  service.clear_requests();
  const auto go = e.tmp.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Opens the document and a new file read-write; each line from the pipe is a save of
  // the document (rewritten in place) and a write into the new file; "close" ends.
  const std::string script = R"(
import os, sys
folder, go = sys.argv[1], sys.argv[2]
doc = open(os.path.join(folder, "peticao.odt"), "r+b")
lock = open(os.path.join(folder, "rascunho.odt"), "w+b")
for line in open(go):
    line = line.strip()
    if line == "close":
        break
    doc.seek(0); doc.truncate(); doc.write(line.encode() + b"\n"); doc.flush(); os.fsync(doc.fileno())
    lock.write(line.encode()); lock.flush()
    print(line, flush=True)
doc.close()
lock.close()
)";
  testsupport::CommandResult python;
  std::thread program([&] {
    python = testsupport::run_command({"python3", "-c", script, case_folder().string(), go.string()});
  });
  {
    std::ofstream pipe(go);
    for (const std::string save : {"versao 1", "versao 2"}) {
      pipe << save << "\n" << std::flush;
      EXPECT_TRUE(eventually([&] { return service.node(id)->content == save + "\n"; }))
          << "a save reaches the service while the document stays open";
    }
    EXPECT_TRUE(named("rascunho.odt").empty()) << "a new file open for writing is never sent";
    pipe << "close\n";
  }
  program.join();
  ASSERT_TRUE(python.ok()) << python.err;
  EXPECT_TRUE(eventually([&] { return in_sync(state(case_folder() / "peticao.odt")); }));
  EXPECT_EQ(service.node(id)->content, "versao 2\n");
  EXPECT_EQ(service.revision_count(id), 3u) << "one revision per save";
}

// A tool that renames the document to a backup and writes its new content under its name:
// one new revision of the document, no rename, and the backup stays here, never sent.
TEST_P(Saves, AnInPlaceEditThatKeepsABackupIsOneRevision) {
  struct Tool {
    std::string program, name, backup, command;
  };
  const std::vector<Tool> tools = {
      {"sed", "notas.md", "notas.md.orig", "sed -i.orig 's/um/dois/' notas.md"},
      {"perl", "nota2.md", "nota2.md.bak", "perl -pi.bak -e 's/um/dois/' nota2.md"},
  };
  int n = 70;
  for (const auto& t : tools) {
    SCOPED_TRACE(t.program);
    if (!testsupport::run_command({"sh", "-c", "command -v " + t.program}).ok()) continue;
    const std::string id = document(n++, t.name, "capitulo um\n");
    service.clear_requests();
    ASSERT_EQ(sh_in(case_folder(), t.command), "");
    EXPECT_TRUE(eventually([&] {
      return service.node(id)->content == "capitulo dois\n" && in_sync(state(case_folder() / t.name));
    }));
    after_a_later_file(t.program + " later.txt");
    EXPECT_EQ(intents().size(), 2u);
    EXPECT_NE(intents()[0].body.find("\"baseRevision\":\"r1\""), std::string::npos) << intents()[0].body;
    EXPECT_EQ(count("POST /desktop/v1/metadata"), 0u) << "no rename is sent";
    EXPECT_EQ(service.node(id)->name, t.name);
    EXPECT_EQ(identity(case_folder() / t.name), id + "|" + *service.node(id)->revision);
    // The backup is made a plain local file by the writer's next cycles (a cycle that finds
    // it busy tries again).
    EXPECT_TRUE(eventually([&] { return state(case_folder() / t.backup) == ps::kNone; })) << "a plain local file";
    EXPECT_EQ(programs->read(case_folder() / t.backup).value_or("?"), "capitulo um\n");
    EXPECT_TRUE(named(t.backup).empty());
    EXPECT_TRUE(programs->remove(case_folder() / t.backup)) << "the user may delete it";
  }
}

// Backups made by renaming the document away keep its old bytes (fetched when they were
// not here), stay through reconciliation and are never sent.
TEST_P(Saves, BackupsMadeByRenamingStayWithTheirBytes) {
  const auto fresh = e.tmp.path() / "fresh";
  {
    std::ofstream(fresh) << "the new content\n";
  }
  struct Tool {
    std::string program, name, command, backup, content;
  };
  const std::vector<Tool> tools = {
      {"cp", "minuta.odt", "cp -b \"$1\" minuta.odt", "minuta.odt~", "the new content\n"},
      {"install", "peticao.odt", "install -b -m 644 \"$1\" peticao.odt", "peticao.odt~", "the new content\n"},
      {"mv", "acordao.odt", "cp \"$1\" \"$1.2\" && mv -b \"$1.2\" acordao.odt", "acordao.odt~", "the new content\n"},
      {"vim", "parecer.txt",
       "HOME=/nonexistent TERM=dumb vim -u NONE -N -i NONE -es -c 'set backup backupcopy=no backupskip=' "
       "-c 'normal! Goadded' -c 'wq' parecer.txt",
       "parecer.txt~", "old bytes of parecer.txt\nadded\n"},
  };
  int n = 80;
  for (const auto& t : tools) {
    SCOPED_TRACE(t.program);
    if (!testsupport::run_command({"sh", "-c", "command -v " + t.program}).ok()) continue;
    const std::string id = document(n++, t.name, "old bytes of " + t.name + "\n");
    service.clear_requests();
    auto r = testsupport::run_command({"sh", "-c", "cd \"$0\" && " + t.command, case_folder().string(), fresh.string()});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_TRUE(eventually([&] { return service.node(id)->content == t.content && in_sync(state(case_folder() / t.name)); }));
    ASSERT_TRUE(refresh_all_folders(*shared));
    after_a_later_file(t.program + " later.txt");
    EXPECT_TRUE(eventually([&] { return state(case_folder() / t.backup) == ps::kNone; }));
    EXPECT_EQ(programs->read(case_folder() / t.backup).value_or("?"), "old bytes of " + t.name + "\n");
    EXPECT_EQ(intents().size(), 2u);
    EXPECT_EQ(count("POST /desktop/v1/metadata"), 0u);
    EXPECT_EQ(service.revision_count(id), 2u);
    EXPECT_TRUE(named(t.backup).empty());
    EXPECT_TRUE(programs->remove(case_folder() / t.backup));
  }
}

// cp -a of many small files: one listing of the folder per pass, not one per file.
TEST_P(Saves, ManyFilesAtOnceShareTheirFoldersListing) {
  constexpr int kFiles = 300;
  const auto source = e.tmp.path() / "many";
  fs::create_directories(source);
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    std::ofstream(source / name) << "file " << i << "\n";
  }
  service.clear_requests();
  auto r = testsupport::run_command({"cp", "-a", (source.string() + "/."), case_folder().string()});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(eventually([&] { return service.children(kCase).size() == 4u + kFiles; }));
  EXPECT_TRUE(eventually([&] { return in_sync(state(case_folder() / "f299.txt")) && in_sync(state(case_folder() / "f000.txt")); }));
  // One write each (a request the connection lost is asked again for the same write).
  std::map<std::string, std::set<std::string>> writes;
  for (const auto& i : intents()) {
    const auto name = i.body.find("\"name\":\""), operation = i.body.find("\"operation\":\"");
    ASSERT_NE(name, std::string::npos) << i.body;
    writes[i.body.substr(name, 18)].insert(i.body.substr(operation, 50));
  }
  EXPECT_EQ(writes.size(), static_cast<std::size_t>(kFiles));
  for (const auto& [name, operations] : writes) EXPECT_EQ(operations.size(), 1u) << name;
  for (int i : {0, 150, 299}) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    ASSERT_EQ(named(name).size(), 1u) << name;
    EXPECT_EQ(named(name)[0].content, "file " + std::to_string(i) + "\n");
  }
  EXPECT_LT(count("GET /desktop/v1/children"), 30u) << "one listing per folder per pass";
}

// Many files copied into a listed folder at once, at the smallest page size: after the
// folder's first listing the writer only asks the service what changed since its last.
TEST_P(Saves, ACopyOfManyFilesListsTheirFolderIncrementally) {
  constexpr int kFiles = 120;
  service.set_page_size(2);
  const auto source = e.tmp.path() / "lote";
  fs::create_directories(source);
  for (int i = 0; i < kFiles; ++i) std::ofstream(source / ("f" + std::to_string(i) + ".txt")) << "file " << i << "\n";
  service.clear_requests();
  auto r = testsupport::run_command({"cp", "-a", source.string() + "/.", case_folder().string()});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(eventually([&] {
    if (service.children(kCase).size() != 4u + kFiles) return false;
    for (int i = 0; i < kFiles; ++i)
      if (!in_sync(state(case_folder() / ("f" + std::to_string(i) + ".txt")))) return false;
    return true;
  }));
  std::size_t full = 0;
  for (const auto& request : service.requests("GET /desktop/v1/children")) {
    bool of_case = false, incremental = false;
    for (const auto& [key, value] : request.query) {
      of_case = of_case || (key == "container" && value == kCase);
      incremental = incremental || key == "checkpoint" || key == "cursor";
    }
    if (of_case && !incremental) ++full;
  }
  EXPECT_EQ(full, 0u) << "never listed in full again; " << count("GET /desktop/v1/children") << " listing requests";
}

// Files copied into a new folder in several batches (cp -a, then cp -a into it again), at
// the smallest page size: each pass's listing of the folder asks only what changed since the
// last one, so every file comes down in a listing about once, not once per later pass.
TEST_P(Saves, ACopyIntoANewFolderListsEachFileAboutOnce) {
  constexpr int kBatches = 4, kPerBatch = 30, kFiles = kBatches * kPerBatch;
  constexpr std::size_t kPage = 2;
  service.set_page_size(kPage);
  const auto source = e.tmp.path() / "lotes";
  for (int b = 0; b < kBatches; ++b) {
    fs::create_directories(source / std::to_string(b));
    for (int i = 0; i < kPerBatch; ++i)
      std::ofstream(source / std::to_string(b) / ("f" + std::to_string(b * kPerBatch + i) + ".txt")) << "file " << i << "\n";
  }
  const auto lote = case_folder() / "Lote";
  service.clear_requests();
  for (int b = 0; b < kBatches; ++b) {
    SCOPED_TRACE("batch " + std::to_string(b));
    auto r = b == 0 ? testsupport::run_command({"cp", "-a", (source / "0").string(), lote.string()})
                    : testsupport::run_command({"cp", "-a", (source / std::to_string(b)).string() + "/.", lote.string()});
    ASSERT_TRUE(r.ok()) << r.err;
    ASSERT_TRUE(eventually([&] {
      auto folder = named("Lote");
      if (folder.size() != 1 || service.children(folder[0].id).size() != static_cast<std::size_t>((b + 1) * kPerBatch))
        return false;
      for (int i = 0; i < (b + 1) * kPerBatch; ++i)
        if (!in_sync(state(lote / ("f" + std::to_string(i) + ".txt")))) return false;
      return true;
    }));
  }
  const std::string id = named("Lote")[0].id;
  std::size_t asked = 0, later_pages = 0;
  for (const auto& request : service.requests("GET /desktop/v1/children")) {
    if (request.param("container") != id) continue;
    ++asked;
    if (request.param("cursor")) ++later_pages;
  }
  // A page followed by another holds a full page of items.
  EXPECT_LE(later_pages * kPage, static_cast<std::size_t>(kFiles + kFiles / 2))
      << asked << " listing requests of the new folder for " << kFiles << " files";
}

// A new file sent while another program holds it open (its placeholder waits until the
// program lets it go): a pass of its folder meanwhile lists the written document as the
// service has it and keeps the folder's checkpoint, so the folder is not listed in full again.
TEST_P(Saves, AWrittenFileWhosePlaceholderWaitsKeepsItsFoldersCheckpoint) {
  const auto file = case_folder() / "held.txt";
  const auto held = e.tmp.path() / "held", go = e.tmp.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  service.clear_requests();
  testsupport::CommandResult holder;
  std::thread reader([&] {
    holder = testsupport::run_command({"sh", "-c", "printf 'held bytes' > \"$0\" && exec 3< \"$0\" && : > \"$1\" && cat \"$2\"",
                                       file.string(), held.string(), go.string()});
  });
  const bool opened = eventually([&] { return fs::exists(held); });
  const bool confirmed = opened && eventually([&] {
    auto records = scan_journal(shared->recovery_dir());
    if (!records) return false;
    for (const auto& [record, job] : *records)
      if (same_local_path(job.path, file) && job.committed) return true;
    return false;
  });
  const bool listed = confirmed && named("held.txt").size() == 1;
  if (listed) {
    EXPECT_TRUE(reconcile_folder(*shared, kCase));
  }
  std::string checkpoint = "?";
  if (listed) {
    auto folders = shared->folders().lock();
    checkpoint = (*folders)->at(kCase).listing->checkpoint;
  }
  std::ofstream(go) << "go\n";
  reader.join();
  ASSERT_TRUE(listed) << holder.err;
  EXPECT_NE(checkpoint, "") << "the folder's checkpoint is kept";
  EXPECT_TRUE(catalogued(kCase, named("held.txt")[0].id));
  EXPECT_TRUE(eventually([&] { return in_sync(state(file)); }));
  after_a_later_file("later.txt");
  EXPECT_TRUE(reconcile_folder(*shared, kCase));
  std::size_t full = 0;
  for (const auto& request : service.requests("GET /desktop/v1/children"))
    if (request.param("container") == kCase && !request.param("checkpoint") && !request.param("cursor")) ++full;
  EXPECT_EQ(full, 0u) << "never listed in full";
  EXPECT_EQ(service.revision_count(named("held.txt")[0].id), 1u);
  EXPECT_EQ(programs->read(file).value_or("?"), "held bytes");
}

INSTANTIATE_TEST_SUITE_P(Mount, Saves, ::testing::Values(Backend::Fuse), backend_name);

// A data folder that fills up while a document is fetched: what the fetch wrote goes, the
// read fails with the disk's error, and once there is room the next read fetches it whole.
class FullDisk : public ::testing::TestWithParam<Backend>, protected Harness {
 protected:
  void SetUp() override {
    timings = WriteTimings{.cycle = std::chrono::milliseconds(100), .settle = std::chrono::milliseconds(300)};
    data = e.tmp.path() / "data";
    fs::create_directories(data);
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=3m") != 0)
      GTEST_SKIP() << "no small disk can be mounted here (" << std::strerror(errno) << ")";
    mounted = true;
    if (auto skip = start(GetParam())) GTEST_SKIP() << *skip;
  }
  void TearDown() override {
    // Detached first: the store stays reachable through what the program holds open, and
    // the check for mounts left behind is the sync root's.
    if (mounted) ::umount2(data.c_str(), MNT_DETACH);
    if (connection) stop();
  }
  std::uint64_t free_bytes() const {
    struct statvfs st {};
    ::statvfs(data.c_str(), &st);
    return static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
  }
  fs::path data;
  bool mounted = false;
};

TEST_P(FullDisk, AFetchTheDiskCannotHoldLeavesNothingAndIsFetchedAgain) {
  constexpr std::uint64_t kSize = 6 * 1'048'576;
  struct Case {
    std::string name;
    bool size_listed;
  } cases[] = {{"listed.bin", true}, {"unlisted.bin", false}};
  int n = 90;
  for (const auto& c : cases)
    service.put_node(in_case({.id = "document:" + uid(n++), .parent = kCase, .name = c.name, .revision = "r1",
                              .generated_size = kSize, .size_unlisted = !c.size_listed}));
  ASSERT_TRUE(programs->list(case_folder()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = case_folder() / c.name;
    const auto shown = programs->size(file).value_or(0);
    const auto room = free_bytes();
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto fetches = count("GET /content");
      auto read = testsupport::run_command({"cat", file.string()});
      EXPECT_FALSE(read.ok());
      EXPECT_NE(read.err.find("No space left on device"), std::string::npos) << read.err;
      EXPECT_GT(count("GET /content"), fetches) << "each read asks again";
      EXPECT_EQ(free_bytes(), room) << "what the fetch wrote is gone";
      EXPECT_EQ(programs->size(file).value_or(1), shown) << "no length comes from a fetch cut short";
      EXPECT_TRUE(state(file) & ps::kPartial);
    }
  }
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", MS_REMOUNT, "size=32m"), 0) << std::strerror(errno);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(programs->sha256(case_folder() / c.name), common::sha256_hex(generated(kSize)));
    EXPECT_EQ(state(case_folder() / c.name), kInSyncPlaceholder);
  }
  EXPECT_TRUE(write_intents(service).empty()) << "nothing was sent";
}

INSTANTIATE_TEST_SUITE_P(Mount, FullDisk, ::testing::Values(Backend::Fuse), backend_name);

}  // namespace

}  // namespace saves_test
