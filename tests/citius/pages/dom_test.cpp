/*
 * Exercises the HTML document wrapper on small inline pages: parsing, selectors, attributes, text
 * and serialisation. It also compares the direct lookups by tag name, by id and by row and cell
 * with the selector engine, which serves as the reference. Elements are mostly compared through
 * their ids, so both the matches and their order are checked.
 */
#include "citius/pages/dom.hpp"

#include <gtest/gtest.h>

namespace dom_test {

using namespace quorvane;

using quorvane::citius::dom::Document;
using quorvane::citius::dom::Node;
using quorvane::citius::dom::Selector;

namespace {
// Gives "?" for a node without an id instead of skipping it, so the length of the list still
// equals the number of matches.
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
  // Three parts of the list match b2 and two plain ones match b1, but duplicates are merged.
  EXPECT_EQ(ids(doc.select("b, b, div b, #b2")), (std::vector<std::string>{"b1", "b2"}));
  // The earliest match in the page is returned, whichever part of the list it came from.
  EXPECT_EQ(doc.select_first("strong, b")->attr("id"), "b1");
  // Scoped queries see descendants only, never the scope element itself.
  const auto div = doc.select_first("div");
  ASSERT_TRUE(div);
  EXPECT_TRUE(div->select("div").empty());
  // s1 lies in the div but not in a p, so only s2 answers to "p strong".
  EXPECT_EQ(ids(div->select("p strong, b")), (std::vector<std::string>{"b1", "b2", "s2"}));
}

TEST(Dom, MalformedSelectorsMatchNothing) {
  const auto doc = Document::parse("<p id=a class=c name=n>x</p><input name='A\"B' id=i>");
  // Covers empty text, unclosed brackets, dangling combinators and commas, pseudo-classes and
  // pseudo-elements, stray or escaped quotes, the s flag, and an id that starts with a digit.
  for (const char* bad : {"", "p[id", "p[id=]", "p >", ",p", "p,", "div:not(", ":not(p)", "p::before", "#", "p.",
                          "input[name=\"A\"B\"]", "input[name=\"A\\\"B\"]", "p[id=\"a\" s]", "[", "p !", "#1a"}) {
    EXPECT_FALSE(Selector::parse(bad)) << bad;
    // A refused selector gives an empty result rather than an error, so a caller who needs to
    // notice a typing mistake must use Selector::parse.
    EXPECT_TRUE(doc.select(bad).empty()) << bad;
    EXPECT_FALSE(doc.select_first(bad)) << bad;
  }
  // The counter-check: a well-formed compound selector is accepted.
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
  // The trailing i ignores case for this one comparison; the same kind of value without it found
  // nothing just above.
  EXPECT_EQ(ids(doc.select("[id=\"ROW2_IDDOC\" i]")), (std::vector<std::string>{"row2_IdDoc"}));
  EXPECT_EQ(ids(doc.select("a[href^='mailto:']")), (std::vector<std::string>{"m"}));
  EXPECT_EQ(ids(doc.select("a[href]")), (std::vector<std::string>{"m", "h"}));
}

TEST(Dom, TextAttributesAndSerialisation) {
  const auto doc = Document::parse(
      "<table><tr><td id=c>  a<!-- no --><b>1&amp;2</b><script>s()</script> </td></tr></table>"
      "<option id=o selected value=''>x</option>"
      "<a id=l href=\"DocHistoricoPopup.aspx?w=AbC%2b1&amp;x=1\" title='a\xC2\xA0" "b'>t&lt;</a>"
      "<p i=short ID=first id=second idd=long>p</p>");
  const auto td = doc.select_first("#c");
  ASSERT_TRUE(td);
  // Script source is part of the text and comments are not, and outer spaces are kept: nothing is
  // trimmed or collapsed.
  EXPECT_EQ(td->text(), "  a1&2s() ");
  const auto opt = doc.select_first("option");
  // Present without a value and present but empty read the same; absence is a separate answer.
  EXPECT_EQ(opt->attr("selected"), "");
  EXPECT_EQ(opt->attr("value"), "");
  EXPECT_FALSE(opt->attr("label"));
  EXPECT_EQ(opt->name(), "option");
  const auto a = doc.select_first("a");
  // The entity becomes a plain ampersand, while %2b is left for whoever uses the address.
  EXPECT_EQ(a->attr("href"), "DocHistoricoPopup.aspx?w=AbC%2b1&x=1");
  // Serialising is not a copy of the source: all attribute values get double quotes, and the
  // ampersand, the no-break space and the less-than sign are escaped again.
  EXPECT_EQ(a->outer_html(),
            "<a id=\"l\" href=\"DocHistoricoPopup.aspx?w=AbC%2b1&amp;x=1\" title=\"a&nbsp;b\">t&lt;</a>");
  // A repeated attribute: the first one counts; names match whole and exactly.
  const auto p = doc.select_first("p");
  EXPECT_EQ(p->attr("id"), "first");
  // The page's p also has i and idd beside id, so a lookup that compared only a prefix would
  // return the wrong value.
  EXPECT_EQ(p->attr_view("i"), "short");
  // The parser stores attribute names in lower case and the lookup does not fold its argument, so
  // "ID" finds nothing although the page wrote it that way.
  EXPECT_FALSE(p->attr("ID"));
  EXPECT_FALSE(p->attr(""));
  // The id lookup must agree with attr: the element is found under its first id and not under the
  // repeated one.
  EXPECT_EQ(doc.elements_with_id("first").size(), 1u);
  EXPECT_TRUE(doc.elements_with_id("second").empty());
  ASSERT_TRUE(doc.root());
  EXPECT_EQ(doc.root()->name(), "html");
  EXPECT_EQ(doc.root()->parent()->is_element(), false);
}

TEST(Dom, FragmentsParseInBodyContext) {
  const auto frag = Document::parse_fragment(
      "<span class='court' id='c1'>Lisboa</span> <span class='court x' id='c2'>Porto</span><td>lost</td>");
  EXPECT_EQ(ids(frag.select("span.court")), (std::vector<std::string>{"c1", "c2"}));
  // The dropped td leaves its text behind, and the space between the two spans is kept.
  EXPECT_EQ(frag.root()->text(), "Lisboa Portolost");
  EXPECT_TRUE(frag.select("td").empty());
  // Empty input still gives a document with its root.
  EXPECT_TRUE(Document::parse("").root());
  EXPECT_TRUE(Document::parse_fragment("").root());
}

// The readers' direct walks answer exactly what the selector engine answers for the
// selectors they stand in for, in standards and quirks mode, with nested and repeated
// matches, odd letter case, inputs without values, and tags of the page's own.
TEST(Dom, DirectWalksMatchTheSelectorEngine) {
  // The first page has a table nested in a cell, a tr outside any table that the parser drops, ids
  // differing only in case, and repeated input names. The second repeats an id in other letter
  // cases; the third has an invented tag nested in itself.
  const std::vector<std::string> pages = {
      "<!DOCTYPE html><table id=dgHist><tr id=r1><td id=c1>a<b id=b0>x</b></td><td id=c2><table><tr id=r2>"
      "<td id=c3>n</td></tr></table></td></tr><tr id=r3><td id=c4><strong id=s1>y</strong><b id=b1>z</b></td>"
      "</tr></table><div id=DGHIST><tr id=stray></tr></div><input name=btnPSeguinte id=i1>"
      "<input name=pindex value=3 id=i2><input NAME=pindex value=4 id=i3><input name=BTNPSEGUINTE value=x id=i4>",
      // Quirks mode (no doctype): ids compare without regard to ASCII case.
      "<table id=dgHist><tr id=r1><td id=c1>1</td></tr></table><table id=DGHIST><tr id=r2><td id=c2>2</td></tr>"
      "</table><span id=dghist><b id=b1>q</b></span><input name=txtLID value='' id=i1>",
      "<!DOCTYPE html><p id=p>no tables, <i>no</i> inputs<x-cell id=x1><x-cell id=x2></x-cell></x-cell></p>",
  };
  for (const auto& html : pages) {
    const auto doc = Document::parse(html);
    // "nosuchtag" checks that both sides agree on an empty result as well.
    for (const char* name : {"td", "tr", "input", "b", "table", "x-cell", "nosuchtag"})
      EXPECT_EQ(ids(doc.elements_named(name)), ids(doc.select(name))) << name << " in " << html;
    // The three spellings of dgHist are distinct in standards mode but find the same elements in
    // quirks mode, so the walk has to know the document's mode.
    for (const char* id : {"dgHist", "DGHIST", "dghist", "btnPSeguinte", "r1", "nope"})
      EXPECT_EQ(ids(doc.elements_with_id(id)), ids(doc.select(std::string("#") + id))) << id << " in " << html;
    // Nested tables are visited on their own too. The third page has no table, so only its name
    // and id lookups are compared.
    for (const auto& table : doc.select("table")) {
      std::vector<std::string> walked, engine;
      // Each row is flattened to its id and its cells' ids. For the first page's outer table this
      // gives "r1:c1,c2,c3,", "r2:c3," and "r3:c4,": c3 lies in the nested table, so it counts for
      // both r1 and r2.
      for (const auto& [row, cells] : table.groups("tr", "td"))
        walked.push_back(row.attr("id").value_or("?") + ":" + [&] {
          std::string s;
          for (const auto& c : cells) s += c.attr("id").value_or("?") + ",";
          return s;
        }());
      // The reference side asks the engine for the rows and then for all cells below each one,
      // written in the same form.
      for (const auto& row : table.select("tr"))
        engine.push_back(row.attr("id").value_or("?") + ":" + [&] {
          std::string s;
          for (const auto& c : row.select("td")) s += c.attr("id").value_or("?") + ",";
          return s;
        }());
      EXPECT_EQ(walked, engine) << html;
      for (const auto& node : table.select("td, tr")) {
        // The order of the names does not matter: in row r3 the strong s1 comes before the b b1,
        // so s1 is expected although "b" is named first.
        const auto first = node.first_element_named({"b", "strong"});
        const auto engine_first = node.select_first("b, strong");
        // Presence is compared first, since the nodes themselves can only be compared when both
        // sides found one.
        EXPECT_EQ(first.has_value(), engine_first.has_value()) << html;
        if (first && engine_first) {
          EXPECT_EQ(*first, *engine_first);
        }
        EXPECT_EQ(node.is_named("td"), node.name() == "td");
      }
    }
  }
}

}  // namespace dom_test
