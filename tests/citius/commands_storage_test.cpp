// The stored portal credentials and preference, and the settings commands on them.
#include "citius/commands.hpp"
#include "citius/credentials.hpp"
#include "common/json.hpp"
#include "platform/test_credentials.hpp"

#include <gtest/gtest.h>

namespace commands_storage_test {

using namespace quorvane;

namespace {
using namespace quorvane::citius;
using platform::MemoryCredentialStore;

// Checks how the portal credentials and the preference are written to a credential store as JSON,
// how they are read back, and what the status command makes of them. Both entries share one
// service name but have separate keys, so each can be missing, damaged or cleared without touching
// the other. The store is in memory and belongs to a single test or case; put_raw and peek reach
// its raw text past the load and store functions, and set_faults makes chosen operations fail.
// Since different failures share one error code, they are told apart by how their messages begin.
const platform::CredentialKey kCreds{"tech.tessary.quorvane.citius", "credentials"};
const platform::CredentialKey kPrefs{"tech.tessary.quorvane.citius", "preferences"};

// rfind with start position 0 can match only at the very beginning, which makes it a prefix test.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

TEST(CitiusCredentials, StoredUntrimmedAndReadBack) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store_citius_credentials(store, {" adv.silva ", "p\"w\\é"}));
  EXPECT_EQ(store.peek(kCreds), std::optional<std::string>(R"({"username":" adv.silva ","password":"p\"w\\é"})"));
  auto back = load_citius_credentials(store);
  // There are two levels: the outer result says whether the store could be read, the inner
  // optional whether anything is stored.
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->username, " adv.silva ");
  EXPECT_EQ((*back)->password, "p\"w\\é");

  // A password of blanks is a password.
  EXPECT_TRUE(store_citius_credentials(store, {"u", "   "}));
}

TEST(CitiusCredentials, ValidationRefusesAndKeepsTheEarlierEntry) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store_citius_credentials(store, {"kept", "pw"}));
  // The second user name is a no-break space in UTF-8 followed by a tab, so blankness is not
  // limited to ASCII spaces. A password, by contrast, is refused only when it is empty.
  const CitiusCredentials refused[] = {{"   ", "pw"}, {"\xc2\xa0\t", "pw"}, {"u", ""}, {"", ""}};
  for (const auto& c : refused) {
    auto r = store_citius_credentials(store, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(r.error().message, "username and password are required");
  }
  // Validation comes before writing, so four refused attempts leave the first entry in place.
  EXPECT_EQ((*load_citius_credentials(store))->username, "kept");
}

TEST(CitiusCredentials, StoredTextsAndHowTheyRead) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Unknown fields, surrounding whitespace and the order of the fields do not matter. A missing
  // field, a wrong type, text after the object, a repeated field, an array or an empty text is
  // refused.
  const Case cases[] = {
      {R"({"username":"u","password":"p","extra":[1,{"x":null}]})", true},
      {"  {\"password\":\"p\",\"username\":\"u\"} \n\t", true},
      {R"({"username":"u"})", false},
      {R"({"username":"u","password":5})", false},
      {R"({"username":"u","password":"p"} x)", false},
      {R"({"username":"u","password":"p","username":"v"})", false},
      {R"(["u","p"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    store.put_raw(kCreds, c.text);
    auto r = load_citius_credentials(store);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().code, CitiusErrorCode::UnexpectedResponse);
      EXPECT_TRUE(starts_with(r.error().message, "failed to parse stored credentials: ")) << r.error().message;
    }
  }
}

TEST(CitiusPreferences, StoredTextsAndHowTheyRead) {
  struct Case {
    const char* text;
    std::optional<bool> fetch_unread;  // nullopt: refused
  };
  // An absent field means false, but a field that is present must be a real boolean: null, 1 and
  // "true" are refused, not converted. A repeated field is an error, so neither of its values
  // wins.
  const Case cases[] = {
      {"{}", false},
      {R"({"fetchUnread":true})", true},
      {R"({"fetchUnread":false,"other":"x"})", false},
      {R"({"fetchUnread":1})", std::nullopt},
      {R"({"fetchUnread":null})", std::nullopt},
      {R"({"fetchUnread":"true"})", std::nullopt},
      {R"({"fetchUnread":true,"fetchUnread":false})", std::nullopt},
      {R"({"fetchUnread":true}])", std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    store.put_raw(kPrefs, c.text);
    auto r = load_citius_preferences(store);
    // This has to be an ASSERT, because the branch below dereferences the expected value whenever
    // loading succeeded.
    ASSERT_EQ(r.has_value(), c.fetch_unread.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->fetch_unread, *c.fetch_unread) << c.text;
    } else {
      EXPECT_TRUE(starts_with(r.error().message, "failed to parse stored preferences: ")) << r.error().message;
    }
  }
  MemoryCredentialStore empty;
  // An entry that was never stored reads like "{}": loading succeeds with the default, false.
  EXPECT_FALSE(load_citius_preferences(empty)->fetch_unread);
  ASSERT_TRUE(store_citius_preferences(empty, {true}));
  EXPECT_EQ(empty.peek(kPrefs), std::optional<std::string>(R"({"fetchUnread":true})"));
}

TEST(CitiusCredentials, StoreFailuresCarryTheirPhrases) {
  using F = MemoryCredentialStore::Faults;
  struct Case {
    F faults;
    std::string load, store, clear, load_prefs, store_prefs;
  };
  // A failure to open hits every operation, and the phrase then depends only on which entry was
  // wanted. The second case can set three faults at once because each operation runs into its own.
  const Case cases[] = {
      {F{.open = "x"}, "failed to open secure storage: ", "failed to open secure storage: ",
       "failed to open secure storage: ", "failed to open preferences storage: ", "failed to open preferences storage: "},
      {F{.read = "x", .write = "x", .remove = "x"}, "failed to read credentials: ", "failed to save credentials: ",
       "failed to clear credentials: ", "failed to read preferences: ", "failed to save preferences: "},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    store.set_faults(c.faults);
    EXPECT_TRUE(starts_with(load_citius_credentials(store).error().message, c.load));
    EXPECT_TRUE(starts_with(store_citius_credentials(store, {"u", "p"}).error().message, c.store));
    EXPECT_TRUE(starts_with(delete_citius_credentials(store).error().message, c.clear));
    EXPECT_TRUE(starts_with(load_citius_preferences(store).error().message, c.load_prefs));
    EXPECT_TRUE(starts_with(store_citius_preferences(store, {true}).error().message, c.store_prefs));
    EXPECT_EQ(load_citius_credentials(store).error().code, CitiusErrorCode::UnexpectedResponse);
  }
  // A text over the store's limit is refused before anything is written.
  MemoryCredentialStore store;
  ASSERT_TRUE(store_citius_credentials(store, {"u", "p"}));
  // The password alone has 1300 characters before the JSON around it is added. The refusal gets
  // the usual saving phrase, and the earlier password "p" must still be readable.
  auto long_one = store_citius_credentials(store, {"u", std::string(1300, 'p')});
  ASSERT_FALSE(long_one);
  EXPECT_TRUE(starts_with(long_one.error().message, "failed to save credentials: too long")) << long_one.error().message;
  EXPECT_EQ((*load_citius_credentials(store))->password, "p");
}

TEST(CitiusCredentials, ClearKeepsPreferencesAndSucceedsWhenNothingStored) {
  MemoryCredentialStore store;
  // Clearing an empty store counts as success, so callers need not check first whether anything is
  // stored.
  EXPECT_TRUE(delete_citius_credentials(store));
  ASSERT_TRUE(store_citius_credentials(store, {"u", "p"}));
  ASSERT_TRUE(store_citius_preferences(store, {true}));
  ASSERT_TRUE(delete_citius_credentials(store));
  // After clearing, loading still succeeds and gives an empty optional; absence is not an error.
  EXPECT_FALSE(load_citius_credentials(store)->has_value());
  EXPECT_TRUE(load_citius_preferences(store)->fetch_unread);
}

TEST(CitiusGetStatus, AnswersFromTheStore) {
  MemoryCredentialStore store;
  auto s = commands::citius_get_status(store);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dump(), R"({"configured":false,"username":null,"fetchUnread":false})");

  ASSERT_TRUE(store_citius_credentials(store, {"adv ", "secret"}));
  s = commands::citius_get_status(store);
  // The user name is reported as stored, with its trailing blank.
  EXPECT_EQ(s->dump(), R"({"configured":true,"username":"adv ","fetchUnread":false})");
  EXPECT_EQ(s->dump().find("secret"), std::string::npos);

  // An unreadable preferences entry fails first; unreadable credentials fail, not "not configured".
  store.put_raw(kPrefs, "nope");
  EXPECT_TRUE(starts_with(commands::citius_get_status(store).error().message, "failed to parse stored preferences: "));
  // "{}" is a valid preferences entry, so this repairs the first failure and lets the status
  // command get as far as the credentials. There the same text is refused, since both fields are
  // required.
  store.put_raw(kPrefs, "{}");
  store.put_raw(kCreds, "{}");
  EXPECT_TRUE(starts_with(commands::citius_get_status(store).error().message, "failed to parse stored credentials: "));
}

}  // namespace

}  // namespace commands_storage_test
