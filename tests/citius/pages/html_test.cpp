/*
 * Pins down the text, date, form and encoding helpers that the page readers share, mostly with
 * tables of input and expected output. The tests use no files or network and keep no state between
 * them. They run from element text and white space, through dates and form fields, to page titles,
 * previews, URL encoding and the decoding of a page's bytes. Non-ASCII input is written as byte
 * escapes, so the results do not depend on the encoding of the source.
 */
#include "citius/pages/html.hpp"

#include <gtest/gtest.h>

namespace html_test {

using namespace quorvane;

using namespace quorvane::citius;

TEST(HtmlText, ElementTextTrimsAndKeepsInnerWhiteSpace) {
  const auto doc = dom::Document::parse(
      "<table><tr><td id=a>  Proc.\n  123/24 </td><td id=b><i>12</i><i>34</i></td>"
      "<td id=c>\xC2\xA0x<!--c--><style>y</style>\xE3\x80\x80</td></tr></table>");
  // Trimming works on the ends only: the line break and the two blanks inside stay until
  // collapse_whitespace turns them into one blank.
  EXPECT_EQ(element_text(*doc.select_first("#a")), "Proc.\n  123/24");
  EXPECT_EQ(collapse_whitespace(element_text(*doc.select_first("#a"))), "Proc. 123/24");
  EXPECT_EQ(element_text(*doc.select_first("#b")), "1234");
  // The no-break and ideographic spaces at the ends are trimmed and the comment adds nothing, but
  // the text inside the style element does count as element text.
  EXPECT_EQ(element_text(*doc.select_first("#c")), "xy");
  // collapsed_text is a shortcut for the two calls in a row, and must give the same result for
  // every cell.
  for (const char* id : {"#a", "#b", "#c"})
    EXPECT_EQ(collapsed_text(*doc.select_first(id)), collapse_whitespace(element_text(*doc.select_first(id)))) << id;
}

TEST(HtmlText, WhiteSpaceRules) {
  struct Case {
    const char* in;
    const char* collapsed;
    const char* trimmed;
  } cases[] = {
      {"", "", ""},
      {" \t\n", "", ""},
      {"a\xC2\xA0" "b", "a b", "a\xC2\xA0" "b"},
      {"\xE2\x80\x83 x \xE2\x80\xA8y\xE3\x80\x80", "x y", "x \xE2\x80\xA8y"},
      {"  two   words ", "two words", "two   words"},
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space is not white space
  };
  // The two functions differ inside the text: a no-break space between a and b becomes a plain
  // blank when collapsed, and is left alone by trim.
  for (const auto& c : cases) {
    EXPECT_EQ(collapse_whitespace(c.in), c.collapsed) << c.in;
    EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
  }
  EXPECT_EQ(remove_whitespace(" 1 234,\xC2\xA0" "5 "), "1234,5");
  // The last character is a full-width digit one; it is dropped because only ASCII digits are
  // kept.
  EXPECT_EQ(keep_ascii_digits("+351 21-234.56\xEF\xBC\x91"), "3512123456");
  EXPECT_EQ(leading_ascii_digits("123456789 x"), "123456789");
  // The digits must start at the first byte, so one leading blank gives an empty result.
  EXPECT_EQ(leading_ascii_digits(" 1"), "");
  // Only some accents on the letter a are folded: á and ã lose theirs, in the case they had, while
  // ä and é pass through unchanged.
  EXPECT_EQ(fold_a_accents("Mandat\xC3\xA1rio \xC3\x83\xC3\xA3\xC3\xA4\xC3\xA9"), "Mandatario Aa\xC3\xA4\xC3\xA9");
  EXPECT_EQ(ascii_lower("ABC\xC3\x89z"), "abc\xC3\x89z");
  // The count is in characters: two of them are four bytes here, and a count beyond the end
  // returns the whole text.
  EXPECT_EQ(take_chars("\xC3\xA1\xC3\xA9x", 2), "\xC3\xA1\xC3\xA9");
  EXPECT_EQ(take_chars("ab", 0), "");
  EXPECT_EQ(take_chars("ab", 5), "ab");
}

TEST(HtmlDates, PtDateToIso) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"1/2/2024", "2024-02-01T00:00:00.000Z"},
      {"12-03-2024", "2024-03-12T00:00:00.000Z"},
      {" 05/03/2024 ", "2024-03-05T00:00:00.000Z"},
      {"\xC2\xA0" "05/03/2024\n", "2024-03-05T00:00:00.000Z"},
      {"31/02/2024", "2024-02-31T00:00:00.000Z"},
      {"5/13/2024", "2024-13-05T00:00:00.000Z"},
      {"5/3/24", std::nullopt},
      {"05/03/2024/", std::nullopt},
      {"/05/03/2024", std::nullopt},
      {"05.03.2024", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"05/03/2024 10:30", std::nullopt},
      {"12/03/2024 - 10:30", std::nullopt},
      {"\xEF\xBC\x90\xEF\xBC\x95/03/2024", std::nullopt},
      {"123/03/2024", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  // Day and month take one or two digits, the year four, with a slash or hyphen between and white
  // space allowed around. The parts are rearranged without a calendar check, so 31/02/2024 gives
  // 2024-02-31 and 5/13/2024 gives month 13. Anything extra, such as a time, gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(pt_date_to_iso(c.in), c.out) << c.in;
}

TEST(HtmlForms, InputValueAndFormState) {
  const auto doc = dom::Document::parse(
      "<form><input name='__VIEWSTATE' value=' vs '><input name='__VIEWSTATE' value='second'>"
      "<input name='empty' value=''><input name='none'><input name='a\"b' value='q'>"
      "<input name='ctl00$x$txt' value='$1'></form>");
  // The first input of a name wins and its blanks are kept, because view state has to go back
  // exactly as it came. An empty value gives an empty string; an input without a value attribute
  // gives nullopt, as a missing input does.
  EXPECT_EQ(input_value(doc, "__VIEWSTATE"), " vs ");
  EXPECT_EQ(input_value(doc, "empty"), "");
  EXPECT_EQ(input_value(doc, "none"), std::nullopt);
  EXPECT_EQ(input_value(doc, "missing"), std::nullopt);
  // The name is placed inside a quoted attribute selector. A name with a double quote would end
  // that quoting early and change what is selected, so it finds nothing, even though an input
  // called a"b exists.
  EXPECT_EQ(input_value(doc, "a\"b"), std::nullopt);
  EXPECT_EQ(input_value(doc, "x\"], input[name=\"empty"), std::nullopt);
  EXPECT_EQ(input_value(doc, "ctl00$x$txt"), "$1");
  // Read in one walk, the inputs give what input_value gives name by name.
  const InputFields inputs(doc);
  for (const char* name : {"__VIEWSTATE", "empty", "none", "missing", "a\"b", "x\"], input[name=\"empty", "ctl00$x$txt",
                           "__viewstate"}) {
    EXPECT_EQ(inputs.value(name), input_value(doc, name)) << name;
    // No selector is made for a name that cannot be quoted, and has() must then be false as well.
    // has() differs from value() for the input named none, which exists but carries no value.
    const auto sel = attr_equals_selector("input", "name", name);
    EXPECT_EQ(inputs.has(name), sel && doc.select_first(*sel).has_value()) << name;
  }
  // Unlike input_value, the form state does not tell a missing value from an empty one: both
  // fields come out as empty strings, ready to be posted.
  const auto st = parse_form_state(
      "<input name=__VIEWSTATE value=V><input name=__EVENTVALIDATION><input name=__VIEWSTATEGENERATOR value=''>");
  EXPECT_EQ(st.viewstate, "V");
  EXPECT_EQ(st.viewstate_generator, "");
  EXPECT_EQ(st.event_validation, "");
}

TEST(HtmlPages, TitleAndErrorPage) {
  // The first title counts, with its white space collapsed; one that holds only blanks is treated
  // as no title.
  EXPECT_EQ(page_title("<title> Citius\n  Entrada </title><title>2</title>"), "Citius Entrada");
  EXPECT_EQ(page_title("<title> \xC2\xA0 </title>"), std::nullopt);
  EXPECT_EQ(page_title("<p>none</p>"), std::nullopt);
  // Any one sign is enough: the address, the title, or the sentence in the body with or without
  // its accents. The sentence is matched in the letter case shown, so the capitals below do not
  // count, nor does the bare word erro.
  EXPECT_TRUE(is_error_page("<p>ok</p>", "https://h/habilus/Erro.aspx?x=1"));
  EXPECT_TRUE(is_error_page("<title>CITIUS - Erro inesperado</title>", "https://h/p.aspx"));
  EXPECT_TRUE(is_error_page("N\xC3\xA3o foi poss\xC3\xADvel processar o pedido", "https://h/p.aspx"));
  EXPECT_TRUE(is_error_page("Nao foi possivel processar o pedido", "https://h/p.aspx"));
  EXPECT_FALSE(is_error_page("N\xC3\x83O FOI POSS\xC3\x8DVEL PROCESSAR O PEDIDO", "https://h/p.aspx"));
  EXPECT_FALSE(is_error_page("<p>erro de escrita</p>", "https://h/p.aspx"));
}

TEST(HtmlPreview, StripsBlocksAndCutsAtCharacters) {
  EXPECT_EQ(strip_tag_blocks("A<STYLE type=x>p{}</Style>B", "style"), "AB");
  // A block without its end tag is left in place, so an unclosed script does not take the rest of
  // the page with it.
  EXPECT_EQ(strip_tag_blocks("A<script>x", "script"), "A<script>x");
  // The tag name is matched as a prefix, so styles opens a block too. The cut ends after
  // "</style", and the blank and bracket that follow remain.
  EXPECT_EQ(strip_tag_blocks("A<styles>1</style >B", "style"), "A >B");
  EXPECT_EQ(strip_tag_blocks("<script>1</script><script>2</script>C", "script"), "C");
  // Style and script go with their content, the other tags become blanks, and the blanks are then
  // collapsed; that is why a and b end up as separate words.
  EXPECT_EQ(body_preview("<html><head><style>x{}</style><title>T</title></head><body><p>a<b>b</b></p>"
                         "<script>var s;</script>  c</body></html>",
                         400),
            "T a b c");
  EXPECT_EQ(body_preview("", 400), "");
  std::string big = "<p>";
  // This makes 600 characters in 900 bytes, well over the limit. A cut at 400 bytes would fall
  // inside a letter, after 133 pairs of three bytes and one byte more.
  for (int i = 0; i < 300; ++i) big += "\xC3\xA9 ";
  big += "</p>";
  const std::string preview = body_preview(big, 400);
  // 400 characters of "é é é ...": 200 letters (two bytes each) and 200 blanks.
  std::string want;
  for (int i = 0; i < 400; ++i) want += (i % 2 == 0) ? "\xC3\xA9" : " ";
  EXPECT_EQ(preview, want);
}

TEST(HtmlEncoders, QueryFormAndDecoding) {
  struct Case {
    const char* in;
    const char* query;
    const char* form;
  } cases[] = {
      {"AB12/3 x", "AB12%2F3%20x", "AB12%2F3+x"},
      {"a-b.c_d~e*", "a%2Db%2Ec%5Fd%7Ee%2A", "a-b.c_d%7Ee*"},
      {"\xC3\xA9&", "%C3%A9%26", "%C3%A9%26"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // The two encoders differ by design: a query value escapes everything but letters and digits
    // and writes a blank as %20, while a form body keeps hyphen, dot, underscore and asterisk and
    // writes a blank as a plus sign.
    EXPECT_EQ(encode_query_value(c.in), c.query) << c.in;
    EXPECT_EQ(form_urlencode(c.in), c.form) << c.in;
  }
  // Pairs keep their order, a repeated name is sent twice and an empty value keeps its equals
  // sign.
  EXPECT_EQ(encode_form_body({{"a", "x y"}, {"b", "\xC3\xA9&"}, {"c", ""}, {"a", "2"}}), "a=x+y&b=%C3%A9%26&c=&a=2");
  EXPECT_EQ(percent_decode("a%2Fb"), "a/b");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // An escape that is malformed or cut off stays as it is. In the next case the decoded bytes are
  // then read as UTF-8, and the stray FF becomes one replacement character.
  EXPECT_EQ(percent_decode("%zz1%2"), "%zz1%2");
  EXPECT_EQ(percent_decode("%c3%a9%FF"), "\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("a\xE9z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");          // truncated sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xF0\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: one per byte
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// The charset a page declares, header first, then a <meta> of its first KiB; its text in
// UTF-8 whatever it was written in. A UTF-8 byte-order mark wins over both; a page that
// declares nothing (or nothing known) is read as a Portuguese browser reads it: UTF-8 when
// its bytes are valid UTF-8, windows-1252 when not.
TEST(HtmlEncodings, PagesAreDecodedAsABrowserReadsThem) {
  using quorvane::citius::decode_page;
  using quorvane::citius::declared_charset;
  // Labels are returned in lower case, and the header's label is taken even though the page names
  // another.
  EXPECT_EQ(declared_charset("text/html; charset=Windows-1252", "<meta charset=utf-8>"), "windows-1252");
  EXPECT_EQ(declared_charset("text/html", "<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset = iso-8859-1'>"),
            "iso-8859-1");
  EXPECT_EQ(declared_charset("text/html", "<meta charset='utf-8'/>"), "utf-8");
  EXPECT_EQ(declared_charset("text/html", std::string(1100, ' ') + "<meta charset=windows-1252>"), std::nullopt);
  // The word charset counts only inside a meta tag, not in the page's text.
  EXPECT_EQ(declared_charset("", "<p>charset=latin1</p>"), std::nullopt);
  const std::string latin = "Jo\xE3o \x80";             // "João €" in windows-1252
  const std::string utf8 = "Jo\xC3\xA3o \xE2\x82\xAC";  // the same in UTF-8
  // In UTF-8 neither E3 before an o nor a lone 80 is valid, so each becomes one replacement
  // character.
  const std::string lost = "Jo\xEF\xBF\xBDo \xEF\xBF\xBD";
  const std::string late_meta = std::string(1100, ' ') + "<meta charset=windows-1252>";
  struct Case {
    std::string content_type, bytes, text, charset;
  };
  // Byte A4 is the euro sign in iso-8859-15 but a currency sign in windows-1252, so that row shows
  // the two are kept apart, while iso-8859-1 is reported and read as windows-1252.
  const Case table[] = {
      {"text/html; charset=windows-1252", latin, utf8, "windows-1252"},
      {"text/html; charset=iso-8859-1", latin, utf8, "windows-1252"},  // read as windows-1252
      {"text/html; charset=iso-8859-15", "\xA4", "\xE2\x82\xAC", "iso-8859-15"},
      {"text/html; charset=utf-8", latin, lost, "utf-8"},            // declared: its bytes are lost
      {"text/html", latin, utf8, "windows-1252"},                    // undeclared, not UTF-8
      {"", latin + late_meta, utf8 + late_meta, "windows-1252"},     // a <meta> past the first KiB
      {"text/html", utf8, utf8, "utf-8"},                            // undeclared, valid UTF-8
      {"text/html; charset=nonesuch", latin, utf8, "windows-1252"},  // a label nobody knows
      {"text/html; charset=windows-1252", "\xEF\xBB\xBF" + utf8, utf8, "utf-8"},  // the mark wins
      {"text/html", "a\x81z", "a\xC2\x81z", "windows-1252"},        // a byte windows-1252 leaves unmapped
  };
  for (const auto& c : table) {
    const auto got = decode_page(c.bytes, c.content_type);
    // Text and charset are checked separately, because plain ASCII or a lucky guess could give the
    // right text under the wrong name.
    EXPECT_EQ(got.text, c.text) << c.content_type << " " << c.bytes.substr(0, 20);
    EXPECT_EQ(got.charset, c.charset) << c.content_type << " " << c.bytes.substr(0, 20);
  }
}

}  // namespace html_test
