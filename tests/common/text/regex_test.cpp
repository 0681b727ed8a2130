#include "common/text/regex.hpp"

#include <gtest/gtest.h>

namespace regex_test {

using namespace quorvane;

TEST(Regex, FirstMatchGroupsAndUnicodeClasses) {
  auto re = common::Regex::compile("P\xC3\xA1gina\\s+(\\d+)\\s*/\\s*(\\d+)");
  ASSERT_TRUE(re) << re.error();
  auto m = re->first_match("x P\xC3\xA1gina\xC2\xA0 1/3 y P\xC3\xA1gina 2 / 2");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1], "1");
  EXPECT_EQ((*m)[2], "3");
  // \d takes any Unicode decimal digit (here Arabic-Indic).
  EXPECT_EQ(re->first_group("P\xC3\xA1gina \xD9\xA1/2", 1), "\xD9\xA1");
  EXPECT_FALSE(re->matches("Pagina 1/2"));
  EXPECT_FALSE(re->matches(""));
  // Invalid UTF-8 around a match does not stop the search.
  EXPECT_EQ(re->first_group("\xFF P\xC3\xA1gina 4/5", 2), "5");
}

TEST(Regex, OptionalGroupsAndBadPatterns) {
  auto re = common::Regex::compile("a(b)?(c)");
  ASSERT_TRUE(re);
  auto m = re->first_match("ac");
  ASSERT_TRUE(m);
  EXPECT_FALSE((*m)[1]);
  EXPECT_EQ((*m)[2], "c");
  EXPECT_EQ(re->first_group("ac", 7), std::nullopt);
  auto bad = common::Regex::compile("a(");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("offset"), std::string::npos);
}

// A search that needs a deep backtracking stack (here 200,000 repeats of a group) gives
// the same answer as on short text, whether or not the pattern runs as machine code.
TEST(Regex, DeepBacktrackingOnLongTextStillMatches) {
  auto re = common::Regex::compile("(a|b)*(c)");
  ASSERT_TRUE(re);
  std::string text;
  for (int i = 0; i < 200000; ++i) text += (i % 2 ? 'a' : 'b');
  EXPECT_EQ(re->first_group(text + "c", 2), "c");
  EXPECT_FALSE(re->matches(text));
}

}  // namespace regex_test
