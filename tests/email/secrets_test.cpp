// Mailbox secrets: the stored JSON form, the strict reader and the credential-store phrases.
#include "email/secrets.hpp"
#include "platform/test_credentials.hpp"

#include <gtest/gtest.h>

namespace secrets_test {

using namespace quorvane;

namespace {
using namespace quorvane::email;
using platform::CredentialKey;
using platform::MemoryCredentialStore;

// Builds the key under which the functions tested here keep an account's secret, so that peek and
// put_raw reach the same entry.
const CredentialKey key(const std::string& id) { return CredentialKey{std::string(kEmailCredentialService), id}; }

TEST(MailSecrets, StoredFormIsCompactKindFirstAndRoundTrips) {
  MemoryCredentialStore store;
  // The password brings together what JSON has to escape (a quote, a backslash, a line break) and
  // a letter outside ASCII.
  const ImapSecret imap{"user", "p\"a\\s\ns \xC3\xA7", "imap.example.pt:1993"};
  ASSERT_TRUE(store_mailbox_secret(store, "a1", imap));
  EXPECT_EQ(store.peek(key("a1")),
            R"({"kind":"imap","username":"user","password":"p\"a\\s\ns )" "\xC3\xA7" R"(","host":"imap.example.pt:1993"})");
  EXPECT_EQ(load_mailbox_secret(store, "a1").value(), EmailSecret{imap});

  // An empty token and a negative expiry are ordinary values here and must be written out, not
  // dropped.
  const GraphSecret graph{"", "at", -5};
  ASSERT_TRUE(store_mailbox_secret(store, "a2", graph));
  EXPECT_EQ(store.peek(key("a2")), R"({"kind":"graph","refresh_token":"","access_token":"at","expires_at":-5})");
  EXPECT_EQ(load_mailbox_secret(store, "a2").value(), EmailSecret{graph});
  EXPECT_EQ(load_mailbox_secret(store, "a1").value(), EmailSecret{imap}) << "another account's entry is untouched";

  // No entry is a success with an empty optional, so a caller can tell an account without a secret
  // from a store that failed.
  EXPECT_FALSE(load_mailbox_secret(store, "none").value().has_value());
  EXPECT_TRUE(delete_mailbox_secret(store, "a1"));
  EXPECT_TRUE(delete_mailbox_secret(store, "a1")) << "deleting twice succeeds";
  EXPECT_FALSE(load_mailbox_secret(store, "a1").value().has_value());
}

TEST(MailSecrets, ReaderAcceptsOtherOrdersExtraKeysAndTheArrayForm) {
  const EmailSecret imap = ImapSecret{"u", "p", "h"};
  const EmailSecret graph = GraphSecret{"r", "a", -1};
  // Keys may come in any order, blanks may surround the text, and unknown keys are skipped
  // whatever they hold. A key of the other kind counts as unknown: `refresh_token` may be a number
  // in an imap secret. The array form has no names, so its order is fixed: the kind, then the
  // fields as stored.
  const std::vector<std::pair<std::string, EmailSecret>> cases = {
      {R"({"host":"h","password":"p","username":"u","kind":"imap"})", imap},
      {" \r\n{\"kind\" : \"imap\",\n \"username\":\"u\",\"password\":\"p\",\"host\":\"h\",\"x\":[1,{}]}\t", imap},
      {R"({"kind":"imap","username":"u","password":"p","host":"h","refresh_token":5})", imap},
      {R"(["imap","u","p","h"])", imap},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":-1})", graph},
  };
  for (const auto& [text, expected] : cases) {
    auto r = deserialize_email_secret(text);
    // The error is streamed only when the assertion fails, so it is not asked of a successful
    // result.
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, expected) << text;
  }
}

TEST(MailSecrets, ReaderRefusesWithItsOwnWords) {
  // Faults in `kind` or in the outer type end with a position, and its column is the length of the
  // whole text: 56 for the first row, 42 once the 14 characters of its `kind` entry are gone.
  // Faults in the other fields carry none. Array lengths leave out the kind, so three elements are
  // reported as length 2. 9223372036854775808 is one past the largest i64, and 1e9 is refused
  // because its exponent makes it floating point.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"IMAP","username":"u","password":"p","host":"h"})",
       "unknown variant `IMAP`, expected `imap` or `graph` at line 1 column 56"},
      {R"({"kind":"imap","username":"u","password":"p"})", "missing field `host`"},
      {R"({"username":"u","password":"p","host":"h"})", "missing field `kind` at line 1 column 42"},
      {R"({"kind":"imap","kind":"imap","username":"u","password":"p","host":"h"})",
       "duplicate field `kind` at line 1 column 70"},
      {R"({"kind":"imap","username":"u","username":"v","password":"p","host":"h"})", "duplicate field `username`"},
      {R"({"kind":7,"username":"u","password":"p","host":"h"})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 51"},
      {R"({"kind":"imap","username":"u","password":1,"host":"h"})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":1e9})",
       "invalid type: floating point `1000000000.0`, expected i64"},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["graph","r","a"])", "invalid length 2, expected struct variant EmailSecret::Graph with 3 elements"},
      {R"(["imap","u","p","h","x"])", "invalid length 4, expected fewer elements in array"},
      {R"("imap")", "invalid type: string \"imap\", expected internally tagged enum EmailSecret at line 1 column 6"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = deserialize_email_secret(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), expected) << text;
  }
  // Broken JSON and trailing text carry the reader's position.
  for (const std::string text : {R"({"kind":"imap")", R"({"kind":"imap","username":"u","password":"p","host":"h"} x)"}) {
    auto r = deserialize_email_secret(text);
    ASSERT_FALSE(r) << text;
    // Only the line is checked, so the wording and the column of these errors may change without
    // breaking the test.
    EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
  }
  // The nesting sits under a key the reader would otherwise skip, so the depth limit has to apply
  // to ignored values too.
  std::string deep = R"({"kind":"imap","username":"u","password":"p","host":"h","x":)" + std::string(200, '[') +
                     std::string(200, ']') + "}";
  EXPECT_TRUE(deserialize_email_secret(deep).error().starts_with("recursion limit exceeded"));
}

TEST(MailSecrets, StoreLimitsAndFailurePhrases) {
  MemoryCredentialStore store;
  // {"kind":"graph","refresh_token":"","access_token":"<n>","expires_at":0} is 68 + n units.
  const std::string fits(1280 - 68, 'a'), over(1281 - 68, 'a');
  ASSERT_TRUE(store_mailbox_secret(store, "g", GraphSecret{"", fits, 0}));
  // The empty form has 68 characters, so 1,212 letters reach 1,280 exactly and still fit. One more
  // makes 1,281 and is refused.
  EXPECT_EQ(store.peek(key("g"))->size(), 1280u);
  auto refused = store_mailbox_secret(store, "g", GraphSecret{"", over, 0});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("failed to save mailbox secret: ")) << refused.error();
  EXPECT_EQ(store.peek(key("g"))->size(), 1280u) << "the earlier entry stays";

  // Written past the serializer, as no call of the module would store broken JSON.
  store.put_raw(key("bad"), "{");
  // The entry was read but could not be parsed, so the reader's own message comes through without
  // the "failed to ..." phrase that store errors get.
  EXPECT_FALSE(load_mailbox_secret(store, "bad").error().starts_with("failed"));

  store.set_faults({.read = "locked"});
  EXPECT_TRUE(load_mailbox_secret(store, "g").error().starts_with("failed to read mailbox secret: "));
  store.set_faults({.write = "denied"});
  // The empty secret is far below the size limit, so the refusal can only come from the injected
  // fault.
  EXPECT_TRUE(store_mailbox_secret(store, "g", ImapSecret{}).error().starts_with("failed to save mailbox secret: "));
  store.set_faults({.remove = "denied"});
  EXPECT_TRUE(delete_mailbox_secret(store, "g").error().starts_with("failed to delete mailbox secret: "));
  store.set_faults({.open = "no bus"});
  // When the store cannot be opened, reading, saving and deleting all report the same phrase
  // instead of their own.
  for (auto e : {load_mailbox_secret(store, "g").error(), store_mailbox_secret(store, "g", ImapSecret{}).error(),
                 delete_mailbox_secret(store, "g").error()})
    EXPECT_TRUE(e.starts_with("failed to open secure storage: ")) << e;
}

}  // namespace

}  // namespace secrets_test
