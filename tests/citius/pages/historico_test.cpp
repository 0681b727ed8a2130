/*
 * Feeds saved portal pages and small hand-written strings to the readers of the history list, the
 * movement popup and the act documents, and compares what comes back. Most tests call pure
 * functions on text; the saving tests use a temporary folder, and one test forks to measure
 * memory. Control follows a download: read a history page, build the postback for the next one and
 * check its answer, then open a movement's popup, choose an option, check the document and save
 * it. The later history tests hold the reader that works in pieces to the result of the reader
 * that takes the page whole, using generated pages and text dumps of both answers.
 */
#include "citius/pages/historico.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/fake_portal_cases.hpp"
#include "support/fixtures.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"

namespace historico_test {

using namespace quorvane;

using namespace quorvane::citius;
using testsupport::fixture;

TEST(History, RowsOfTheFirstPage) {
  const auto page = parse_history_page(fixture("citius/history_page1.html"));
  EXPECT_TRUE(page.has_next);
  // A wrong count has to stop the test here, since the entries are indexed below.
  ASSERT_EQ(page.entries.size(), 3u);

  const auto& a = page.entries[0];
  EXPECT_EQ(a.reference, "44712391");
  EXPECT_EQ(a.occurred_at, "2024-03-05T00:00:00.000Z");
  EXPECT_EQ(a.name, "Notificação por via electrónica");
  EXPECT_EQ(a.destination, "Mandatário");
  EXPECT_EQ(a.party_name, std::nullopt);  // a no-break space alone
  EXPECT_EQ(a.quality, "Autor");
  EXPECT_EQ(a.document_link, "AbC%2b1");  // cut at the ampersand's character reference

  // A row with blank cells is still an entry: its missing date, link and destination become
  // nullopt, not empty strings, and the reference is kept.
  const auto& b = page.entries[1];
  EXPECT_EQ(b.reference, "44712000");
  EXPECT_EQ(b.occurred_at, std::nullopt);
  EXPECT_EQ(b.document_link, std::nullopt);
  EXPECT_EQ(b.destination, std::nullopt);

  // Cells of a table nested in a cell count as the row's cells.
  EXPECT_EQ(page.entries[2].name, "nested");
  EXPECT_EQ(page.entries[2].destination, "Conclusão");
}

// A pager text "Página n / m" gives a further page when n is below m, but only if btnPSeguinte is
// named somewhere, even in a script. Without a readable pager, a script that names the button is
// not enough, while a real input of that name is. In the overflow case m becomes 0, so 1 < 0 is
// false.
TEST(History, PagerDecidesWhetherAnotherPageFollows) {
  EXPECT_FALSE(parse_history_page(fixture("citius/history_page2.html")).has_next);
  struct Case {
    const char* html;
    bool has_next;
  } cases[] = {
      {"<table id=dgHist></table>", false},
      {"<script>btnPSeguinte</script><p>Página 2 / 2</p>", false},
      {"<script>btnPSeguinte</script><p>Página 1 / 3</p>", true},
      {"<script>btnPSeguinte</script><p>Página  1/3</p>", true},
      {"<script>btnPSeguinte; var t='Página 1 / 3';</script>", true},
      {"<script>btnPSeguinte</script><p>Página 1 / 99999999999</p>", false},  // too large: 0
      {"<script>btnPSeguinte</script><p>Pagina 1 / 3</p>", false},
      {"<input name='btnPSeguinte' type=image>", true},
      {"<p>Página 1 / 3</p>", false},  // no button named anywhere
  };
  for (const auto& c : cases) EXPECT_EQ(parse_history_page(c.html).has_next, c.has_next) << c.html;
}

TEST(History, NextPagePostbackPairs) {
  // The comparison covers order as well as content, and the indexes used on the bare page below
  // rely on this order. The two btnPSeguinte pairs are the click coordinates a browser sends for
  // an image button, which is how the server learns which button was pressed.
  EXPECT_EQ(next_history_page_pairs(fixture("citius/history_page1.html")),
            (FormPairs{{"__EVENTTARGET", ""},
                       {"__EVENTARGUMENT", ""},
                       {"__VIEWSTATE", "VS-page-1"},
                       {"__VIEWSTATEGENERATOR", "GEN1"},
                       {"__EVENTVALIDATION", "EV1"},
                       {"DrpPager", "50"},
                       {"txtLID", ""},
                       {"txtFID", ""},
                       {"pindex", "1"},
                       {"pcount", "50"},
                       {"btnPSeguinte.x", "5"},
                       {"btnPSeguinte.y", "6"}}));
  // A page without a form still gives the full list, filled with defaults: by the order above,
  // index 5 is DrpPager, 8 is pindex and 9 is pcount.
  const auto bare = next_history_page_pairs("<p>no form</p>");
  EXPECT_EQ(bare[5].second, "20");
  EXPECT_EQ(bare[8].second, "0");
  EXPECT_EQ(bare[9].second, "20");
  // The identifier is encoded as a query value, so the slash in P/1 becomes %2F.
  EXPECT_EQ(history_path("P/1", "S1"), "/habilus/myhabilus/h.aspx?ID=P%2F1&UNO=S1");
  EXPECT_EQ(check_history_answer("https://h/h.aspx", 500)->message, "h.aspx returned HTTP 500 at https://h/h.aspx");
  EXPECT_FALSE(check_history_answer("https://h/h.aspx", 200));
  // A no-break space counts as white space, so a cell holding nothing else has no text; other
  // cells are trimmed at the ends and keep their inner blanks.
  EXPECT_EQ(cell_text(std::string(" \xC2\xA0")), std::nullopt);
  EXPECT_EQ(cell_text(std::nullopt), std::nullopt);
  EXPECT_EQ(cell_text(std::string(" a b ")), "a b");
}

TEST(ActDocuments, OptionsSelectionLinksAndLabels) {
  const std::string popup = fixture("citius/act_popup.html");
  const auto attachments = document_options(popup, act_list_options(ActList::attachments));
  ASSERT_EQ(attachments.size(), 2u);  // options without a value are not listed
  EXPECT_EQ(attachments[0].value, "A1");
  EXPECT_FALSE(attachments[0].selected);
  EXPECT_EQ(attachments[1].text, "Anexo 1");
  EXPECT_TRUE(attachments[1].selected);
  EXPECT_EQ(document_options(popup, act_list_options(ActList::documents)).size(), 2u);
  // A selector that does not parse gives an empty list, not an exception.
  EXPECT_TRUE(document_options(popup, "select[").empty());

  // The option marked as selected wins, provided it has a value. In the third case the marked
  // option has an empty value, so the reader passes over it and takes B.
  EXPECT_EQ(shown_option_value(popup, ActList::attachments), "A2");
  EXPECT_EQ(shown_option_value(popup, ActList::documents), "D1");  // none marked: the first with a value
  EXPECT_EQ(shown_option_value("<select id=lstAnexos><option value='' selected>x</option><option value=B>b</option></select>",
                               ActList::attachments),
            "B");
  EXPECT_EQ(shown_option_value("<p/>", ActList::documents), std::nullopt);

  // The token comes back as written in the page, still percent-encoded, because act_document_path
  // puts it into the address without encoding it again.
  EXPECT_EQ(first_acto_link(popup), "XyZ%3d9");
  EXPECT_EQ(first_acto_link("<a href=ActoProcessual.aspx?w=abc>x</a>"), "abc");
  // The literal is split before b because a hex escape takes in every hex digit that follows, and
  // b is one.
  EXPECT_EQ(first_acto_link("ActoProcessual.aspx?w=a\xE3\x80\x80" "b"), "a");  // any Unicode white space ends it
  EXPECT_EQ(first_acto_link("<p>none</p>"), std::nullopt);

  // In these cases a label is kept when its number is above one: 5 and 1 give A, 1 and 2 give D, 2
  // and 2 give both with a dash between. When neither qualifies, the first label is used.
  EXPECT_EQ(join_labels("A", "D", 5, 1), "A");
  EXPECT_EQ(join_labels("A", "D", 1, 2), "D");
  EXPECT_EQ(join_labels("A", "D", 2, 2), "A \xE2\x80\x94 D");
  EXPECT_EQ(join_labels("A", "D", 0, 0), "A");

  // A change of one list posts both. The event target names the list that changed, D2 goes under
  // that list's name, and the attachments list repeats the option the popup shows, A2.
  EXPECT_EQ(select_act_document_pairs(popup, "D2", ActList::documents),
            (FormPairs{{"__EVENTTARGET", "ucActoView$ucDocumentosAto$ddlDocumentos"},
                       {"__EVENTARGUMENT", ""},
                       {"__LASTFOCUS", ""},
                       {"__VIEWSTATE", "VS-popup"},
                       {"__VIEWSTATEGENERATOR", "POP1"},
                       {"__EVENTVALIDATION", "EVP"},
                       {"lstAnexos", "A2"},
                       {"ucActoView$ucDocumentosAto$ddlDocumentos", "D2"}}));
  // With the attachments list as the target and no lists in the page, index 6 is lstAnexos with
  // the new value and index 7 is the documents list, sent empty because nothing is shown there.
  const auto pairs = select_act_document_pairs("<p/>", "A1", ActList::attachments);
  EXPECT_EQ(pairs[0].second, "lstAnexos");
  EXPECT_EQ(pairs[6].second, "A1");
  EXPECT_EQ(pairs[7].second, "");
}

TEST(ActDocuments, DownloadChecksTellDocumentsFromPages) {
  // The final address is judged before the content: a body that starts like a PDF, with status
  // 200, is still refused when the request ended on the error page.
  EXPECT_EQ(check_act_document_answer("%PDF-1.4", "https://h/habilus/Erro.aspx", 200)->message,
            "ActoProcessual redirected to Erro.aspx");
  // An empty body is refused even with status 200, and the message gives the byte count so that
  // this case can be told from a bad status.
  EXPECT_EQ(check_act_document_answer("", "https://h/ActoProcessual.aspx", 200)->message,
            "ActoProcessual returned HTTP 200 (0 bytes)");
  EXPECT_EQ(check_act_document_answer("gone", "https://h/ActoProcessual.aspx", 404)->message,
            "ActoProcessual returned HTTP 404 (4 bytes)");
  // This body has no cross-reference, yet it passes, because without the fourth argument the check
  // does not ask whether the PDF is complete.
  EXPECT_FALSE(check_act_document_answer("%PDF-1.7\n\xE2\xE3\n%%EOF\n", "https://h/ActoProcessual.aspx", 200));
  // A lost session answers 200 with the log-in form: not a document.
  EXPECT_TRUE(check_act_document_answer(
      "\xEF\xBB\xBF\r\n<!DOCTYPE html><html><body><input name=txtUserName></body></html>", "https://h/a", 200));
  // The test looks at how the body begins, after blanks and in either letter case. Markup further
  // in does not count, so a PDF that contains an html tag stays a document.
  EXPECT_TRUE(looks_like_html_page("  <HTML><head>"));
  EXPECT_FALSE(looks_like_html_page("<?xml version='1.0'?><doc/>"));
  EXPECT_FALSE(looks_like_html_page("%PDF-1.4 <html>"));

  // For the popup, landing on Erro.aspx means the movement has nothing to show, and this is
  // decided before the status: even a 500 gives empty and not an error. On any other address here,
  // a status other than 200 is an error.
  EXPECT_EQ(check_movement_popup_answer("<p/>", "https://h/Erro.aspx", 500).value(), PopupCheck::empty);
  EXPECT_EQ(check_movement_popup_answer("<p/>", "https://h/DocHistoricoPopup.aspx", 200).value(), PopupCheck::read);
  EXPECT_EQ(check_movement_popup_answer("<p/>", "https://h/DocHistoricoPopup.aspx", 302).error().message,
            "DocHistoricoPopup returned HTTP 302 at https://h/DocHistoricoPopup.aspx");
  // The token is already encoded and goes in unchanged; a second encoding would turn %2b into
  // %252b and ask for a different token.
  EXPECT_EQ(movement_popup_path("AbC%2b1"), "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=AbC%2b1");
  EXPECT_EQ(act_document_path("X%3d"), "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=X%3d");
}

TEST(ActDocuments, SavedFilesAreNewAndNamedForTheMovement) {
  testsupport::TempDir dir;
  // Neither cache nor citius exists yet, so a successful save also shows that the missing parent
  // folders are created.
  const auto folder = dir.path() / "cache" / "citius";
  // Both calls have identical arguments; the six random characters in the name are what keeps the
  // second file from replacing the first.
  auto a = save_document_attachment("%PDF-1.4 one", "12345678", 0, folder);
  auto b = save_document_attachment("%PDF-1.4 one", "12345678", 0, folder);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_NE(*a, *b);
  const std::string name = a->filename().string();
  // The prefix citius- has 7 characters, the reference 8 and -0- has 3, so the random part starts
  // at offset 18 and runs for 6; with .pdf the name has 28.
  ASSERT_EQ(name.size(), std::string("citius-12345678-0-aB3xY9.pdf").size());
  EXPECT_TRUE(name.starts_with("citius-12345678-0-"));
  EXPECT_TRUE(name.ends_with(".pdf"));
  // The cast is needed because std::isalnum is undefined for negative values, which a plain char
  // may hold.
  for (char c : name.substr(18, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  EXPECT_EQ(a->parent_path(), folder);
  EXPECT_EQ(testsupport::read_text(*a), "%PDF-1.4 one");
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  // Court documents are private, so the file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder that cannot be created: a file stands in its way.
  testsupport::write_text(dir.path() / "blocked", "x");
  // The parent is a regular file, which makes the creation fail for every user, root included;
  // removing permissions would not stop root.
  auto c = save_document_attachment("x", "1", 0, dir.path() / "blocked" / "citius");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, CitiusErrorCode::UnexpectedResponse);
  EXPECT_TRUE(c.error().message.starts_with("failed to create attachments dir: ")) << c.error().message;
}

TEST(ActDocuments, FailedWriteLeavesNoFile) {
  // A file-size limit makes the write fail part-way, as a full disk would.
  testsupport::TempDir dir;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Crossing the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, write reports an error instead, which is the path under test.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process can
  // raise the soft one again afterwards.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Ten bytes against a limit of four. The limit and the handler are put back before any
  // assertion, since a failed ASSERT returns at once and would leave later tests in this process
  // unable to write files.
  auto r = save_document_attachment("0123456789", "1", 0, dir.path());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to write temp file: ")) << r.error().message;
  EXPECT_NE(r.error().message.find(dir.path().string()), std::string::npos) << r.error().message;
  // The file had been created before the write failed, so an empty folder shows that the partial
  // file was removed.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(History, WhatANextPageAnswerMustBe) {
  const std::string url = "https://h/habilus/myhabilus/h.aspx?ID=1&UNO=2";
  const std::string page = "<form><input name=pindex value='3'><table id=dgHist><tr><td>Data</td></tr></table></form>";
  // The body is read once, and both the reading and the raw text go to the check: the reading says
  // whether there is a history table, the text is searched for error wording.
  const auto history = read_history_answer(page);
  EXPECT_TRUE(history.has_table);
  EXPECT_EQ(history.page_number, 3u);
  // The arguments are the address asked for, the final address, the status, the body, its reading
  // and the page asked for, which the messages quote. The pindex of 3 does not cause a refusal
  // although page 2 was requested.
  EXPECT_FALSE(check_next_history_answer(url, url, 200, page, history, 2));

  struct Case {
    std::string final_url;
    std::uint16_t status;
    std::string body;
    std::string message;
  };
  // Each row breaks one condition and leaves the rest intact, so its message shows which check
  // fired. The second row still contains a valid table, which proves that error wording outweighs
  // it.
  const std::vector<Case> table{
      {url, 500, page, "h.aspx returned HTTP 500 at " + url},
      {url, 200, "<p>CITIUS - Erro inesperado</p>" + page, "h.aspx redirected to error at " + url},
      {"https://h/habilus/Erro.aspx", 200, page, "h.aspx redirected to error at https://h/habilus/Erro.aspx"},
      {url + "&x=1", 200, page, "history page 2 was answered from another address at " + url + "&x=1"},
      {url, 200, "<p>Manutenção</p>", "history page 2 is not a history page at " + url},
  };
  for (const auto& c : table) {
    const auto err = check_next_history_answer(url, c.final_url, c.status, c.body, read_history_answer(c.body), 2);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err->code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(err->message, c.message);
  }

  // Without a pindex field, the pager's first number; without either, none.
  EXPECT_EQ(read_history_answer("<table id=dgHist></table><p>P\xC3\xA1gina 4 / 9</p>").page_number, 4u);
  EXPECT_EQ(read_history_answer("<table id=dgHist></table>").page_number, std::nullopt);
  // A pindex that is not a number gives no page number, and this page has no pager text to take
  // one from.
  EXPECT_EQ(read_history_answer("<input name=pindex value='x'><table id=dgHist></table>").page_number, std::nullopt);
}

// Readers find the header within the first KiB; a body that ended with its connection is
// whole when its last cross-reference, as "startxref" gives it, is there and names the root.
TEST(ActDocuments, APdfIsJudgedAsReadersJudgeIt) {
  EXPECT_EQ(pdf_header_at("%PDF-1.7"), 0u);
  // The byte-order mark takes 3 bytes and the line breaks 3 more, hence offset 6. In the next two
  // cases 1023 is the last offset at which a header may start, and 1024 is one too far.
  EXPECT_EQ(pdf_header_at("\xEF\xBB\xBF\r\n\n%PDF-1.7"), 6u);
  EXPECT_EQ(pdf_header_at(std::string(1023, ' ') + "%PDF-1.7"), 1023u);
  EXPECT_EQ(pdf_header_at(std::string(1024, ' ') + "%PDF-1.7"), std::nullopt);
  // Blanks or a byte-order mark may come before the header, but a body that opens as an HTML page
  // is not a PDF even when the marker occurs within the first KiB.
  EXPECT_EQ(pdf_header_at("<!DOCTYPE html><html><body>%PDF-1.7"), std::nullopt);
  EXPECT_EQ(pdf_header_at("%PDF"), std::nullopt);

  const std::string one = testsupport::FakePortalCases::pdf_file();
  const std::string three = testsupport::FakePortalCases::pdf_file(3);
  const std::string linearized = testsupport::FakePortalCases::pdf_file(1, true);
  // Cuts the file just after its nth end marker and keeps one more byte, the line end. Each search
  // starts where the previous marker ended. The file must hold at least n markers, since a failed
  // search is not handled.
  auto after_eof = [](const std::string& pdf, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = pdf.find("%%EOF", at) + 5;
    return pdf.substr(0, at + 1);
  };
  // Bytes after the last end marker do no harm, whether zeros, a control character or a web page.
  // What fails is a file whose last usable startxref does not lead to a table that is present and
  // names the root.
  const std::pair<std::string, bool> table[] = {
      {one, true},
      {three, true},
      {linearized, true},
      {"\xEF\xBB\xBF" + std::string(300, 'x') + one, true},    // offsets from the header
      {one + std::string(2048, '\0'), true},
      {one + "\x1A", true},
      {one + "<html><body>Documento</body></html>", true},
      {after_eof(linearized, 1), false},                        // its first section only
      {three.substr(0, three.find("%%EOF") + 40), false},       // cut inside the second revision
      {one.substr(0, one.size() - 8), false},                   // no end marker
      {"%PDF-1.4\n% no table\n%%EOF\n", false},                      // no cross-reference at all
      {"", false},
  };
  // The row number identifies a failure, because the files themselves are too long and too binary
  // to print.
  for (std::size_t i = 0; i < std::size(table); ++i)
    EXPECT_EQ(pdf_cross_reference_whole(table[i].first), table[i].second) << "row " << i;
  // Framed answers are judged by their framing; only a close-ended one by its content.
  EXPECT_FALSE(check_act_document_answer(after_eof(three, 1) + "4 0 obj", "https://h/a", 200, true));
  // The body is the first of three revisions followed by the start of another object. The added
  // text has 7 bytes, hence the + 7 in the expected size. The same body passes above, where the
  // fourth argument is true.
  EXPECT_EQ(check_act_document_answer(after_eof(three, 1) + "4 0 obj", "https://h/a", 200, false)->message,
            "ActoProcessual returned a PDF document cut short (" + std::to_string(after_eof(three, 1).size() + 7) +
                " bytes, its cross-reference does not end it)");
  // Only the first kMaxNameReference characters of the reference go into the name, so a very long
  // reference cannot produce a name the file system rejects.
  EXPECT_EQ(document_file_name(std::string(300, '7'), 2, "aB3xY9"),
            "citius-" + std::string(kMaxNameReference, '7') + "-2-aB3xY9.pdf");
}

namespace {

// Every field of an answer, for comparing two readings of one page.
std::string describe(const HistoryAnswer& a) {
  std::string out = std::string(a.page.has_next ? "next" : "last") + (a.has_table ? " table" : " none") + " page " +
                    (a.page_number ? std::to_string(*a.page_number) : "-") + "\n";
  for (const auto& [k, v] : a.next_page) out += k + "=" + v + "\n";
  auto opt = [](const std::optional<std::string>& v) { return v ? *v : "<none>"; };
  for (const auto& e : a.page.entries) {
    out += e.reference + "|" + opt(e.occurred_at) + "|" + e.name + "|" + opt(e.destination) + "|" + opt(e.party_name) +
           "|" + opt(e.quality) + "|" + opt(e.document_link) + "\n";
  }
  return out;
}

// "" for equal texts, else the first line where they differ, in each.
std::string first_difference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  std::size_t line = 1, at = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()) && a[i] == b[i]; ++i) {
    if (a[i] == '\n') {
      ++line;
      at = i + 1;
    }
  }
  // On a last line without a newline, find gives npos and the length becomes huge; the cap of 300
  // bounds it, and substr stops at the end of the text anyway.
  auto line_of = [&](const std::string& s) { return s.substr(at, std::min<std::size_t>(s.find('\n', at) - at, 300)); };
  return "line " + std::to_string(line) + ": [" + line_of(a) + "] vs [" + line_of(b) + "]";
}

// A history page of `rows` rows after its heading row and `inside_table`; every seventh row
// holds `in_rows` in its fourth cell.
std::string long_history(std::size_t rows, const std::string& inside_table = "", const std::string& in_rows = "") {
  std::string h = "<!DOCTYPE html><html><body><form><input type=hidden name=__VIEWSTATE value=VS>"
                  "<input name=pindex value=3>"
                  "<table id=\"dgHist\" class=grid><tbody><tr><td>Data</td><td>Ref</td><td>Doc</td><td>Acto</td></tr>" +
                  inside_table;
  for (std::size_t i = 0; i < rows; ++i) {
    // References start at 100000, so each row has its own six-digit number and a lost or doubled
    // row shows up in a comparison.
    const std::string ref = std::to_string(100000 + i);
    // The remainders of i vary the rows independently: a link every third, the extra markup every
    // seventh, two more cells on odd rows, no end tag every fifth. Row 10 is the first to have
    // both the markup and no end tag, so the next row tag has to close it.
    h += "<tr><td>0" + std::to_string(1 + i % 9) + "/02/2024</td><td>" + ref + "</td><td>" +
         (i % 3 == 0 ? "<a onclick=\"window.open('DocHistoricoPopup.aspx?w=W" + ref + "&amp;x=1')\">d</a>" : "") +
         "</td><td>Acto  " + ref + (i % 7 == 3 ? in_rows : "") + "</td>" +
         (i % 2 ? "<td>&nbsp;</td><td>Parte " + ref + "</td>" : "") + (i % 5 == 0 ? "" : "</tr>");  // some rows without their end tag
  }
  return h + "</tbody></table><input type=image name=btnPSeguinte id=btnPSeguinte></form></body></html>";
}

}  // namespace

// A large page read in pieces reads as the same page read whole (its rows, its further page
// and the postback that asks for it) whatever the markup in its table: comments, scripts,
// raw text and quoted values that hold row tags, nested tables with rows of their own, svg,
// templates, and tags that end the table early.
TEST(History, ALargePageReadsTheSameInPieces) {
  // This row has a date and the reference 9, which no generated row uses. If markup that should
  // hide it is misread, it appears in the dump as an extra entry.
  const std::string row = "<tr><td>1/1/2024</td><td>9</td><td></td><td>x</td></tr>";
  const std::pair<std::string, std::string> in_rows[] = {
      {"the portal's markup", ""},
      {"a comment", "<!-- " + row + " -->"},
      {"a comment ended by --!>", "<!-- " + row + " --!>"},
      {"a script", "<script>var t = '" + row + "</tr>';</script>"},
      {"a script escaped twice", "<script><!--<script>" + row + "</script>" + row + "--></script>"},
      {"a style", "<style>td:after { content: '</table>" + row + "' }</style>"},
      {"a text area", "<textarea>" + row + "</table></textarea>"},
      {"a title", "<title>" + row + "</title>"},
      {"xmp and iframe", "<xmp>" + row + "</xmp><iframe>" + row + "</iframe>"},
      {"a nested table", "<table><tr><td>a</td><td>1</td><td>b</td><td>c</td></tr>" + row + "</table>"},
      {"a nested table that names itself dgHist", "<table id=dgHist>" + row + "</table>"},
      {"tables nested three deep", "<table><tr><td><table><tr><td>" + row + "</td></tr></table></td></tr></table>"},
      {"a quoted value", "<span title='" + row + "' data-x=\"</table>\">q</span>"},
      {"svg", "<svg><tr><td>1/1/2024</td><td>7</td></tr><![CDATA[</table>" + row + "]]></svg>"},
      {"svg with HTML inside", "<svg><foreignObject><div>" + row + "</div></foreignObject></svg>"},
      {"math", "<math><mi>" + row + "</mi></math>"},
      {"a template", "<template>" + row + "</template>"},
      {"a select", "<select><option>1<option>2</select>"},
      {"noscript markup", "<noscript>" + row + "</noscript>"},
      {"formatting left open", "<b><i>bold"},
      {"a bogus comment", "<!x " + row + "><? " + row + " ?></ " + row + ">"},
      {"inputs", "<input name=pindex value=8><input name=txtLID value=L1>"},
  };
  std::vector<std::pair<std::string, std::string>> pages;
  for (const auto& [name, markup] : in_rows) pages.emplace_back(name, long_history(2500, "", markup));
  // This markup stands once, ahead of all the rows, so an element left open here can swallow
  // everything after it. The expected result is not written down: it is whatever the whole reading
  // makes of the page.
  for (const auto& [name, markup] : std::vector<std::pair<std::string, std::string>>{
           {"a comment before the rows", "<!-- " + row + " -->"},
           {"foster-parented text and tags", "text <b>b</b> <div>d</div>"},
           {"a table where no cell is open", "<table><tr><td>x</td></tr></table>"},
           {"an end of table in a cell", "<tr><td>1/1/2024</td><td>5</td><td></td><td>y</td></table>"},
           {"a comment left open", "<tr><td>1/1/2024</td><td>5</td><td></td><td><!-- y"},
           {"plain text", "<tr><td>1/1/2024</td><td>5</td><td></td><td><plaintext>" + row},
           {"a template left open", "<template>" + row},
       })
    pages.emplace_back(name, long_history(2000, markup));
  pages.emplace_back("small", long_history(10));
  pages.emplace_back("fixture 1", fixture("citius/history_page1.html"));
  pages.emplace_back("fixture 2", fixture("citius/history_page2.html"));
  pages.emplace_back("an empty table", "<table id=dgHist></table>");
  pages.emplace_back("two history tables", "<table id=dgHist>" + row + "</table><p>" + long_history(3000));
  pages.emplace_back("the pager only", "<table id=dgHist>" + row + "</table><p>P\xC3\xA1gina 2 / 3 btnPSeguinte</p>");
  pages.emplace_back("no history", "<p>no history</p>");
  for (const auto& [name, page] : pages) {
    SCOPED_TRACE(name);
    // The second argument chooses the method: SIZE_MAX lets any page be read whole, 0 sends even
    // the smallest through the reader that works in pieces.
    const auto whole = read_history_answer(page, SIZE_MAX);
    const auto pieces = read_history_answer(page, 0);
    EXPECT_EQ(first_difference(describe(pieces), describe(whole)), "");
    EXPECT_FALSE(pieces.unreadable);
  }
  // Two readings that both found nothing would also be equal, so the plain page is checked for its
  // actual number of rows.
  EXPECT_EQ(read_history_answer(pages[0].second, 0).page.entries.size(), 2500u);
}

// A row that holds more tags than a piece may is not read (its tree alone would be many
// times the page), and says so.
TEST(History, ARowTooLargeToReadInPiecesIsRefused) {
  std::string cell;
  // Each pass adds one element, so this one cell reaches the limit before the row's own tags are
  // counted. The cell is left open, and the first ordinary row ends it.
  for (std::size_t i = 0; i < kMaxHistoryRowNodes; ++i) cell += "<b>x</b>";
  const auto answer = read_history_answer(long_history(100, "<tr><td>1/1/2024</td><td>5</td><td></td><td>" + cell), 0);
  EXPECT_EQ(answer.unreadable, "a history row of more than " + std::to_string(kMaxHistoryRowNodes) + " tags");
  // The refusal covers the whole page: the hundred normal rows are not returned, so a caller
  // cannot take a partial list for a complete one.
  EXPECT_TRUE(answer.page.entries.empty());
}

// The peak memory of reading a history page of 11 MB whose table holds comments, scripts
// and nested tables stays within five times the page (read whole as one tree it is about
// thirty times). The rows are dense (some 127 bytes of page each), so the 90,000 rows read
// weigh most of it; bench/ measures the reader at the portal's own scale. Measured in a
// child process of its own, from after the page was made.
TEST(History, AHugePageIsReadWithinFiveTimesItsSize) {
#if QUORVANE_UNDER_ASAN
  GTEST_SKIP() << "peak memory means nothing under AddressSanitizer";
#endif
  // The peak resident size of a process does not go down, so memory used by earlier tests would
  // hide the growth measured here; in the child the figure relates to this one reading.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string page = long_history(
        90000, "<!-- a comment -->",
        "<script>var t = '<tr>';</script><table><tr><td>nested</td></tr></table><!-- note -->");
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    // Called without the second argument, so the default limit has to send a page of this size
    // through the reader that works in pieces.
    const auto answer = read_history_answer(page);
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    // Linux reports ru_maxrss in KiB, hence the factor 1024.
    const double grown = static_cast<double>(after.ru_maxrss - before.ru_maxrss) * 1024;
    // Standard error is not buffered, so this line survives _exit. The child leaves that way so
    // that it neither runs the remaining tests nor the parent's exit handlers; its status is 0
    // only when all 90000 rows were read within the limit.
    std::fprintf(stderr, "page %.1f MB, %zu rows, peak +%.1f MB (%.2fx)\n", page.size() / 1e6,
                 answer.page.entries.size(), grown / 1e6, grown / static_cast<double>(page.size()));
    ::_exit(answer.page.entries.size() == 90000 && grown <= 5.0 * static_cast<double>(page.size()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal, for example for lack of memory, fails here, apart from one that
  // finished but missed the row count or the limit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace historico_test
