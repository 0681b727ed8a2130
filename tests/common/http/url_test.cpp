#include "common/http/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace url_test {

using namespace quorvane;

TEST(PercentDecode, EscapesBecomeBytesAndAnythingElseStays) {
  struct Case {
    std::string text, bytes;
  };
  const Case cases[] = {
      {"a%2Fb", "a/b"},
      {"%c3%a9%FF", "\xC3\xA9\xFF"},  // bytes, not checked as UTF-8
      {"%41%4a%4A", "AJJ"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz1%2", "%zz1%2"},
      {"%%41", "%A"},
      {"%g1%1g", "%g1%1g"},
      {"a+b c", "a+b c"},  // not form decoding
      {std::string("%00x", 4), std::string("\0x", 2)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::percent_decode(c.text), c.bytes) << c.text;
}

}  // namespace url_test
