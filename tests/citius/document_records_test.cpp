// The records of documents written for unfinished cases, in a real folder.
#include "citius/document_records.hpp"

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace document_records_test {

using namespace quorvane;

namespace {
using namespace quorvane::citius;
namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A document written by a run: noted, then present under its name.
void write_document(DocumentRecords& records, const std::string& case_id, const std::string& reference,
                    const std::string& name) {
  ASSERT_TRUE(records.note(case_id, reference, records.folder() / name));
  testsupport::write_text(records.folder() / name, "%PDF-1.4\n%%EOF\n");
}

}  // namespace

TEST(DocumentRecords, LinesReadBackStrictly) {
  const DocumentRecordLine line{"0123456789abcdef", "44712391", "citius-44712391-0-aB3xY9.pdf"};
  EXPECT_EQ(format_document_record_line(line), "0123456789abcdef\t44712391\tcitius-44712391-0-aB3xY9.pdf\n");
  const auto lines = parse_document_record(
      format_document_record_line(line) +
      "0123456789ABCDEF\t1\tcitius-1-0-aaaaaa.pdf\n"   // not a run id of ours
      "0123456789abcdef\t1a\tcitius-1-0-aaaaaa.pdf\n"  // not a reference
      "0123456789abcdef\t1\t../citius-1-0-a.pdf\n"     // not a name in the folder
      "0123456789abcdef\t1\tnotes.txt\n"               // not a document of ours
      "0123456789abcdef\t2\tcitius-2-0-bbbbbb.pdf");  // cut short by a crash
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].run, line.run);
  EXPECT_EQ(lines[0].reference, line.reference);
  EXPECT_EQ(lines[0].file, line.file);

  // With what the document is reported with, and the mark of a movement's report.
  const DocumentRecordLine named{"0123456789abcdef", "7", "citius-7-1-aaaaaa.pdf", 1, "Of\xC3\xAD" "cio", false};
  const DocumentRecordLine mark{"0123456789abcdef", "7", "", std::nullopt, "", true};
  EXPECT_EQ(format_document_record_line(named), "0123456789abcdef\t7\tcitius-7-1-aaaaaa.pdf\t1\t4f66c3ad63696f\n");
  EXPECT_EQ(format_document_record_line(mark), "0123456789abcdef\t7\treported\n");
  const auto both = parse_document_record(format_document_record_line(named) + format_document_record_line(mark) +
                                          "0123456789abcdef\t7\tcitius-7-1-aaaaaa.pdf\tx\t41\n");  // no ordinal
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].ordinal, 1u);
  EXPECT_EQ(both[0].name, "Of\xC3\xAD" "cio");
  EXPECT_TRUE(both[1].reported);
}

// The documents still owed read back as written; anything else is passed over, the lines of
// the older form (which knew a document by its label alone) among them.
TEST(DocumentRecords, OwedLinesReadBackStrictly) {
  const OwedDocument owed{"44712391", "AbC%2b1", false, {"A\t1", "D 2"}, "Of\xC3\xAD" "cio", 2, 1700000000, 3,
                          1700000600, "ActoProcessual returned HTTP 503 (44 bytes)"};
  const OwedDocument every{"5", "W", true, {}, "", 0, 1, 1, 1, ""};
  const std::string line = format_owed_line(owed);
  const std::string older = "44712391\t41\t4f66\t0\t1\t0\n";
  const auto read = parse_owed_record(line + older + "1a\t41\t0\t\t\t\t0\t1\t1\t0\t\n" +
                                      format_owed_line(every) + line.substr(0, 10));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(format_owed_line(read[0]), line);
  EXPECT_EQ(read[0].place, owed.place);
  EXPECT_TRUE(read[1].every);
}

// What an earlier run of a case left: its documents stay where the web interface holds their
// movement and go where it does not; the record goes; the temporary files of an interrupted
// download go at once; a finished case leaves nothing.
TEST(DocumentRecords, AnEarlierRunsDocumentsAreSettledAgainstWhatIsHeld) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path();
  {
    auto earlier = DocumentRecords::open(folder);
    write_document(earlier, "case-1", "10", "citius-10-0-aaaaaa.pdf");
    write_document(earlier, "case-1", "20", "citius-20-0-bbbbbb.pdf");
    write_document(earlier, "case-2", "30", "citius-30-0-cccccc.pdf");
    write_document(earlier, "case-3", "40", "citius-40-0-dddddd.pdf");
    earlier.finished("case-3");
  }  // ended without finishing cases 1 and 2
  testsupport::write_text(folder / ".tmpAbC123", "%PDF-1.4 half");

  auto later = DocumentRecords::open(folder);
  EXPECT_FALSE(fs::exists(folder / ".tmpAbC123"));
  write_document(later, "case-1", "50", "citius-50-0-eeeeee.pdf");  // this run's own
  later.settle("case-1", {"10"});
  EXPECT_TRUE(fs::exists(folder / "citius-10-0-aaaaaa.pdf"));   // its movement is held
  EXPECT_FALSE(fs::exists(folder / "citius-20-0-bbbbbb.pdf"));  // nobody's
  EXPECT_TRUE(fs::exists(folder / "citius-30-0-cccccc.pdf"));   // another case, not settled yet
  EXPECT_TRUE(fs::exists(folder / "citius-50-0-eeeeee.pdf"));   // written by this run
  // Settled again (the same case listed twice in a run): this run's documents stay.
  later.settle("case-1", {});
  EXPECT_TRUE(fs::exists(folder / "citius-50-0-eeeeee.pdf"));
  later.finished("case-1");
  later.settle("case-2", {});
  EXPECT_FALSE(fs::exists(folder / "citius-30-0-cccccc.pdf"));
  EXPECT_EQ(names_in(folder), (std::set<std::string>{".lock", "citius-10-0-aaaaaa.pdf", "citius-40-0-dddddd.pdf",
                                                     "citius-50-0-eeeeee.pdf"}));
}

// While another process holds the folder, its files are its own: nothing is swept or settled.
TEST(DocumentRecords, AFolderHeldByAnotherProcessIsLeftAlone) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path();
  {
    auto earlier = DocumentRecords::open(folder);
    write_document(earlier, "case-1", "10", "citius-10-0-aaaaaa.pdf");
  }
  testsupport::write_text(folder / ".tmpAbC123", "%PDF-1.4 half");
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open((folder / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ::flock(fd, LOCK_EX);
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(testsupport::eventually([&] {
    const int fd = ::open((folder / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }));
  {
    auto later = DocumentRecords::open(folder);
    later.settle("case-1", {});
    EXPECT_TRUE(fs::exists(folder / ".tmpAbC123"));
    EXPECT_TRUE(fs::exists(folder / "citius-10-0-aaaaaa.pdf"));
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

}  // namespace document_records_test
