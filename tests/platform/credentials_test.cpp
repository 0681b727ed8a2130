/*
 * Tests the credential stores through the entries they open: a service and a user name give an
 * entry, and reads, writes and removals go through it. The memory store is checked for
 * replacement, size and encoding limits and injected failures, the Secret Service store for an
 * unreachable bus and a locked keyring. Results come in two layers, an error outside and an
 * optional or bool inside, so that a failure is not mistaken for a missing entry. The Secret
 * Service tests change the process's environment, which stays changed for tests run after them.
 */
#include "platform/test_credentials.hpp"

#include "support/secret_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace credentials_test {

using namespace quorvane;

namespace {
using platform::CredentialError;
using platform::MemoryCredentialStore;
using Kind = CredentialError::Kind;

// Repeats a whole string, because a letter such as é is two bytes in UTF-8 and std::string(n, c)
// repeats one char only.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(MemoryCredentialStore, WriteReadRemoveAndMissingEntry) {
  MemoryCredentialStore store;
  auto entry = store.open("tech.tessary.quorvane.email", "acc-1");
  ASSERT_TRUE(entry);
  // Opening an entry does not create it: the read succeeds with an empty optional, and the removal
  // succeeds with false.
  auto missing = entry->read();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto removed_nothing = entry->remove();
  ASSERT_TRUE(removed_nothing);
  EXPECT_FALSE(*removed_nothing);

  const std::string text = "{\"p\":\"a \\\"q\\\" é 😀\"}";
  ASSERT_TRUE(entry->write(text));
  ASSERT_TRUE(entry->write(text + " "));  // replaces
  auto back = entry->read();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, text + " ");

  // Another user name of the same service is another entry.
  auto other = store.open("tech.tessary.quorvane.email", "acc-2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->read()->has_value());

  auto removed = entry->remove();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(entry->read()->has_value());
}

// The limit is 1280 UTF-16 units, whatever the UTF-8 length: 1280 times é is 2560 bytes and fits,
// while 640 times 😀 is already 1280 units, so one more letter is refused.
TEST(MemoryCredentialStore, SecretSizeLimitCountsUtf16Units) {
  struct Case {
    const char* what;
    std::string secret;
    bool fits;
  };
  const Case cases[] = {
      {"1280 ASCII", std::string(1280, 'a'), true},
      {"1281 ASCII", std::string(1281, 'a'), false},
      {"1280 two-byte letters (2560 UTF-8 bytes)", repeat("é", 1280), true},
      {"1281 two-byte letters", repeat("é", 1281), false},
      {"640 astral characters (two units each)", repeat("😀", 640), true},
      {"640 astral and one more unit", repeat("😀", 640) + "a", false},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    auto entry = store.open("svc", "user");
    ASSERT_TRUE(entry);
    // An earlier value is in place so that a refused write can be seen to leave it alone.
    ASSERT_TRUE(entry->write("earlier"));
    auto w = entry->write(c.secret);
    EXPECT_EQ(w.has_value(), c.fits) << c.what;
    if (!c.fits) {
      EXPECT_EQ(w.error().kind, Kind::TooLong) << c.what;
      EXPECT_EQ(**entry->read(), "earlier") << c.what << ": a refused write keeps the old entry";
    }
  }
}

TEST(MemoryCredentialStore, NamesTheStoreCannotAddress) {
  MemoryCredentialStore store;
  struct Case {
    std::string service, user;
    Kind kind;
  };
  const Case cases[] = {
      {"", "user", Kind::Invalid},
      {"svc", std::string(513, 'u'), Kind::TooLong},
      {"svc", "bad\xff", Kind::Invalid},
      {std::string(32767, 's'), "u", Kind::TooLong},
  };
  for (const auto& c : cases) {
    auto e = store.open(c.service, c.user);
    ASSERT_FALSE(e) << c.user.size();
    EXPECT_EQ(e.error().kind, c.kind);
  }
  // 512 letters is the longest user name accepted here: the table above has 513 refused.
  EXPECT_TRUE(store.open("svc", std::string(512, 'u')));
  auto entry = store.open("svc", "u");
  ASSERT_TRUE(entry);
  // The last byte opens a two-byte sequence that never ends, so the text is refused and nothing is
  // stored.
  auto bad = entry->write("not utf-8 \xc3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::Invalid);
  EXPECT_EQ(store.size(), 0u);
}

TEST(MemoryCredentialStore, InjectedFailuresReachTheCaller) {
  MemoryCredentialStore store;
  store.put_raw({"svc", "u"}, "kept");
  store.set_faults({.open = "bus gone"});
  auto opened = store.open("svc", "u");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, Kind::NoStorageAccess);
  EXPECT_EQ(opened.error().text(), "cannot reach the credential store: bus gone");

  // These faults replace the earlier set; open is left out, so the entry opens and each later call
  // fails with its own text.
  store.set_faults({.read = "r", .write = "w", .remove = "d"});
  auto entry = store.open("svc", "u");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->read().error().text(), "credential store failure: r");
  EXPECT_EQ(entry->write("new").error().text(), "credential store failure: w");
  EXPECT_EQ(entry->remove().error().text(), "credential store failure: d");
  // peek still answers while read is set to fail, and shows that the failed write and removal
  // changed nothing.
  EXPECT_EQ(store.peek({"svc", "u"}), std::optional<std::string>("kept"));
}

TEST(MemoryCredentialStore, StoredTextThatIsNotUtf8IsReportedOnRead) {
  MemoryCredentialStore store;
  // put_raw skips the encoding check that write makes, which is how such text can get into the
  // store at all.
  store.put_raw({"svc", "u"}, "\xff\xfe");
  auto entry = store.open("svc", "u");
  ASSERT_TRUE(entry);
  auto r = entry->read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::BadEncoding);
}

TEST(SecretServiceCredentialStore, UnreachableServiceFailsAtOpen) {
  // No session bus at this address: the store must say so when the entry is opened.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-test-bus", 1);
  ::unsetenv("DISPLAY");
  platform::SecretServiceCredentialStore store;
  auto e = store.open("tech.tessary.quorvane.citius", "credentials");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, Kind::NoStorageAccess);
  EXPECT_TRUE(e.error().text().starts_with("cannot reach the credential store: ")) << e.error().text();
}

// é is one unit and 😀 a surrogate pair, so the two make three; a sequence cut short has no count.
TEST(CredentialLimits, Utf16UnitCount) {
  EXPECT_EQ(platform::utf16_units("abc"), 3u);
  EXPECT_EQ(platform::utf16_units("é😀"), 3u);
  EXPECT_EQ(platform::utf16_units("\xe2\x82"), std::nullopt);
}

}  // namespace

namespace {
// The store the shipped program uses, against a Secret Service of the test's own: a locked
// collection is asked to unlock through its prompt, and when it stays locked every
// operation says so; nothing reads as missing or removed.
TEST(SecretServiceCredentialStore, ALockedKeyringIsNeverAnEmptyOne) {
  testsupport::FakeSecretService keyring;
  ASSERT_TRUE(keyring.started());
  // The process's session bus from here on (GDBus keeps its first connection).
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
  platform::SecretServiceCredentialStore store;
  auto entry = store.open("tech.tessary.quorvane.citius", "credentials");
  ASSERT_TRUE(entry) << entry.error().text();
  auto other = store.open("tech.tessary.quorvane.citius", "preferences");
  ASSERT_TRUE(other);

  auto first = entry->write("{\"username\":\"ana\"}");
  ASSERT_TRUE(first) << first.error().text();
  auto back = entry->read();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->value_or(""), "{\"username\":\"ana\"}");
  EXPECT_EQ(keyring.counts().first, 0) << "an open keyring asks nothing";

  // From here the prompt is dismissed, so the unlock that the stored entry needs is refused until
  // the answer changes.
  keyring.set_locked(true);
  keyring.set_prompt_answer("dismiss");
  auto read = entry->read();
  ASSERT_FALSE(read) << "a locked entry is not a missing one";
  EXPECT_EQ(read.error().kind, Kind::Locked);
  EXPECT_EQ(read.error().text(), "the keyring is locked");
  EXPECT_GE(keyring.counts().first, 1) << "the service was asked to unlock";
  auto removed = entry->remove();
  ASSERT_FALSE(removed) << "a locked entry is not reported removed, nor absent";
  EXPECT_EQ(removed.error().kind, Kind::Locked);
  auto written = entry->write("{\"username\":\"rui\"}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, Kind::Locked);
  // One item still: the removal took nothing and the write added nothing; the read after the
  // unlock shows that the text was not replaced either.
  EXPECT_EQ(keyring.item_count(), 1) << "the entry is still stored";
  // An entry that does not exist is absent, locked keyring or not.
  auto none = other->read();
  // The prompt would still be dismissed, so a success here means that the lookup found nothing to
  // unlock.
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());

  // The user unlocks it at the prompt: the entry reads as it was stored.
  keyring.set_prompt_answer("unlock");
  back = entry->read();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->value_or(""), "{\"username\":\"ana\"}");
  auto gone = entry->remove();
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_TRUE(*gone);
  EXPECT_EQ(keyring.item_count(), 0);
}
}  // namespace

}  // namespace credentials_test
