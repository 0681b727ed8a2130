/*
 * Checks how Args turns the body of a command call into typed values and what its refusals say,
 * word for word. Small helpers build a body from JSON, run one decoder on it and reduce the result
 * to a string, so accepted and refused cases are compared the same way. A refusal is a lead naming
 * the key and the command, followed by the reason. The last test calls common::parse_uuid
 * directly; its reasons also appear behind such a lead when a record holds a bad id.
 */
#include "app/args.hpp"

#include <gtest/gtest.h>

namespace args_test {

using namespace quorvane;

using quorvane::Args;
using common::Json;

namespace {
// Builds a JSON call: the flag is false and the raw part stays empty. KindsAndOptionals builds the
// opposite kind by hand, with the flag true and no JSON.
shell::CallBody body(const std::string& json) {
  return shell::CallBody{false, std::make_shared<const Json>(Json::parse(json)), {}};
}

template <class F>
std::string refusal(const std::string& json, F decode) {
  auto b = body(json);
  Args args("email_set_interval", b);
  auto r = decode(args);
  // An accepted value shrinks to a fixed marker, so this shows that decoding worked but not which
  // value came out.
  return r ? std::string("<accepted>") : r.error();
}
}  // namespace

TEST(ArgsDecoding, RefusalTexts) {
  const std::string lead = "invalid args `seconds` for command `email_set_interval`: ";
  auto integer = [](Args& a) { return a.integer("seconds"); };
  // The JSON type decides, not the numeric value: 300.0 is refused although it is whole.
  // 9223372036854775807 is 2^63 - 1, the largest i64; one more is still an integer, so the reason
  // changes from "invalid type" to "invalid value". An array body and a key in another case both
  // count as a missing key.
  struct Case {
    const char* body;
    std::string expected;
  } cases[] = {
      {R"({"seconds":300})", "<accepted>"},
      {R"({"seconds":-5})", "<accepted>"},
      {R"({"seconds":300.0})", lead + "invalid type: floating point `300.0`, expected i64"},
      {R"({"seconds":"300"})", lead + "invalid type: string \"300\", expected i64"},
      {R"({"seconds":null})", lead + "invalid type: null, expected i64"},
      {R"({"seconds":true})", lead + "invalid type: boolean `true`, expected i64"},
      {R"({"seconds":[]})", lead + "invalid type: sequence, expected i64"},
      {R"({"seconds":{}})", lead + "invalid type: map, expected i64"},
      {R"({"seconds":9223372036854775807})", "<accepted>"},
      {R"({"seconds":9223372036854775808})", lead + "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({})", lead + "command email_set_interval missing required key seconds"},
      {R"([300])", lead + "command email_set_interval missing required key seconds"},
      {R"({"Seconds":300})", lead + "command email_set_interval missing required key seconds"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.body, integer), c.expected) << c.body;
}

TEST(ArgsDecoding, KindsAndOptionals) {
  // The body also holds "debug", which no call reads, so surplus keys must not disturb the others.
  auto b = body(R"({"accountId":"","folder":null,"limit":null,"flag":false,"ids":["a","b"],"x":5,"debug":1})");
  Args args("email_list_messages", b);
  // An empty string is a value, not a missing one.
  EXPECT_EQ(*args.text("accountId"), "");
  // The outer result says whether decoding worked and the optional inside whether there was a
  // value. Null and an absent key both give success with an empty optional.
  EXPECT_FALSE(args.opt_text("folder")->has_value());
  EXPECT_FALSE(args.opt_text("missing")->has_value());
  EXPECT_FALSE(args.opt_integer("limit")->has_value());
  EXPECT_EQ(*args.boolean("flag"), false);
  EXPECT_EQ(*args.texts("ids"), (std::vector<std::string>{"a", "b"}));
  // Optional forgives null and absence only; a value of the wrong type is still refused.
  EXPECT_EQ(args.opt_text("x").error(),
            "invalid args `x` for command `email_list_messages`: invalid type: integer `5`, expected a string");
  // The same null that opt_text accepts is a type error for the required form, and is not reported
  // as a missing key.
  EXPECT_EQ(args.text("folder").error(),
            "invalid args `folder` for command `email_list_messages`: invalid type: null, expected a string");
  EXPECT_EQ(args.boolean("ids").error(),
            "invalid args `ids` for command `email_list_messages`: invalid type: sequence, expected a boolean");

  // A bytes payload has no keys to look up, so even an optional read is an error here and not an
  // empty optional.
  shell::CallBody bytes{true, {}, "raw"};
  Args raw("email_sync", bytes);
  EXPECT_EQ(raw.text("accountId").error(),
            "invalid args `accountId` for command `email_sync`: command email_sync expected a value for key accountId "
            "but the IPC call used a bytes payload");
  EXPECT_TRUE(raw.opt_text("folder").error().starts_with("invalid args `folder` for command `email_sync`: command email_sync expected a value for key folder"));
}

TEST(ArgsDecoding, ListsAndPairs) {
  const std::string lead = "invalid args `suggestions` for command `email_put_suggestions`: ";
  auto pairs = [](const std::string& json) {
    auto b = body(json);
    Args a("email_put_suggestions", b);
    auto r = a.pairs("suggestions");
    // The marker carries the number of pairs, so a dropped or doubled element would show.
    return r ? std::string("<accepted:") + std::to_string(r->size()) + ">" : r.error();
  };
  EXPECT_EQ(pairs(R"({"suggestions":[]})"), "<accepted:0>");
  EXPECT_EQ(pairs(R"({"suggestions":[["c1","why"],["c2",""]]})"), "<accepted:2>");
  // Too many and too few elements have different texts: three gives "expected fewer elements in
  // array", while one or none gives "expected a tuple of size 2".
  EXPECT_EQ(pairs(R"({"suggestions":[["a","b","c"]]})"), lead + "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(pairs(R"({"suggestions":[["a"]]})"), lead + "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(pairs(R"({"suggestions":[[]]})"), lead + "invalid length 0, expected a tuple of size 2");
  EXPECT_EQ(pairs(R"({"suggestions":["ab"]})"), lead + "invalid type: string \"ab\", expected a tuple of size 2");
  // A fault deep inside the list is reported under the argument's own key, with no index of the
  // pair.
  EXPECT_EQ(pairs(R"({"suggestions":[["a",1]]})"), lead + "invalid type: integer `1`, expected a string");
  EXPECT_EQ(pairs(R"({"suggestions":{}})"), lead + "invalid type: map, expected a sequence");

  // One bad element refuses the whole list, even after a good one.
  auto b = body(R"({"folderIds":["a",2]})");
  Args a("email_commit_mailbox", b);
  EXPECT_EQ(a.texts("folderIds").error(),
            "invalid args `folderIds` for command `email_commit_mailbox`: invalid type: integer `2`, expected a string");
}

TEST(ArgsDecoding, Records) {
  // The JSON quotes are part of the string, so it can be spliced in as a value wherever a record
  // needs an id.
  const std::string id = R"("a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8")";
  auto identity = [](const std::string& json) {
    auto b = body(json);
    Args a("desktop_sync_recoveries", b);
    auto r = a.recovery_identity("identity");
    return r ? "<accepted:" + r->origin + ">" : r.error();
  };
  const std::string lead = "invalid args `identity` for command `desktop_sync_recoveries`: ";
  // The unknown member "x" is ignored, and the object form is accepted with its members by name.
  EXPECT_EQ(identity(R"({"identity":{"origin":"o","tenantId":)" + id + R"(,"userId":)" + id + R"(,"x":1}})"),
            "<accepted:o>");
  // The same record may come as an array, its members taken by position with the origin first.
  EXPECT_EQ(identity(R"({"identity":["o",)" + id + "," + id + "]}"), "<accepted:o>");
  EXPECT_EQ(identity(R"({"identity":{"origin":"o","tenantId":)" + id + "}}"), lead + "missing field `userId`");
  // Both origin and tenantId are absent here, and only origin is reported.
  EXPECT_EQ(identity(R"({"identity":{"userId":)" + id + "}}"), lead + "missing field `origin`");
  // Present members are read (in name order) before missing ones are reported.
  EXPECT_EQ(identity(R"({"identity":{"userId":"a"}})"),
            lead + "UUID parsing failed: invalid length: expected length 32 for simple format, found 1");
  // Both members are bad. tenantId comes before userId by name, so the 5 is reported and the "x"
  // is never reached.
  EXPECT_EQ(identity(R"({"identity":{"userId":"x","tenantId":5}})"),
            lead + "invalid type: integer `5`, expected a UUID string");
  // An array record must have exactly three elements; as with pairs, too short and too long are
  // worded differently.
  EXPECT_EQ(identity(R"({"identity":["o",)" + id + "]}"),
            lead + "invalid length 2, expected struct RecoveryIdentity with 3 elements");
  EXPECT_EQ(identity(R"({"identity":["o",)" + id + "," + id + ",1]}"),
            lead + "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(identity(R"({"identity":"o"})"), lead + "invalid type: string \"o\", expected struct RecoveryIdentity");

  auto options = [](const std::string& json) {
    auto b = body(json);
    Args a("citius_sync", b);
    auto r = a.sync_options("options");
    return r ? "<accepted:" + std::to_string(r->cases.size()) + ">" : r.error();
  };
  const std::string olead = "invalid args `options` for command `citius_sync`: ";
  // One list mixes an object case and an array case, and both count. The two adjacent raw strings
  // join into one JSON text.
  EXPECT_EQ(options(R"({"options":{"fetchUnread":true,"cases":[{"caseId":"c","courtCaseNumber":"1/24",)"
                    R"("knownReferences":["r"]},["d","2/24",[]]]}})"),
            "<accepted:2>");
  EXPECT_EQ(options(R"({"options":{"fetchUnread":true,"cases":[{"caseId":"c","knownReferences":[]}]}})"),
            olead + "missing field `courtCaseNumber`");
  EXPECT_EQ(options(R"({"options":{"cases":[]}})"), olead + "missing field `fetchUnread`");
  EXPECT_EQ(options(R"({"options":[true]})"), olead + "invalid length 1, expected struct SyncOptions with 2 elements");
  // A nested record reports its own struct name, while the lead still names the outer argument.
  EXPECT_EQ(options(R"({"options":{"fetchUnread":true,"cases":[["c","n"]]}})"),
            olead + "invalid length 2, expected struct SyncCaseOptions with 3 elements");
}

TEST(Uuid, FormsAndReasons) {
  // The number of groups is checked before their lengths: four groups give the count error
  // although the last one is also too long. Character positions count from 1 and include the
  // brace, so the z that is 36th in the hyphenated text is found at 37. 32 bare digits pass alone,
  // but after "urn:uuid:" they count as one group and are refused.
  struct Case {
    const char* text;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {"a1a2a3a4b1b2c1c2d1d2d3d4d5d6d7d8", nullptr},
      {"A1A2A3A4-B1B2-C1C2-D1D2-D3D4D5D6D7D8", nullptr},
      {"{a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8}", nullptr},
      {"urn:uuid:a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8", nullptr},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"123", "invalid length: expected length 32 for simple format, found 3"},
      {"a1a2a3a4b1b2c1c2d1d2d3d4d5d6d7d8aa", "invalid length: expected length 32 for simple format, found 34"},
      {"a1a2a3a4-b1b2-c1c2-d1d2d3d4d5d6d7d8", "invalid group count: expected 5, found 4"},
      {"a1a2a3a4-b1b2-c1c2-d1d2-d3d4-d5d6d7d8", "invalid group count: expected 5, found 6"},
      {"a1a2a3a-4b1b2-c1c2-d1d2-d3d4d5d6d7d8", "invalid group length in group 0: expected 8, found 7"},
      {"a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d", "invalid group length in group 4: expected 12, found 11"},
      {"g1a2a3a4b1b2c1c2d1d2d3d4d5d6d7d8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 1"},
      {"{a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7dz}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` at 37"},
      {"urn:uuid:a1a2a3a4b1b2c1c2d1d2d3d4d5d6d7d8", "invalid group count: expected 5, found 1"},
  };
  for (const auto& c : cases) {
    auto r = common::parse_uuid(c.text);
    if (!c.reason) {
      // Stops the test before r is dereferenced; the streamed r.error() is evaluated only when the
      // check fails.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      // The accepted inputs all spell the same id, so a single lower-case hyphenated text fits
      // each of them.
      EXPECT_EQ(r->to_string(), "a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8");
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.reason) << c.text;
    }
  }
}

}  // namespace args_test
