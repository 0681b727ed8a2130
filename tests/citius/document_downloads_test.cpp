// A movement's documents as the portal of our own hands them out: which answers are saved as
// documents and which are left out with their cause, how a document reaches the disk, and
// what a popup that ignores its postbacks or a lost session does to the walk.
#include "citius/client.hpp"
#include "citius/credentials.hpp"
#include "citius/pages/historico.hpp"
#include "citius/login.hpp"
#include "common/text/hex.hpp"
#include "support/eventually.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_portal_cases.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace document_downloads_test {

using namespace quorvane;

namespace {
using namespace quorvane::citius;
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
  explicit Portal(PortalModel model, bool closing = false) {
    if (closing) cases.close_every_connection();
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

// The bodies as one popup's documents (ids `prefix` and their place, one attachment each),
// every answer framed alike, fetched for the movement `reference` into `folder` by a
// signed-in client; a portal that frames by closing closes every connection.
CitiusResult<MovementDocuments> fetch_framed(const std::vector<std::string>& bodies, const std::string& prefix,
                                             FakeDocument::Framing framing, std::string_view reference,
                                             const fs::path& folder) {
  std::vector<FakeDocument> docs;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    docs.push_back(doc(prefix + std::to_string(i), bodies[i]));
    docs.back().framing = framing;
  }
  PortalModel m;
  m.popups["W"] = one_per_attachment(docs);
  Portal portal(m, framing == FakeDocument::Framing::close);
  auto client = portal.signed_in();
  return fetch_movement_documents(client, "W", reference, folder);
}

// A document whose answer promises `whole` and closes its connection after `at` bytes.
FakeDocument cut_document(std::string id, std::string whole, std::size_t at) {
  FakeDocument d = doc(std::move(id), std::move(whole));
  d.cut_at = at;
  return d;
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
      {cut_document("cut", whole, 102408), "network error: Transferred a partial file"},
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
  ASSERT_EQ(got->left_out.size(), table.size() - 1);
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_EQ(got->left_out[i - 1].name, "Anexo " + std::to_string(i));
    // A cut transfer's cause goes on with libcurl's own words (the bytes it still expected).
    EXPECT_TRUE(got->left_out[i - 1].cause.starts_with(table[i].cause)) << got->left_out[i - 1].cause;
  }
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

namespace {

// What a PDF reader makes of the bytes: qpdf's check passes (with or without warnings).
// Absent when qpdf is not installed.
std::optional<bool> reader_opens(const std::string& bytes) {
  if (::system("command -v qpdf >/dev/null 2>&1") != 0) return std::nullopt;
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "shape.pdf";
  testsupport::write_text(file, bytes);
  const int rc = ::system(("qpdf --check '" + file.string() + "' >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) && (WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3);
}

const char* framing_name(FakeDocument::Framing f) {
  switch (f) {
    case FakeDocument::Framing::length: return "Content-Length";
    case FakeDocument::Framing::chunked: return "chunked";
    case FakeDocument::Framing::close: return "closed connection";
  }
  return "";
}

}  // namespace

// Bytes before the header (within its first KiB) and anything after the last end marker
// are what readers take: each such document is saved as it came, however its answer is
// framed; a header past the first KiB is no PDF.
TEST(DocumentDownloads, ShapesReadersOpenAreSaved) {
  const std::string pdf = FakePortalCases::pdf_file();
  struct Shape {
    std::string name, bytes;
    bool saved;
    bool reader = true;  // what a reader (qpdf) makes of it
  };
  const std::vector<Shape> shapes{
      {"plain", pdf, true},
      {"BOM", "\xEF\xBB\xBF" + pdf, true},
      {"CRLF", "\r\n" + pdf, true},
      {"blank line", "\n\n" + pdf, true},
      {"300 bytes", std::string(300, 'z') + pdf, true},
      {"Ctrl-Z", pdf + "\x1A", true},
      {"comment", pdf + "% generated by the portal\n", true},
      {"page's HTML", pdf + "\r\n<!DOCTYPE html><html><body><form action=\"ActoProcessual.aspx\"></form></body></html>",
       true},
      {"2 KiB NUL", pdf + std::string(2048, '\0'), true},
      {"2 KiB LF", pdf + std::string(2048, '\n'), true},
      {"2 KiB other", pdf + std::string(2048, '\xA5'), true},
      // qpdf finds it anyway, by recovery; readers that look only where the format says do not.
      {"header past 1 KiB", std::string(1100, 'z') + pdf, false, true},
  };
  for (const auto& shape : shapes) {
    if (const auto verdict = reader_opens(shape.bytes)) {
      EXPECT_EQ(*verdict, shape.reader) << "qpdf on " << shape.name;
    }
  }
  std::vector<std::string> bodies;
  for (const auto& shape : shapes) bodies.push_back(shape.bytes);
  using Framing = FakeDocument::Framing;
  for (Framing framing : {Framing::length, Framing::chunked, Framing::close}) {
    SCOPED_TRACE(framing_name(framing));
    testsupport::TempDir dir;
    auto got = fetch_framed(bodies, "S", framing, "46", dir.path());
    ASSERT_TRUE(got) << got.error().message;
    std::map<std::string, std::string> saved;
    for (const auto& d : got->saved) saved[d.name] = testsupport::read_text(d.path);
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      const std::string name = "Anexo " + std::to_string(i);
      EXPECT_EQ(saved.contains(name), shapes[i].saved) << shapes[i].name;
      if (saved.contains(name)) {
        EXPECT_EQ(saved[name], shapes[i].bytes) << shapes[i].name;
      }
    }
  }
}

// An answer ended by its connection's close is whole only when the PDF's last
// cross-reference says so: cut after an early end marker, it is left out; framed answers cut
// short fail as transfers. Whole ones are saved in every framing.
TEST(DocumentDownloads, AClosedConnectionIsJudgedByTheCrossReference) {
  const std::string three = FakePortalCases::pdf_file(3);
  const std::string linearized = FakePortalCases::pdf_file(1, true);
  const auto first_eof = [](const std::string& pdf) { return pdf.find("%%EOF") + 6; };
  using Framing = FakeDocument::Framing;
  struct Case {
    std::string name, body;
    Framing framing;
    std::optional<std::size_t> cut;
    std::string cause;  // empty: saved
  };
  const std::string cut_short = "ActoProcessual returned a PDF document cut short (";
  const std::vector<Case> table{
      {"three revisions", three, Framing::close, {}, ""},
      {"linearized", linearized, Framing::close, {}, ""},
      {"three revisions, cut inside the second", three, Framing::close, first_eof(three) + 30, cut_short},
      {"linearized, cut after its first section", linearized, Framing::close, first_eof(linearized), cut_short},
      {"cut before any end marker", three, Framing::close, 200, cut_short},
      {"chunked, cut", three, Framing::chunked, first_eof(three), "network error: "},
      {"Content-Length, cut", three, Framing::length, first_eof(three), "network error: "},
  };
  std::vector<FakeDocument> docs;
  for (std::size_t i = 0; i < table.size(); ++i) {
    docs.push_back(doc("X" + std::to_string(i), table[i].body));
    docs.back().framing = table[i].framing;
    docs.back().cut_at = table[i].cut;
  }
  PortalModel m;
  m.popups["W"] = one_per_attachment(docs);
  Portal portal(m, true);
  testsupport::TempDir dir;
  auto client = portal.signed_in();
  auto got = fetch_movement_documents(client, "W", "47", dir.path());
  ASSERT_TRUE(got) << got.error().message;
  std::map<std::string, std::string> causes;
  for (const auto& l : got->left_out) causes[l.name] = l.cause;
  std::set<std::string> saved;
  for (const auto& d : got->saved) {
    saved.insert(d.name);
    EXPECT_EQ(testsupport::read_text(d.path), table[std::stoul(d.name.substr(6))].body);
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    const std::string name = "Anexo " + std::to_string(i);
    if (table[i].cause.empty()) {
      EXPECT_TRUE(saved.contains(name)) << causes[name];
    } else {
      EXPECT_TRUE(causes[name].starts_with(table[i].cause)) << causes[name];
    }
  }
  EXPECT_EQ(names_in(dir.path()).size(), saved.size());
}

// The files real producers write (a plain table, qpdf's linearized rewrite whose last
// "startxref" names the first page's table, the same with object streams, object streams
// alone, incremental updates) are saved whole in every framing: an answer that its
// connection's close ended is confirmed by the portal's second answer.
TEST(DocumentDownloads, ProducersFilesAreSavedWholeInEveryFraming) {
  const std::vector<std::pair<std::string, std::string>> shapes{
      {"two pages", testsupport::fixture("citius/pdf/two_pages.pdf")},
      {"linearized", testsupport::fixture("citius/pdf/linearized.pdf")},
      {"linearized, object streams", testsupport::fixture("citius/pdf/linearized_object_streams.pdf")},
      {"object streams", testsupport::fixture("citius/pdf/object_streams.pdf")},
      {"three revisions", FakePortalCases::pdf_file(3)},
  };
  for (const auto& [name, bytes] : shapes) {
    if (const auto verdict = reader_opens(bytes)) {
      EXPECT_TRUE(*verdict) << "qpdf on " << name;
    }
  }
  std::vector<std::string> bodies;
  for (const auto& shape : shapes) bodies.push_back(shape.second);
  using Framing = FakeDocument::Framing;
  for (Framing framing : {Framing::length, Framing::chunked, Framing::close}) {
    SCOPED_TRACE(framing_name(framing));
    testsupport::TempDir dir;
    auto got = fetch_framed(bodies, "P", framing, "48", dir.path());
    ASSERT_TRUE(got) << got.error().message;
    for (const auto& l : got->left_out) ADD_FAILURE() << l.name << ": " << l.cause;
    ASSERT_EQ(got->saved.size(), shapes.size());
    for (const auto& d : got->saved) EXPECT_EQ(testsupport::read_text(d.path), shapes[std::stoul(d.name.substr(6))].second) << d.name;
  }
}

// A PDF with incremental updates reads as a whole file at each of its "%%EOF"s, so bytes
// cannot prove an answer whole that its connection's close ended: the portal is asked for
// what lies past that end. A 416 that names the same length confirms it; a 206 shows the
// cut; a portal that ignores the range sends the document again, which confirms it only with
// the same bytes. A connection that drops without TLS's close_notify is a cut wherever it
// falls. Nothing unconfirmed is saved.
TEST(DocumentDownloads, AnAnswerEndedByItsCloseIsSavedOnlyWhenConfirmed) {
  const std::string three = FakePortalCases::pdf_file(3);
  const std::size_t first_eof = three.find("%%EOF") + 6;
  struct Case {
    std::string name;
    std::vector<std::size_t> cuts;  // of the download and of the confirmation, in turn
    bool ranges, close_notify;
    std::string cause;  // empty: saved
  };
  const std::string unconfirmed = "ActoProcessual returned a PDF document that its connection's close ended and the "
                                  "portal did not confirm whole (";
  const std::string holds_more = "ActoProcessual returned a PDF document cut short (" + std::to_string(first_eof) +
                                 " bytes; the portal holds more)";
  const std::vector<Case> table{
      {"whole, the range refused with its length", {}, true, true, ""},
      {"whole, the document sent again", {}, false, true, ""},
      {"cut at its first %%EOF, the range answered with the rest", {first_eof}, true, true, holds_more},
      {"cut at its first %%EOF, the whole document sent again", {first_eof}, false, true, unconfirmed},
      {"whole, the document sent again cut at its first %%EOF", {three.size(), first_eof}, false, true, unconfirmed},
      {"cut at its first %%EOF without close_notify", {first_eof}, false, false, "network error: "},
  };
  std::vector<FakeDocument> docs;
  for (std::size_t i = 0; i < table.size(); ++i) {
    docs.push_back(doc("C" + std::to_string(i), three));
    docs.back().framing = FakeDocument::Framing::close;
    docs.back().cuts_ahead = table[i].cuts;
    docs.back().honours_ranges = table[i].ranges;
    docs.back().close_notify = table[i].close_notify;
  }
  PortalModel m;
  m.popups["W"] = one_per_attachment(docs);
  Portal portal(m, true);
  testsupport::TempDir dir;
  auto client = portal.signed_in();
  auto got = fetch_movement_documents(client, "W", "49", dir.path());
  ASSERT_TRUE(got) << got.error().message;
  std::map<std::string, std::string> causes;
  for (const auto& l : got->left_out) causes[l.name] = l.cause;
  std::map<std::string, std::string> saved;
  for (const auto& d : got->saved) saved[d.name] = testsupport::read_text(d.path);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    const std::string name = "Anexo " + std::to_string(i);
    if (table[i].cause.empty()) {
      EXPECT_EQ(saved[name], three) << causes[name];
    } else {
      EXPECT_FALSE(saved.contains(name));
      EXPECT_TRUE(causes[name].starts_with(table[i].cause)) << causes[name];
    }
  }
  EXPECT_EQ(names_in(dir.path()).size(), saved.size());
}

}  // namespace document_downloads_test
