/*
 * Checks how the sync client's records are turned into JSON text and read back. The first test
 * fixes the written bytes, the second reads those and other accepted spellings, and the third
 * lists what the readers refuse and with which message. The rest cover the write target, which is
 * recognized by its keys, and the rules for item names and header texts. Most readers take a
 * parsed tree, while parse_session and parse_catalogue start from text.
 */
#include "desktop_sync/client/records.hpp"

#include "common/http/http_client.hpp"
#include "common/strict_json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace records_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using common::Json;

namespace {

// Throws on a bad fixture so that it can be used inside expressions; gtest reports the exception
// as a failure of that test, and a typing error is not mistaken for a reader's refusal.
Json tree(std::string_view text) {
  auto j = common::parse_json(text);
  if (!j) throw std::runtime_error("test fixture is not JSON: " + j.error().message);
  return *j;
}

const common::Uuid kA = *common::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
const common::Uuid kB = *common::parse_uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");

}  // namespace

// Compares exact text, including key order, because the text and tree forms of the same record
// order their keys differently.
TEST(Records, WrittenFormsAreExact) {
  Item folder{.id = "case:1", .parent = "matter:\"m\"", .name = "Caso\n1 é", .available = true};
  Item file{.id = "document:2",
            .parent = "case:1",
            .name = "a.pdf",
            .revision = "r2",
            .size = -1,
            .available = false,
            .case_id = "c",
            .metadata_version = "m7"};
  // Empty optionals are written as null, not left out, and the keys are in snake case. Quotes and
  // line breaks are escaped, while é stays as UTF-8.
  EXPECT_EQ(serialize_item(folder),
            R"({"id":"case:1","parent":"matter:\"m\"","name":"Caso\n1 é","revision":null,"size":null,)"
            R"("available":true,"case_id":null,"metadata_version":null})");

  // The map keys are deliberately unrelated to the ids of the items, which shows that the order
  // comes from the key alone.
  Listing listing{.items = {{"b", file}, {"B", folder}, {"ab", folder}, {"a", folder}}, .checkpoint = ""};
  std::string written = serialize_listing(listing);
  // Keys in byte order: upper case before lower case, a prefix before its extensions.
  EXPECT_LT(written.find("\"B\":"), written.find("\"a\":"));
  EXPECT_LT(written.find("\"a\":"), written.find("\"ab\":"));
  EXPECT_LT(written.find("\"ab\":"), written.find("\"b\":"));
  EXPECT_TRUE(written.starts_with("{\"items\":{\"B\":{\"id\":\"case:1\""));
  EXPECT_TRUE(written.ends_with(R"("case_id":"c","metadata_version":"m7"}},"checkpoint":""})"));

  // The entries are given with root first but written with case:1 first, in key order.
  EXPECT_EQ(serialize_catalogue({{"root", Listing{.items = {}, .checkpoint = "k"}}, {"case:1", Listing{}}}),
            R"({"case:1":{"items":{},"checkpoint":""},"root":{"items":{},"checkpoint":"k"}})");

  // The largest 64-bit unsigned value must appear digit for digit; a detour through double would
  // round it.
  EXPECT_EQ(serialize_stamp({.created = 18446744073709551615ull, .updated = 0, .size = 12}),
            R"({"created":18446744073709551615,"updated":0,"size":12})");

  auto replace = WriteTarget::replace("d", "r");
  auto create = WriteTarget::create("folder:x", "n");
  // The text form puts documentId first, and parent before name. The tree form two lines down
  // sorts its keys, so baseRevision and name come first.
  EXPECT_EQ(serialize_write_target_text(replace), R"({"documentId":"d","baseRevision":"r"})");
  EXPECT_EQ(serialize_write_target_text(create), R"({"parent":"folder:x","name":"n"})");
  EXPECT_EQ(compact_json(serialize_write_target(replace)), R"({"baseRevision":"r","documentId":"d"})");
  EXPECT_EQ(compact_json(serialize_write_target(create)), R"({"name":"n","parent":"folder:x"})");

  EXPECT_EQ(serialize_write_result({kA, kB}),
            R"({"documentId":"0f8fad5b-d9cb-469f-a165-70867728950e","versionId":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})");

  Session s{.credential = "tok\"1", .tenant_id = kA, .user_id = kB, .origin = "https://files.example"};
  EXPECT_EQ(serialize_session(s),
            R"({"credential":"tok\"1","tenantId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("userId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","origin":"https://files.example"})");

  // The target is embedded in its tree form, hence baseRevision ahead of documentId.
  EXPECT_EQ(intent_body(kA, 42, replace),
            R"({"operation":"0f8fad5b-d9cb-469f-a165-70867728950e","size":42,)"
            R"("target":{"baseRevision":"r","documentId":"d"}})");
  Intent intent{.upload_id = kB, .case_id = kA, .upload = std::nullopt, .result = {kA, kB}};
  // Confirming names the target more briefly than the intent did. A replacement gives its
  // documentId; a creation has no document of its own to name, so the next check expects the
  // caseId taken from the intent.
  EXPECT_EQ(confirm_body(kA, replace, intent),
            R"({"operation":"0f8fad5b-d9cb-469f-a165-70867728950e","target":{"documentId":"d"},)"
            R"("uploadId":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})");
  EXPECT_EQ(confirm_body(kA, create, intent),
            R"({"operation":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("target":{"caseId":"0f8fad5b-d9cb-469f-a165-70867728950e"},)"
            R"("uploadId":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})");

  MetadataRequest move{.operation = kA, .item = "document:1", .base_metadata = "m1", .parent = "folder:2",
                       .name = std::nullopt, .display_name = "a.pdf"};
  // A pure move has no new name, and the key is then absent altogether, unlike the nulls that
  // serialize_item writes.
  EXPECT_EQ(metadata_request_body(move),
            R"({"operation":"0f8fad5b-d9cb-469f-a165-70867728950e","item":"document:1","baseMetadata":"m1",)"
            R"("parent":"folder:2","displayName":"a.pdf"})");
  move.name = "b.pdf";
  move.display_name = "b.pdf";
  EXPECT_NE(metadata_request_body(move).find(R"("parent":"folder:2","name":"b.pdf","displayName":"b.pdf"})"),
            std::string::npos);
}

// Reads records in forms other than the written one, then compares values or writes them again to
// show that nothing was lost.
TEST(Records, ReadBackEqualsWhatWasWritten) {
  auto minimal = deserialize_item(tree(R"({"available":false,"name":"n","parent":"root","id":"matter:1"})"));
  ASSERT_TRUE(minimal) << minimal.error().message;
  // Absent optional fields read as empty, just as the nulls do when the written form is read back
  // below.
  EXPECT_FALSE(minimal->revision || minimal->size || minimal->case_id || minimal->metadata_version);
  auto again = deserialize_item(tree(serialize_item(*minimal)));
  ASSERT_TRUE(again);
  EXPECT_TRUE(item_eq(*minimal, *again));

  // Both spellings of caseId and metadataVersion are accepted, but writing gives the snake case
  // ones. The size is the largest signed 64-bit value, and the unknown nested field is ignored.
  auto aliases = deserialize_item(
      tree(R"({"id":"d","parent":"p","name":"n","available":true,"caseId":"c","metadataVersion":"v",)"
           R"("revision":"r","size":9223372036854775807,"extra":{"deep":[1,{"x":null}]}})"));
  ASSERT_TRUE(aliases) << aliases.error().message;
  EXPECT_EQ(aliases->case_id, "c");
  EXPECT_EQ(aliases->metadata_version, "v");
  EXPECT_EQ(aliases->size, INT64_MAX);
  EXPECT_NE(serialize_item(*aliases).find(R"("case_id":"c","metadata_version":"v")"), std::string::npos);

  // Differs from the original in one optional field, so a comparison that overlooked the metadata
  // version would fail here.
  Item other = *aliases;
  other.metadata_version.reset();
  EXPECT_FALSE(item_eq(*aliases, other));

  auto stamp = deserialize_stamp(tree(R"({"size":3,"updated":2,"created":1,"x":-1})"));
  ASSERT_TRUE(stamp);
  // Fields are matched by key and not by position: the text gives size 3 first, yet the result is
  // created 1, updated 2, size 3.
  EXPECT_EQ(*stamp, (Stamp{1, 2, 3}));

  // UUIDs are accepted without hyphens and in upper case; the next session uses braces and the
  // urn:uuid: prefix. All four spellings lead to the same two values.
  auto simple = parse_session(R"({"credential":"c","tenantId":"0f8fad5bd9cb469fa16570867728950e",)"
                              R"("userId":"7C9E6679-7425-40DE-944B-E07FC1F90AE7"})");
  ASSERT_TRUE(simple) << simple.error().message;
  EXPECT_EQ(simple->tenant_id, kA);
  EXPECT_EQ(simple->user_id, kB);
  auto session = parse_session(R"({"credential":"c","tenantId":"{0F8FAD5B-D9CB-469F-A165-70867728950E}",)"
                               R"("userId":"urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7","more":1})");
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->tenant_id, kA);
  EXPECT_EQ(session->user_id, kB);
  // A session text without an origin is valid and gives an empty one; the reader does not treat
  // the absence as an error.
  EXPECT_EQ(session->origin, "");

  // The array form of a Listing, and a catalogue round trip.
  auto catalogue = parse_catalogue(R"( {"root":[{"matter:1":{"id":"matter:1","parent":"root","name":"M",)"
                                   R"("available":true}},"cp"],"case:2":{"checkpoint":"","items":{}}} )");
  ASSERT_TRUE(catalogue) << catalogue.error().message;
  // The root entry is written as an array of two, items first and checkpoint second, next to an
  // entry in the usual object form with its keys reversed.
  EXPECT_EQ(catalogue->at("root").checkpoint, "cp");
  auto reread = parse_catalogue(serialize_catalogue(*catalogue));
  ASSERT_TRUE(reread);
  // Comparing the written texts is enough, because equal catalogues are written in the same key
  // order.
  EXPECT_EQ(serialize_catalogue(*reread), serialize_catalogue(*catalogue));
  EXPECT_TRUE(parse_catalogue("{}").has_value());
}

// Each case names a reader, a JSON text and a part of the expected message, so a refusal for the
// wrong reason fails as well.
TEST(Records, ReaderRefusals) {
  using Reader = std::function<std::optional<std::string>(const Json&)>;
  auto err = [](auto decoded) -> std::optional<std::string> {
    if (decoded) return std::nullopt;
    return decoded.error().message;
  };
  // These wrappers hide the different record types behind one signature. The table stores pointers
  // to them, so they have to outlive it.
  const Reader item = [&](const Json& j) { return err(deserialize_item(j)); };
  const Reader stamp = [&](const Json& j) { return err(deserialize_stamp(j)); };
  const Reader listing = [&](const Json& j) { return err(deserialize_listing(j)); };
  const Reader session = [&](const Json& j) { return err(deserialize_session(j)); };
  const Reader page = [&](const Json& j) { return err(deserialize_page(j)); };
  const Reader metadata = [&](const Json& j) { return err(deserialize_metadata_result(j)); };
  const Reader folder = [&](const Json& j) { return err(deserialize_folder_result(j)); };
  const Reader path = [&](const Json& j) { return err(deserialize_path_response(j)); };
  const Reader intent = [&](const Json& j) { return err(deserialize_intent(j)); };
  const Reader result = [&](const Json& j) { return err(deserialize_write_result(j)); };

  const std::string base = R"("id":"d","parent":"p","name":"n")";
  const std::string ids = R"("documentId":"0f8fad5b-d9cb-469f-a165-70867728950e","versionId":"7c9e6679-7425-40de-944b-e07fc1f90ae7")";
  const std::string intent_ids = R"("uploadId":"0f8fad5b-d9cb-469f-a165-70867728950e","caseId":"0f8fad5b-d9cb-469f-a165-70867728950e",)" + ids;
  struct Case {
    const Reader* reader;
    std::string text;
    std::string message;  // a part of the refusal
  };
  // Numbers are judged by notation and range: 1e3 is refused although it equals 1000,
  // 9223372036854775808 is one more than i64 holds, and 18446744073709551616 is one more than u64
  // holds and so arrives as floating point. A field given under both of its spellings is a
  // duplicate even if the second value is null. A required field that is null is a wrong type, not
  // a missing field.
  const Case cases[] = {
      {&item, R"("x")", "expected struct Item"},
      {&item, "null", "expected struct Item"},
      {&item, "{" + base + "}", "missing field `available`"},
      {&item, R"({"parent":"p","name":"n","available":true})", "missing field `id`"},
      {&item, "{" + base + R"(,"available":null})", "invalid type: null"},
      {&item, R"({"id":null,"parent":"p","name":"n","available":true})", "invalid type: null"},
      {&item, "{" + base + R"(,"available":true,"size":1.5})", "floating point"},
      {&item, "{" + base + R"(,"available":true,"size":1e3})", "floating point"},
      {&item, "{" + base + R"(,"available":true,"size":9223372036854775808})", "expected i64"},
      {&item, "{" + base + R"(,"available":true,"size":"1"})", "expected i64"},
      {&item, "{" + base + R"(,"available":true,"caseId":"a","case_id":"b"})", "duplicate field `case_id`"},
      {&item, "{" + base + R"(,"available":true,"metadata_version":"a","metadataVersion":null})",
       "duplicate field `metadata_version`"},
      {&item, "{" + base + R"(,"available":1})", "expected a boolean"},
      {&stamp, R"({"created":1,"updated":2,"size":-1})", "expected u64"},
      {&stamp, R"({"created":1,"updated":2,"size":1.0})", "floating point"},
      {&stamp, R"({"created":18446744073709551616,"updated":2,"size":1})", "floating point"},
      {&stamp, R"({"created":1})", "missing field `updated`"},
      {&stamp, "[1,2,3]", "expected struct Stamp"},
      {&listing, R"({"items":{}})", "missing field `checkpoint`"},
      {&listing, R"({"items":{"a":{"id":"a"}},"checkpoint":""})", "missing field `parent`"},
      {&listing, R"({"items":[],"checkpoint":""})", "expected a map"},
      {&listing, R"([{}])", "invalid length 1"},
      {&session, R"({"tenantId":"0f8fad5b-d9cb-469f-a165-70867728950e","userId":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
       "missing field `credential`"},
      {&session, R"({"credential":"c","tenantId":"not-a-uuid","userId":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
       "UUID parsing failed"},
      {&page, R"({"items":[]})", "missing field `removed`"},
      {&page, R"({"items":[],"removed":[1]})", "expected a string"},
      {&page, R"({"items":[{"id":"x"}],"removed":[]})", "missing field `parent`"},
      {&page, R"({"items":[],"removed":[],"cursor":5})", "expected a string"},
      {&metadata, R"({"id":"i","parent":"p","name":"n"})", "missing field `metadataVersion`"},
      {&metadata, R"({"id":"i","parent":"p","name":"n","metadataVersion":null})", "invalid type: null"},
      {&folder, R"({"id":"folder-7"})", "UUID parsing failed"},
      {&path, R"({"ancestor":["root"]})", "missing field `ancestors`"},
      {&intent, "{" + ids + R"(,"uploadId":"0f8fad5b-d9cb-469f-a165-70867728950e"})", "missing field `caseId`"},
      {&intent, "{" + intent_ids + R"(,"upload":{"url":"/relative","contentType":"a","preconditionHeader":"b","preconditionValue":"c"}})",
       "an absolute URL"},
      {&intent, "{" + intent_ids + R"(,"upload":{"url":"https://u.example/","contentType":"a","preconditionHeader":"b"}})",
       "missing field `preconditionValue`"},
      {&result, R"({"documentId":"0f8fad5b-d9cb-469f-a165-70867728950e"})", "missing field `versionId`"},
      {&result, R"({"documentId":"0f8fad5b-d9cb-469f-a165-70867728950e","versionId":7})", "expected UUID text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The fixture has to be valid JSON, since tree throws otherwise; malformed text is tested
    // separately below.
    auto message = (*c.reader)(tree(c.text));
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find(c.message), std::string::npos) << *message;
  }
  // Not even JSON, or JSON with a repeated key at any depth: refused before any record.
  for (const char* text : {"", "{\"a\":1", "{}x", R"({"root":{"items":{},"items":{},"checkpoint":""}})",
                           R"({"root":{"items":{"a":{"id":"a","id":"b","parent":"root","name":"n","available":true}},"checkpoint":""}})"})
    EXPECT_FALSE(parse_catalogue(text).has_value()) << text;
}

// The target carries no tag, so the reader tries parent and name first and then documentId and
// baseRevision.
TEST(Records, WriteTargetIsToldByItsKeys) {
  struct Case {
    std::string text;
    std::optional<WriteTarget> expected;  // none: the untagged mismatch
  };
  // With both pairs present the result is a creation. If name is the number 3, that reading fails
  // and the other pair is used. Empty strings are valid and unknown keys are ignored, but a
  // missing or null member leaves no reading that fits.
  const Case cases[] = {
      {R"({"parent":"p","name":"n"})", WriteTarget::create("p", "n")},
      {R"({"documentId":"d","baseRevision":"r"})", WriteTarget::replace("d", "r")},
      {R"({"documentId":"d","baseRevision":"r","parent":"p","name":"n"})", WriteTarget::create("p", "n")},
      {R"({"parent":"p","name":3,"documentId":"d","baseRevision":"r"})", WriteTarget::replace("d", "r")},
      {R"({"parent":"","name":"","x":[{}]})", WriteTarget::create("", "")},
      {R"({"documentId":"","baseRevision":""})", WriteTarget::replace("", "")},
      {R"({"documentId":"d"})", std::nullopt},
      {R"({"parent":"p","name":null})", std::nullopt},
      {R"(["p","n"])", std::nullopt},
      {R"("p")", std::nullopt},
      {"7", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = deserialize_write_target(tree(c.text));
    if (c.expected) {
      ASSERT_TRUE(t.has_value()) << t.error().message;
      EXPECT_EQ(*t, *c.expected);
      // Both written forms, the text and the tree, must read back to the same target despite their
      // different key order.
      EXPECT_EQ(*deserialize_write_target(tree(serialize_write_target_text(*t))), *t);
      EXPECT_EQ(*deserialize_write_target(serialize_write_target(*t)), *t);
    } else {
      ASSERT_FALSE(t.has_value());
      // One fixed message covers all mismatches, because no single field can be blamed when
      // neither reading fits.
      EXPECT_EQ(t.error().message, kWriteTargetMismatch);
    }
  }
}

TEST(Records, SafeItemNamesAndHeaderTexts) {
  // Refused are the empty name, the two directory references, and names with a slash, backslash,
  // colon or zero byte. The length 3 keeps the zero byte in the string.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:", std::string("a\0b", 3)})
    EXPECT_FALSE(is_safe_item_name(name)) << name;
  // Three dots, a leading dot, a lone space, and the characters ? and * are all allowed, so the
  // rule is narrower than what some file systems forbid.
  for (std::string name : std::vector<std::string>{"...", ".hidden", "Relatório final?.pdf", "a*b", " "}) EXPECT_TRUE(is_safe_item_name(name)) << name;

  EXPECT_TRUE(common::is_http_field_value("\"etag-1\"\tW/x é"));
  // Carriage return, line feed, zero and 0x7f are refused in a value, whereas the tab, the quotes
  // and the bytes of é in the accepted text above may stand.
  for (const std::string& v : std::vector<std::string>{"a\rb", "a\nb", std::string("a\0b", 3), "a\x7f"}) EXPECT_FALSE(common::is_http_field_value(v));
  EXPECT_TRUE(common::is_http_token("If-Match"));
  // A header name follows a stricter rule than a value: it may not be empty, and a space, a colon,
  // a line break or a non-ASCII letter rules it out.
  for (std::string n : std::vector<std::string>{"", "If Match", "X:Y", "X\r\nY", "é"}) EXPECT_FALSE(common::is_http_token(n)) << n;
}

}  // namespace records_test
