// The real LibreOffice (headless, through UNO) on the real mount of the real program: a
// document of a case folder opened from the mount, kept open and saved again and again,
// and the program or LibreOffice ended during or right after a save. LibreOffice saves
// into a temporary file of its own ("lu….tmp") beside the document, flushes it and renames
// it over the document, keeps the document open read-write between saves and keeps a lock
// file (".~lock.<name>#") beside it while it is open.
#include "desktop_sync/program_harness.hpp"
#include "support/libreoffice.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace libreoffice_test {

using namespace quorvane;
using namespace quorvane::programtest;
using testsupport::LibreOffice;

namespace {

std::string skip_reason() {
  if (!fuse_here()) return "no FUSE mount or no python3 here";
  if (!LibreOffice::installed()) return "LibreOffice (libreoffice-writer-nogui, python3-uno) is not installed";
  return {};
}

// The uploads the service received, a repeated one (a request asked again) once.
std::vector<std::string> uploaded(Attempt& r) {
  std::vector<std::string> out;
  for (const auto& u : r.fake.uploads())
    if (out.empty() || out.back() != u.body) out.push_back(u.body);
  return out;
}

// The names the service holds in the case folder.
std::set<std::string> case_names(Attempt& r) {
  std::set<std::string> out;
  for (const auto& n : r.fake.children("case:" + kCase)) out.insert(n.name);
  return out;
}

// A document kept open and saved three times: each save reaches the service while the
// document stays open, whole and in order, and nothing else LibreOffice writes beside it
// (its lock file, its temporary file) is sent, nor anything at its close.
TEST(LibreOfficeSaves, ADocumentKeptOpenIsSentWholeAtEachSave) {
  if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
  Attempt r;
  LibreOffice office(r.tmp.path() / "office");
  put_office_document(r, office, 0);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  r.start_armed(0);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  look_into_case(r);
  const fs::path doc = r.case_folder() / "peticao.odt";
  ASSERT_EQ(office.open(doc), "");
  std::vector<std::string> saves;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("save " + std::to_string(n));
    ASSERT_EQ(office.save("versão " + std::to_string(n)), "");
    saves.push_back(read_text(doc));
    EXPECT_TRUE(eventually([&] { return r.fake.node(kOfficeDoc)->content == saves.back(); }))
        << r.program->stderr_text();
    EXPECT_TRUE(fs::exists(r.case_folder() / ".~lock.peticao.odt#")) << "the document is still open";
  }
  EXPECT_EQ(uploaded(r), saves) << "each save once, whole, in order";
  EXPECT_EQ(r.fake.revision_count(kOfficeDoc), 4u);
  ASSERT_EQ(office.close(), "");
  EXPECT_TRUE(eventually([&] { return !fs::exists(r.case_folder() / ".~lock.peticao.odt#"); }));
  after_two_later_files(r);
  EXPECT_EQ(r.fake.revision_count(kOfficeDoc), 4u) << "nothing sent at the close";
  EXPECT_EQ(r.fake.node(kOfficeDoc)->content, saves.back());
  std::set<std::string> expected = {"Sub", "a.pdf", "peticao.odt"};
  for (const auto& name : case_names(r))
    if (name.starts_with("later ")) expected.insert(name);
  EXPECT_EQ(case_names(r), expected) << "no lock file, temporary file or backup sent";
  EXPECT_EQ(listed_recoveries(r), std::vector<std::string>{}) << "no save of the open document is kept back\n"
                                                              << r.program->stderr_text();
  EXPECT_TRUE(eventually([&] { return journal_problems(r.journal()).empty(); })) << journal_problems(r.journal());
  r.stop();
}

// How a save of LibreOffice's meets an end.
enum class Ending { ProgramQuitRightAfterASave, ProgramKilledMidSave, ProgramQuitMidSave, LibreOfficeKilledMidSave };

struct EndingCase {
  Ending ending;
  const char* name;
};
const EndingCase kEndings[] = {
    {Ending::ProgramQuitRightAfterASave, "ProgramQuitRightAfterASave"},
    {Ending::ProgramKilledMidSave, "ProgramKilledMidSave"},
    {Ending::ProgramQuitMidSave, "ProgramQuitMidSave"},
    {Ending::LibreOfficeKilledMidSave, "LibreOfficeKilledMidSave"},
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class LibreOfficeEnded : public ::testing::TestWithParam<EndingCase> {};

// A document kept open in LibreOffice, saved once; then the second save meets an end: the
// program told to quit right after it, the program killed or told to quit while
// LibreOffice is stopped in the middle of it, or LibreOffice killed in the middle of it
// (and the program then told to quit). The program is started again and LibreOffice
// (started again where it was killed) saves once more. After the start the mount is up
// and the service holds the last whole save, never a copy cut off; after the last save it
// holds that one, and no recovery is left, nor any lock file or temporary file of
// LibreOffice's sent. No quit waits for a document only held open, or for a dead writer.
TEST_P(LibreOfficeEnded, TheServiceHoldsTheLastWholeSave) {
  if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
  const Ending ending = GetParam().ending;
  Attempt r;
  auto office = std::make_unique<LibreOffice>(r.tmp.path() / "office");
  put_office_document(r, *office);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  r.start_armed(0);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  look_into_case(r);
  const fs::path doc = r.case_folder() / "peticao.odt";
  ASSERT_EQ(office->open(doc), "");
  ASSERT_EQ(office->save("versão 1"), "");
  std::string whole = read_text(doc);
  ASSERT_TRUE(eventually([&] { return r.fake.node(kOfficeDoc)->content == whole; })) << r.program->stderr_text();
  // Every whole save, each a revision of its own; the made document was the first.
  std::set<std::string> wholes = {read_text(r.tmp.path() / "made.odt"), whole};

  const std::string text = "versão 2";
  std::string answer;  // LibreOffice's, to that save
  if (ending == Ending::ProgramQuitRightAfterASave) {
    answer = office->save(text);
    ASSERT_EQ(answer, "");
    whole = read_text(doc);
    wholes.insert(whole);
    end_program(r, false);
  } else {
    ASSERT_TRUE(stop_office_mid_save(*office, doc, text, whole, &wholes));
    if (ending == Ending::LibreOfficeKilledMidSave) {
      office->kill();
      end_program(r, false);
    } else {
      // Told to quit, the program waits for LibreOffice's temporary file until it is
      // flushed.
      end_program(r, ending == Ending::ProgramKilledMidSave, [&] { office->resume(); });
    }
    answer = office->finish_save();
  }
  if (ending == Ending::ProgramQuitRightAfterASave || ending == Ending::LibreOfficeKilledMidSave) {
    EXPECT_EQ(r.program->stderr_text().find(kQuitWaited), std::string::npos)
        << "nothing was writing: " << r.program->stderr_text();
  }

  r.restart();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  expect_last_whole_office_save(doc, text, answer, ending == Ending::ProgramQuitMidSave, whole);
  EXPECT_TRUE(eventually([&] { return r.fake.node(kOfficeDoc)->content == whole; })) << r.program->stderr_text();
  after_two_later_files(r);
  EXPECT_EQ(r.fake.node(kOfficeDoc)->content, whole) << "no copy cut off is current";
  wholes.insert(whole);
  EXPECT_EQ(r.fake.revision_count(kOfficeDoc), wholes.size()) << "each whole save once, nothing sent twice";

  if (ending == Ending::LibreOfficeKilledMidSave) {
    office.reset();
    office = std::make_unique<LibreOffice>(r.tmp.path() / "office");
    ASSERT_TRUE(office->ready()) << office->stderr_text();
    ASSERT_EQ(office->open(doc), "");
  }
  ASSERT_EQ(office->save("versão final"), "") << office->stderr_text();
  const std::string last = read_text(doc);
  EXPECT_TRUE(eventually([&] { return r.fake.node(kOfficeDoc)->content == last; })) << r.program->stderr_text();
  EXPECT_TRUE(eventually([&] { return listed_recoveries(r).empty(); })) << "no recovery a later save superseded";
  for (const auto& name : case_names(r)) {
    EXPECT_FALSE(name.starts_with(".~lock.") || name.ends_with(".tmp")) << name << " was sent";
  }
  // A save's record ends once LibreOffice lets the document go: a file is made in sync only
  // while no other program has it open.
  ASSERT_EQ(office->close(), "");
  EXPECT_TRUE(eventually([&] { return journal_problems(r.journal()).empty(); })) << journal_problems(r.journal());
  r.stop();
}

INSTANTIATE_TEST_SUITE_P(Endings, LibreOfficeEnded, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace libreoffice_test
