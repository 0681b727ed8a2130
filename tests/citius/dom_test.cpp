/*
 * Exercises an HTML document wrapper on small inline pages: parsing whole pages and fragments,
 * running selectors, and reading attributes, text and serialised markup. Most query results pass
 * through ids(), so a single comparison checks both which elements matched and in what order. Each
 * test parses its own document and shares no state with the others.
 */
#include "citius/dom.hpp"

#include <gtest/gtest.h>

using app_lib::citius::dom::Document;
using app_lib::citius::dom::Node;
using app_lib::citius::dom::Selector;

namespace {
// A node without an id becomes "?" and keeps its place, so an unexpected match still shows up in
// the comparison.
std::vector<std::string> ids(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.attr("id").value_or("?"));
  return out;
}
}  // namespace

TEST(Dom, SelectorListsComeBackInDocumentOrderOnce) {
  const auto doc = Document::parse(
      "<!DOCTYPE html><div id=d><b id=b1>x</b><strong id=s1>y</strong><b id=b2>z</b>"
      "<p id=p><strong id=s2>w</strong></p></div>");
  EXPECT_EQ(ids(doc.select("b, strong")), (std::vector<std::string>{"b1", "s1", "b2", "s2"}));
  // b2 is matched by b, by "div b" and by #b2, yet it is listed once.
  EXPECT_EQ(ids(doc.select("b, b, div b, #b2")), (std::vector<std::string>{"b1", "b2"}));
  // Document order decides, not the order in the selector: b1 stands before s1 although strong is
  // listed first.
  EXPECT_EQ(doc.select_first("strong, b")->attr("id"), "b1");
  // Scoped queries see descendants only, never the scope element itself.
  const auto div = doc.select_first("div");
  ASSERT_TRUE(div);
  EXPECT_TRUE(div->select("div").empty());
  // s1 is missing because it has no p above it; b2 comes before s2 as in the page.
  EXPECT_EQ(ids(div->select("p strong, b")), (std::vector<std::string>{"b1", "b2", "s2"}));
}

TEST(Dom, MalformedSelectorsMatchNothing) {
  // The input's name really contains a double quote, so the quoted selectors below would have a
  // target if they were accepted.
  const auto doc = Document::parse("<p id=a class=c name=n>x</p><input name='A\"B' id=i>");
  for (const char* bad : {"", "p[id", "p[id=]", "p >", ",p", "p,", "div:not(", ":not(p)", "p::before", "#", "p.",
                          "input[name=\"A\"B\"]", "input[name=\"A\\\"B\"]", "p[id=\"a\" s]", "[", "p !", "#1a"}) {
    EXPECT_FALSE(Selector::parse(bad)) << bad;
    EXPECT_TRUE(doc.select(bad).empty()) << bad;
    EXPECT_FALSE(doc.select_first(bad)) << bad;
  }
  // A valid compound of tag, id, class and attribute shows that the parser does not simply refuse
  // everything.
  EXPECT_TRUE(Selector::parse("p#a.c[name]"));
}

TEST(Dom, AttributeOperatorsAreCaseSensitiveUnlessAskedOtherwise) {
  const auto doc = Document::parse(
      "<!DOCTYPE html><span id='Row1_IdDoc'>a</span><span id='row2_IdDoc'>b</span>"
      "<a id=m href='mailto:x@y'>m</a><a id=h href='http://x'>h</a>");
  EXPECT_EQ(ids(doc.select("span[id$='_IdDoc']")), (std::vector<std::string>{"Row1_IdDoc", "row2_IdDoc"}));
  EXPECT_TRUE(doc.select("span[id$='_iddoc']").empty());
  EXPECT_EQ(ids(doc.select("span[id^='Row']")), (std::vector<std::string>{"Row1_IdDoc"}));
  EXPECT_EQ(ids(doc.select("span[id*='w2_']")), (std::vector<std::string>{"row2_IdDoc"}));
  EXPECT_EQ(ids(doc.select("[id=\"row2_IdDoc\"]")), (std::vector<std::string>{"row2_IdDoc"}));
  EXPECT_TRUE(doc.select("[id=\"ROW2_IdDoc\"]").empty());
  EXPECT_EQ(ids(doc.select("[id=\"ROW2_IDDOC\" i]")), (std::vector<std::string>{"row2_IdDoc"}));
  EXPECT_EQ(ids(doc.select("a[href^='mailto:']")), (std::vector<std::string>{"m"}));
  EXPECT_EQ(ids(doc.select("a[href]")), (std::vector<std::string>{"m", "h"}));
}

TEST(Dom, TextAttributesAndSerialisation) {
  const auto doc = Document::parse(
      "<table><tr><td id=c>  a<!-- no --><b>1&amp;2</b><script>s()</script> </td></tr></table>"
      "<option id=o selected value=''>x</option>"
      "<a id=l href=\"DocHistoricoPopup.aspx?w=AbC%2b1&amp;x=1\" title='a\xC2\xA0" "b'>t&lt;</a>");
  const auto td = doc.select_first("#c");
  ASSERT_TRUE(td);
  // The comment adds nothing, the entity is decoded and the script's source counts: "  a" + "1&2"
  // + "s()" + " ".
  EXPECT_EQ(td->text(), "  a1&2s() ");
  const auto opt = doc.select_first("option");
  // An attribute written without a value reads as an empty string; only an absent one, such as
  // label, gives no value.
  EXPECT_EQ(opt->attr("selected"), "");
  EXPECT_EQ(opt->attr("value"), "");
  EXPECT_FALSE(opt->attr("label"));
  EXPECT_EQ(opt->name(), "option");
  const auto a = doc.select_first("a");
  // Only the HTML entity is decoded; the percent escape %2b stays as written.
  EXPECT_EQ(a->attr("href"), "DocHistoricoPopup.aspx?w=AbC%2b1&x=1");
  EXPECT_EQ(a->outer_html(),
            "<a id=\"l\" href=\"DocHistoricoPopup.aspx?w=AbC%2b1&amp;x=1\" title=\"a&nbsp;b\">t&lt;</a>");
  ASSERT_TRUE(doc.root());
  EXPECT_EQ(doc.root()->name(), "html");
  // The parent of html is the document node, which exists but is no element.
  EXPECT_EQ(doc.root()->parent()->is_element(), false);
}

TEST(Dom, FragmentsParseInBodyContext) {
  const auto frag = Document::parse_fragment(
      "<span class='court' id='c1'>Lisboa</span> <span class='court x' id='c2'>Porto</span><td>lost</td>");
  EXPECT_EQ(ids(frag.select("span.court")), (std::vector<std::string>{"c1", "c2"}));
  // A td start tag has no place in body context and is dropped, but its text stays and joins
  // "Porto".
  EXPECT_EQ(frag.root()->text(), "Lisboa Portolost");
  EXPECT_TRUE(frag.select("td").empty());
  // Empty input still gives a document with its root.
  EXPECT_TRUE(Document::parse("").root());
  EXPECT_TRUE(Document::parse_fragment("").root());
}
