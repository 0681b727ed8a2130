#include "common/text/utf8.hpp"

#include <gtest/gtest.h>

namespace utf8_test {

using namespace quorvane;

// The first character of each text: its value, length and validity.
TEST(Utf8, FirstCharacterOfEachText) {
  struct Case {
    std::string_view text;
    char32_t value;
    std::size_t len;
    bool valid;
  } cases[] = {
      {std::string_view("\0x", 2), 0, 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xEF\xBF\xBE", 0xFFFE, 3, true},  // a noncharacter is still a character
      {"\xE2\x82", 0xFFFD, 2, false},     // the text ends inside the sequence
      {"\xF0\x9F\x98" "A", 0xFFFD, 3, false},
      {"\xC0\xAF", 0xFFFD, 1, false},     // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false}, // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"\x80", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const auto got = common::utf8_next(c.text, 0);
    EXPECT_EQ(got.value, c.value) << testing::PrintToString(c.text);
    EXPECT_EQ(got.len, c.len) << testing::PrintToString(c.text);
    EXPECT_EQ(got.valid, c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, ValidAndLossy) {
  EXPECT_TRUE(common::utf8_valid(""));
  EXPECT_TRUE(common::utf8_valid(std::string_view("a\0\xC3\xA9", 4)));
  EXPECT_FALSE(common::utf8_valid("ok\xE2\x82"));
  EXPECT_EQ(common::utf8_lossy("a\xF0\x9F\x98" "b\xFF"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace utf8_test
