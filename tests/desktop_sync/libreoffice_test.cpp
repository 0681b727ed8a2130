// The real LibreOffice (headless, through UNO) on the real mount of the real program: a
// document of a case folder opened from the mount, kept open and saved again and again,
// and the program or LibreOffice ended during or right after a save. LibreOffice saves
// into a temporary file of its own ("lu….tmp") beside the document, flushes it and renames
// it over the document, keeps the document open read-write between saves and keeps a lock
// file (".~lock.<name>#") beside it while it is open.
#include "desktop_sync/program_harness.hpp"
#include "support/libreoffice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvane;
using namespace quorvane::programtest;
using testsupport::LibreOffice;

namespace {

const std::string kPeticao = "document:88888888-8888-4888-8888-888888888888";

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

// The document, as LibreOffice made it, on the service; the program started and the case
// folder looked into.
void start_with_document(Attempt& r, LibreOffice& office) {
  ASSERT_TRUE(office.ready()) << office.stderr_text();
  const fs::path made = r.tmp.path() / "made.odt";
  ASSERT_EQ(office.make(made, "versão 0"), "");
  r.fake.put_node({.id = kPeticao, .parent = "case:" + kCase, .name = "peticao.odt", .revision = kRev,
                   .content = read_text(made), .case_id = kCase});
  r.start_armed(0);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  look_into_case(r);
}

// A document kept open and saved three times: each save reaches the service while the
// document stays open, whole and in order, and nothing else LibreOffice writes beside it
// (its lock file, its temporary file) is sent, nor anything at its close.
TEST(LibreOfficeSaves, ADocumentKeptOpenIsSentWholeAtEachSave) {
  if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
  Attempt r;
  LibreOffice office(r.tmp.path() / "office");
  start_with_document(r, office);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const fs::path doc = r.case_folder() / "peticao.odt";
  ASSERT_EQ(office.open(doc), "");
  std::vector<std::string> saves;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("save " + std::to_string(n));
    ASSERT_EQ(office.save("versão " + std::to_string(n)), "");
    saves.push_back(read_text(doc));
    EXPECT_TRUE(eventually([&] { return r.fake.node(kPeticao)->content == saves.back(); }))
        << r.program->stderr_text();
    EXPECT_TRUE(fs::exists(r.case_folder() / ".~lock.peticao.odt#")) << "the document is still open";
  }
  EXPECT_EQ(uploaded(r), saves) << "each save once, whole, in order";
  EXPECT_EQ(r.fake.revision_count(kPeticao), 4u);
  ASSERT_EQ(office.close(), "");
  EXPECT_TRUE(eventually([&] { return !fs::exists(r.case_folder() / ".~lock.peticao.odt#"); }));
  after_two_later_files(r);
  EXPECT_EQ(r.fake.revision_count(kPeticao), 4u) << "nothing sent at the close";
  EXPECT_EQ(r.fake.node(kPeticao)->content, saves.back());
  std::set<std::string> expected = {"Sub", "a.pdf", "peticao.odt"};
  for (const auto& name : case_names(r))
    if (name.starts_with("later ")) expected.insert(name);
  EXPECT_EQ(case_names(r), expected) << "no lock file, temporary file or backup sent";
  EXPECT_TRUE(listed_recoveries(r).empty());
  r.stop();
}

}  // namespace
