// A movement's documents as the portal of our own hands them out: which answers are saved as
// documents and which are left out with their cause, how a document reaches the disk, and
// what a popup that ignores its postbacks or a lost session does to the walk.
#include "citius/client.hpp"
#include "citius/credentials.hpp"
#include "citius/historico.hpp"
#include "citius/login.hpp"
#include "common/hex.hpp"
#include "support/eventually.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_portal_cases.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>

namespace {
using namespace app_lib::citius;
using testsupport::FakeAttachment;
using testsupport::FakeDocument;
using testsupport::FakePopup;
using testsupport::FakePortal;
using testsupport::FakePortalCases;
using testsupport::PortalModel;
namespace fs = std::filesystem;

struct Portal {
  FakePortalCases cases;
  std::unique_ptr<FakePortal> fake;
  explicit Portal(PortalModel model) {
    cases.set_model(std::move(model));
    fake = std::make_unique<FakePortal>(cases.options());
    fake->export_env();
  }
  CitiusClient signed_in() {
    auto c = new_citius_client();
    if (!c) throw std::runtime_error(c.error().message);
    const auto b = fake->behaviour();
    if (auto in = login(*c, CitiusCredentials{b.username, b.password}); !in) throw std::runtime_error(in.error().message);
    return std::move(*c);
  }
};

FakeDocument doc(std::string id, std::string body, std::string type = "application/pdf", int status = 200) {
  return FakeDocument{std::move(id), "", std::move(body), status, std::move(type)};
}

// A popup listing one attachment per document.
FakePopup one_per_attachment(const std::vector<FakeDocument>& docs) {
  FakePopup p;
  for (std::size_t i = 0; i < docs.size(); ++i)
    p.attachments.push_back(FakeAttachment{"A" + std::to_string(i), "Anexo " + std::to_string(i), {docs[i]}, 0});
  return p;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

std::string utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace

// A saved document is a PDF that ends where the format says; every other answer is left out,
// with its cause, and leaves no file behind.
TEST(DocumentDownloads, OnlyWholePdfsAreSaved) {
  const std::string whole = FakePortalCases::big_pdf(204816, 0, 204816);
  struct Case {
    FakeDocument document;
    std::string cause;  // empty: saved
  };
  const std::vector<Case> table{
      {doc("ok", whole), ""},
      {doc("cut", whole.substr(0, 102408)), "ActoProcessual returned a PDF document cut short (102408 bytes, no end marker)"},
      {doc("comment", "<!--" + std::string(2048, ' ') + "--><html><body>Sess\xC3\xA3o</body></html>", "text/html"),
       "ActoProcessual returned something other than a PDF document (text/html)"},
      {doc("preamble", "Aviso\n<html><body>x</body></html>", "application/pdf"),
       "ActoProcessual returned something other than a PDF document (application/pdf)"},
      {doc("utf16", utf16le("<html><body>x</body></html>"), "text/html; charset=utf-16"),
       "ActoProcessual returned something other than a PDF document (text/html; charset=utf-16)"},
      {doc("page", "<!DOCTYPE html><html><body>x</body></html>", "text/html"),
       "ActoProcessual returned a web page instead of a document"},
      {doc("empty", ""), "ActoProcessual returned HTTP 200 (0 bytes)"},
      {doc("missing", "", "text/html", 404), "ActoProcessual returned HTTP 404 (0 bytes)"},
  };
  std::vector<FakeDocument> docs;
  for (const auto& c : table) docs.push_back(c.document);
  PortalModel m;
  m.popups["W"] = one_per_attachment(docs);
  Portal portal(m);
  testsupport::TempDir dir;
  auto client = portal.signed_in();
  auto got = fetch_movement_documents(client, "W", "4401", dir.path());
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->saved.size(), 1u);
  EXPECT_EQ(got->saved[0].name, "Anexo 0");
  EXPECT_EQ(testsupport::read_text(got->saved[0].path), whole);
  std::vector<std::pair<std::string, std::string>> left, want;
  for (const auto& l : got->left_out) left.emplace_back(l.name, l.cause);
  for (std::size_t i = 1; i < table.size(); ++i) want.emplace_back("Anexo " + std::to_string(i), table[i].cause);
  EXPECT_EQ(left, want);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{got->saved[0].path.filename().string()});
}

// A popup that ignores its postbacks keeps showing the document it opened with: that one is
// saved under its own name, and the others are left out rather than saved as copies of it.
TEST(DocumentDownloads, APopupThatIgnoresItsPostbacksGivesNoCopies) {
  PortalModel m;
  FakePopup attachments = one_per_attachment({doc("D0", FakePortalCases::pdf("A0")), doc("D1", FakePortalCases::pdf("A1")),
                                              doc("D2", FakePortalCases::pdf("A2"))});
  attachments.postbacks_ignored = true;
  m.popups["WA"] = attachments;
  FakePopup documents;
  documents.attachments = {FakeAttachment{"A", "Anexo", {FakeDocument{"E0", "Primeiro", FakePortalCases::pdf("E0")},
                                                         FakeDocument{"E1", "Segundo", FakePortalCases::pdf("E1")},
                                                         FakeDocument{"E2", "Terceiro", FakePortalCases::pdf("E2")}},
                                          0}};
  documents.postbacks_ignored = true;
  m.popups["WD"] = documents;
  Portal portal(m);
  auto client = portal.signed_in();
  struct Case {
    std::string link, shown_label, shown_body;
    std::vector<std::string> left_out;
    std::string cause;
  };
  const Case cases[] = {
      {"WA", "Anexo 0", FakePortalCases::pdf("A0"), {"Anexo 1", "Anexo 2"},
       "the portal did not show this attachment when asked for it"},
      {"WD", "Primeiro", FakePortalCases::pdf("E0"), {"Segundo", "Terceiro"},
       "the portal did not show this document when asked for it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    testsupport::TempDir dir;
    auto got = fetch_movement_documents(client, c.link, "77", dir.path());
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->saved.size(), 1u);
    EXPECT_EQ(got->saved[0].name, c.shown_label);
    EXPECT_EQ(testsupport::read_text(got->saved[0].path), c.shown_body);
    std::vector<std::string> left;
    for (const auto& l : got->left_out) {
      left.push_back(l.name);
      EXPECT_EQ(l.cause, c.cause);
    }
    EXPECT_EQ(left, c.left_out);
    EXPECT_EQ(names_in(dir.path()).size(), 1u);
  }
}

// A document goes to the disk as it arrives (into a temporary file of the folder, which
// holds the first half while the second is still to come), and an answer that is no PDF is
// judged by its start: the rest of it is not read.
TEST(DocumentDownloads, BodiesAreStreamedAndJudgedByTheirStart) {
  constexpr std::uint64_t kPdf = 8u << 20;
  constexpr std::uint64_t kPage = 64u << 20;
  PortalModel m;
  FakeDocument big{"BIG", "", "", 200, "application/pdf", kPdf};
  FakeDocument page{"PAGE", "", "", 200, "text/html", kPage, true};
  m.popups["W"] = one_per_attachment({big, page});
  Portal portal(m);
  testsupport::TempDir dir;
  auto on_disk_mid_body = std::make_shared<std::atomic<bool>>(false);
  const fs::path folder = dir.path();
  portal.cases.on_event([&, on_disk_mid_body](const std::string& event) {
    if (event != "document half sent: BIG") return;
    // The portal holds the second half back until the first is on disk.
    *on_disk_mid_body = testsupport::eventually([&] {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(".tmp") && fs::file_size(it->path(), ec) >= kPdf / 2) return true;
      }
      return false;
    });
  });
  auto client = portal.signed_in();
  auto got = fetch_movement_documents(client, "W", "5", folder);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(on_disk_mid_body->load()) << "the first half was not on disk before the second was sent";
  ASSERT_EQ(got->saved.size(), 1u);
  const std::string saved = testsupport::read_text(got->saved[0].path);
  EXPECT_EQ(saved.size(), kPdf);
  EXPECT_EQ(common::sha256_hex(saved), common::sha256_hex(FakePortalCases::big_pdf(kPdf, 0, kPdf)));
  ASSERT_EQ(got->left_out.size(), 1u);
  EXPECT_EQ(got->left_out[0].cause, "ActoProcessual returned a web page instead of a document");
  // What the portal handed out beyond the PDF: the page's start and what the connection's
  // buffers took before the client stopped reading, far from all of it.
  EXPECT_LT(portal.cases.document_bytes_sent() - kPdf, kPage / 4);
}

// A movement reference of 300 digits still gives a file name the file system takes; the
// name carries the reference's first digits.
TEST(DocumentDownloads, LongReferencesGiveNamesWithinTheLimit) {
  PortalModel m;
  m.popups["W"] = one_per_attachment({doc("D", FakePortalCases::pdf("long"))});
  Portal portal(m);
  testsupport::TempDir dir;
  auto client = portal.signed_in();
  std::string reference;
  for (int i = 0; i < 300; ++i) reference += static_cast<char>('0' + i % 10);
  auto got = fetch_movement_documents(client, "W", reference, dir.path());
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->saved.size(), 1u) << (got->left_out.empty() ? "" : got->left_out[0].cause);
  const std::string name = got->saved[0].path.filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.starts_with("citius-" + reference.substr(0, kMaxNameReference) + "-0-")) << name;
  EXPECT_EQ(testsupport::read_text(got->saved[0].path), FakePortalCases::pdf("long"));
}

// A session lost in the middle of a movement's documents, with nobody to sign in again, fails
// the walk with the session's error; the log-in page is never a document, and the document
// saved before it does not stay behind.
TEST(DocumentDownloads, ALostSessionFailsTheWalk) {
  PortalModel m;
  m.popups["W"] = one_per_attachment({doc("D0", FakePortalCases::pdf("first")), doc("D1", FakePortalCases::pdf("second"))});
  m.expire_sessions_at = {"GET /habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=D1"};
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "log-in form in place" : "redirect to the log-in page");
    PortalModel model = m;
    model.login_form_in_place = in_place;
    Portal portal(model);
    testsupport::TempDir dir;
    auto client = portal.signed_in();
    auto got = fetch_movement_documents(client, "W", "9", dir.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, CitiusErrorCode::InvalidCredentials);
    EXPECT_EQ(got.error().message, "session expired while reading ActoProcessual.aspx");
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
}
