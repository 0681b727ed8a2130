/*
 * Checks the pure functions behind the Processos page, with no portal or network: pages come from
 * fixtures or inline HTML and results are compared as values. Tree spans yield ids and labels,
 * labels yield case numbers, and the parsed page's form state yields the pairs a search posts
 * back. The last test covers how an answer is judged by its body, address or HTTP status before it
 * is read as data.
 */
#include "citius/pages/processos.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace processos_test {

using namespace quorvane;

using namespace quorvane::citius;
using testsupport::fixture;

TEST(ProcessTree, SpansOfOneClassWithDecodedIds) {
  const auto nodes = parse_tree_spans(fixture("citius/tree_fragment.html"), "process");
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0].id, "P/1");
  EXPECT_EQ(nodes[0].text, "0001234/22.5T8LSB - Acção de Processo Comum");
  // A percent sign that starts no valid hex escape stays as it is, here and in "%zz1", instead of
  // failing the whole id.
  EXPECT_EQ(nodes[1].id, "100%");
  EXPECT_EQ(nodes[1].text, "99/23.0T8PRT\n   - Execução");
  EXPECT_EQ(nodes[2].id, "%zz1");
  // The expected bytes are é followed by U+FFFD, the Unicode replacement character.
  EXPECT_EQ(nodes[3].id, "\xC3\xA9\xEF\xBF\xBD");
  // A whole page is read as a fragment too; spans of other classes are not courts.
  const auto courts = parse_tree_spans(fixture("citius/processos_page.html"), "court");
  ASSERT_EQ(courts.size(), 2u);
  EXPECT_EQ(courts[0].id, "LSB/01");
  EXPECT_EQ(courts[1].text, "Comarca do Porto");
  EXPECT_TRUE(parse_tree_spans(fixture("citius/tree_fragment.html"), "pro cess").empty());
  EXPECT_TRUE(parse_tree_spans("", "court").empty());
}

TEST(ProcessTree, CaseNumbersOfLabels) {
  struct Case {
    const char* label;
    // The label is cut at the first " - ", so "A - B - C" gives "A", while "1/22 -x" lacks the
    // blank after the dash and stays whole. Outer blanks go first: " - only description" then no
    // longer starts with a separator, so its number is not empty.
    const char* number;
  } cases[] = {
      {"0001234/22.5T8LSB - Acção de Processo Comum", "0001234/22.5T8LSB"},
      {"  1234/22.5T8LSB  ", "1234/22.5T8LSB"},
      {"1/22 -x", "1/22 -x"},
      {"  A - B - C  ", "A"},
      {" - only description", "- only description"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(case_number_of_label(c.label), c.number) << c.label;

  EXPECT_TRUE(case_number_matches("1234/22.5t8lsb - X", " 1234/22.5T8LSB "));
  EXPECT_FALSE(case_number_matches("1234/22.5t8lsb - X", "1234/22.5T8LSBX"));
  EXPECT_FALSE(case_number_matches("\xC3\xA9 - X", "\xC3\x89"));  // é vs É: only A to Z fold
  EXPECT_TRUE(case_number_matches("   ", " "));
  // An empty number is no wildcard; it matches only a label whose own number is empty, as in the
  // blank pair above.
  EXPECT_FALSE(case_number_matches("1/22 - X", ""));
}

TEST(ProcessSearch, PostbackPairsFromThePage) {
  const std::string page = fixture("citius/processos_page.html");
  const auto doc = dom::Document::parse(page);
  const auto st = form_state_of(doc);
  const auto pairs = process_search_pairs(doc, st, " 1234/22 ");
  const std::string p = "ctl00$ctl00$Conteudo$cpHabilus$";
  // The searched text keeps its outer blanks in txtFind, unlike in case_number_matches. The .x and
  // .y pairs are what a browser sends for a click on an image button.
  const FormPairs want{
      {"appPath", "/habilus"},
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", "/wEPDwUKMTY1NDU2MTA1Mg9kFgJmD2QWAgIDD2QWAgIBD2QWAgIFDw8WAh4EVGV4dAUEMTIzNGRkZA=="},
      {"__VIEWSTATEGENERATOR", "A1B2C3D4"},
      {"__EVENTVALIDATION", "/wEdAAMx+y&z"},
      {p + "chkPMCache", "True"},
      {p + "chkM", "on"},
      {p + "chkMCache", "False"},
      {p + "rdbOpt", "1"},
      {p + "rdbOptCache", "2"},
      {p + "txtFindCache", ""},
      {p + "txtFind", " 1234/22 "},
      {p + "btnGet.x", "15"},
      {p + "btnGet.y", "19"},
      {p + "sh", ""},  // present but empty: not the default
      {p + "IDN", "17"},
      {p + "UnO", "0"},
  };
  EXPECT_EQ(pairs, want);

  EXPECT_EQ(court_level_pairs("C/1", std::string("9/24")),
            (FormPairs{{"type", "court"}, {"court", "C/1"}, {"text", "9/24"}, {"chkPM", "False"}, {"chkM", "True"},
                       {"searchOption", "1"}}));
  // Without a search text, the text field is still sent, empty, and chkM turns from True to False.
  EXPECT_EQ(section_level_pairs("C", "S", std::nullopt),
            (FormPairs{{"type", "section"}, {"court", "C"}, {"section", "S"}, {"text", ""}, {"chkPM", "False"},
                       {"chkM", "False"}, {"searchOption", "1"}}));
}

TEST(ProcessSearch, SessionAndStatusChecks) {
  const std::string login = "<input name=txtUserName><input name=txtUserPass>";
  auto e = check_processos_page(login, "https://h/habilus/myhabilus/myhabilus.aspx");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, CitiusErrorCode::InvalidCredentials);
  EXPECT_EQ(e->message, "session expired while opening Processos");
  // The log-in address is enough by itself, just as the log-in fields were enough under an
  // ordinary address.
  EXPECT_TRUE(check_processos_page("<p/>", "https://h/habilus/myhabilus/Login.aspx?ReturnUrl=x"));
  EXPECT_FALSE(check_processos_page("<p/>", "https://h/habilus/myhabilus/myhabilus.aspx"));
  EXPECT_EQ(check_search_answer(login)->message, "session expired during process search");
  EXPECT_FALSE(check_search_answer("<p/>"));
  auto t = read_tree_elements_answer("<span/>", "https://h/habilus/Ajax/TreeElements.ashx", 500);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "TreeElements.ashx returned HTTP 500 at https://h/habilus/Ajax/TreeElements.ashx");
  // Success is not limited to status 200: a 204 also hands the body back unchanged.
  EXPECT_EQ(read_tree_elements_answer("body", "u", 204).value(), "body");
}

}  // namespace processos_test
