#include "common/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace strict_json_test {

using namespace quorvane;

using common::JsonError;
using common::JsonLimits;
using common::parse_json;

TEST(StrictJson, RefusalsTable) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(300, '}');
    return s;
  }();
  struct Case {
    std::string text;
    JsonError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"", JsonError::Kind::Syntax, ""},
      {"{\"a\":1", JsonError::Kind::Syntax, ""},
      {"{\"a\":1} x", JsonError::Kind::Syntax, ""},
      {"{\"seconds\":1e400}", JsonError::Kind::Syntax, "number overflow"},
      {"{\"a\":1,\"a\":2}", JsonError::Kind::DuplicateKey, "duplicate key `a`"},
      {"{\"x\":[{\"b\":{\"c\":1,\"c\":1}}]}", JsonError::Kind::DuplicateKey, "duplicate key `c`"},
      {deep, JsonError::Kind::TooDeep, "nesting deeper than 256 levels"},
      {deep_objects, JsonError::Kind::TooDeep, "nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
}

TEST(StrictJson, LimitsOnSizeAndValues) {
  auto big = parse_json("[1,2,3]", JsonLimits{.max_bytes = 6});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, JsonError::Kind::TooLarge);
  // Four values: the array and its three members.
  EXPECT_TRUE(parse_json("[1,2,3]", JsonLimits{.max_values = 4}));
  auto many = parse_json("[1,2,3]", JsonLimits{.max_values = 3});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind, JsonError::Kind::TooManyValues);
  // Exactly at the depth limit is fine.
  EXPECT_TRUE(parse_json(std::string(256, '[') + std::string(256, ']')));
}

TEST(StrictJson, ValuesKeepTheirOrderAndKinds) {
  auto r = parse_json(R"({"z":1,"a":[true,null,"t",-5,18446744073709551615,1.5,100000000000000000000],"m":{}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"z":1,"a":[true,null,"t",-5,18446744073709551615,1.5,1e+20],"m":{}})");
  EXPECT_TRUE((*r)["a"][3].is_number_integer());
  EXPECT_TRUE((*r)["a"][4].is_number_unsigned());
  // An integer beyond 64 bits is read as a float, so integer readers refuse it.
  EXPECT_TRUE((*r)["a"][6].is_number_float());
}

TEST(StrictJson, DuplicatesMayBeAllowedLastWins) {
  auto r = parse_json(R"({"a":1,"b":2,"a":{"c":3}})", JsonLimits{.allow_duplicate_keys = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"a":{"c":3},"b":2})");
}

TEST(StrictJson, AWideObjectIsRead) {
  // Quadratic insertion would take minutes here.
  std::string s = "{";
  for (int i = 0; i < 300000; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  s += "}";
  auto r = parse_json(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 300000u);
  EXPECT_EQ((*r)["k299999"], 0);
}

TEST(StrictJson, RepeatsOfTheTopLevelObjectAreNoted) {
  auto top = common::parse_json_noting_repeats(R"({"a":1,"b":{"c":1,"c":2},"a":3,"b":4})");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->repeated_top_key, "a");  // the first repeat; the nested one is not a top-level repeat
  EXPECT_EQ(top->value, (common::Json{{"a", 3}, {"b", 4}}));
  auto nested = common::parse_json_noting_repeats(R"({"b":{"c":1,"c":2}})");
  ASSERT_TRUE(nested);
  EXPECT_FALSE(nested->repeated_top_key);
  EXPECT_EQ(nested->value["b"]["c"], 2);
  EXPECT_EQ(common::parse_json_noting_repeats(std::string(300, '[') + std::string(300, ']')).error().kind,
            common::JsonError::Kind::TooDeep);
}

// A tree checked against the limits is refused exactly when its own text would be, with
// the reader's message: what a writer lets through, the reader takes back.
TEST(StrictJson, CheckedTreesAgreeWithTheReader) {
  const JsonLimits limits{.max_bytes = 1 << 20, .max_depth = 4, .max_values = 8};
  const std::string texts[] = {
      "[[[1]]]",          "[[[[1]]]]",         "[[[[[1]]]]]",     "{\"a\":{\"b\":{\"c\":{}}}}", "{\"a\":{\"b\":{\"c\":{\"d\":[]}}}}",
      "[1,2,3,4,5,6,7]",  "[1,2,3,4,5,6,7,8]", "{\"a\":[1,2],\"b\":{\"c\":[3,4]}}", "7", "[]",
  };
  for (const auto& text : texts) {
    auto read = parse_json(text, limits);
    auto tree = parse_json(text);
    ASSERT_TRUE(tree) << text;
    auto checked = common::check_json_limits(*tree, limits);
    EXPECT_EQ(read.has_value(), checked.has_value()) << text;
    if (!read && !checked) {
      EXPECT_EQ(read.error().kind, checked.error().kind) << text;
      EXPECT_EQ(read.error().message, checked.error().message) << text;
    }
  }
  // A tree far deeper than the bound is refused at the bound.
  common::Json deep = 1;
  for (int i = 0; i < 1000; ++i) {
    common::Json outer = common::Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(common::check_json_limits(deep, limits).error().message, "nesting deeper than 4 levels");
}

}  // namespace strict_json_test
