// The sync start date, search criteria, received bound, default folder selection and run gate.
#include "common/text/text.hpp"
#include "email/rules.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace rules_test {

using namespace quorvane;

namespace {
using namespace quorvane::email;

// Each row goes through normalize_sync_since and has one of three outcomes: a normal form, success
// without a date, or the error. The first row that fails an ASSERT ends the test, so the input is
// printed as its label.
TEST(SyncDate, ValidDatesAndTheirNormalForm) {
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> normal;  // nullopt: absent
    bool error;
  };
  // White space is trimmed at both ends, Unicode blanks included, but refused inside. A part may
  // carry a plus sign and leading zeros, and the result is padded again: "+2024-+03-05" gives
  // "2024-03-05". Years run from 1970 to 9999. The day 4294967301 is 2^32 + 5, which would pass as
  // day 5 if it wrapped in 32 bits.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {" \t\u00a0\u3000", std::nullopt, false},
      {"2024-1-5", "2024-01-05", false},
      {" 2024-3-5\t", "2024-03-05", false},
      {"+2024-+03-05", "2024-03-05", false},
      {"02024-03-05", "2024-03-05", false},
      {"2024-02-29", "2024-02-29", false},
      {"2000-02-29", "2000-02-29", false},
      {"1970-01-01", "1970-01-01", false},
      {"9999-12-31", "9999-12-31", false},
      {"\u20032024-12-25\u2029", "2024-12-25", false},
      {"2023-02-29", std::nullopt, true},
      {"2100-02-29", std::nullopt, true},
      {"1969-12-31", std::nullopt, true},
      {"10000-01-01", std::nullopt, true},
      {"2024-13-01", std::nullopt, true},
      {"2024-00-10", std::nullopt, true},
      {"2024-01-00", std::nullopt, true},
      {"2024-04-31", std::nullopt, true},
      {"2024-01", std::nullopt, true},
      {"2024/01/05", std::nullopt, true},
      {"2024-01-05-", std::nullopt, true},
      {"-2024-01-05", std::nullopt, true},
      {"2024--01-05", std::nullopt, true},
      {"2024- 1-05", std::nullopt, true},
      {"2024-01-5x", std::nullopt, true},
      {"2024-+-05", std::nullopt, true},
      {"2024-01-4294967301", std::nullopt, true},
      {"99999999999-01-01", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto r = normalize_sync_since(c.input);
    const std::string label = c.input.value_or("(absent)");
    if (c.error) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), "sync date must be YYYY-MM-DD") << label;
    } else {
      ASSERT_TRUE(r) << label;
      // Compares optionals, so a blank input has to succeed with no date; an empty string would
      // not match.
      EXPECT_EQ(*r, c.normal) << label;
    }
  }
  EXPECT_TRUE(is_valid_ymd(2024, 2, 29));
  EXPECT_FALSE(is_valid_ymd(2024, 2, 30));
  auto parsed = parse_sync_date("2024-03-05");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->year, 2024);
  EXPECT_EQ(parsed->month, 3u);
  EXPECT_EQ(parsed->day, 5u);
}

TEST(ImapSearchQuery, FromTheSyncStartDate) {
  struct Case {
    std::optional<std::string> since;
    std::optional<ImapSearchCriteria> criteria;  // nullopt: the date error
  };
  // Default criteria carry no bounds; an absent or blank start date must give exactly these.
  const ImapSearchCriteria all{};
  auto since = [](std::int32_t y, std::uint32_t m, std::uint32_t d) {
    // A start date fills `since` alone and leaves the UID bound unset.
    return ImapSearchCriteria{.since = SyncDate{y, m, d}, .from_uid = std::nullopt};
  };
  const std::vector<Case> cases = {
      {std::nullopt, all},          {"  ", all},         {"2024-12-25", since(2024, 12, 25)},
      {"2024-01-05", since(2024, 1, 5)}, {" 1999-5-9 ", since(1999, 5, 9)}, {"2024-02-30", std::nullopt},
      {"05-01-2024", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = imap_search_criteria(c.since);
    if (!c.criteria) {
      // `since` is dereferenced without a test, so a row that expects the error must have an
      // input. The one row without an input expects success.
      ASSERT_FALSE(r) << *c.since;
      EXPECT_EQ(r.error(), "sync date must be YYYY-MM-DD");
    } else {
      ASSERT_TRUE(r) << c.since.value_or("(absent)");
      EXPECT_TRUE(*r == *c.criteria) << c.since.value_or("(absent)");
    }
  }
}

// Only the first ten bytes count, so the time and its offset play no part. A value too short to
// hold a date, such as "2024-03" or "", is kept as recent even though it sorts lower. The accented
// row needs bytes compared as unsigned: 0xC3 is above '2', but as a signed char it would be
// negative.
TEST(ReceivedBound, ComparesTheDatePartAsBytes) {
  struct Case {
    std::string received;
    bool recent;
  };
  const std::vector<Case> cases = {
      {"2024-03-05T10:00:00Z", true},  {"2024-03-05T00:00:00Z", true}, {"2024-03-06T00:00:00Z", true},
      {"2024-03-04T23:59:59Z", false}, {"2024-03", true},              {"", true},
      {"2024-03-05", true},            {"2023-12-31T23:59:59+05:00", false},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},  // above every ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(received_on_or_after(c.received, "2024-03-05"), c.recent) << c.received;
}

// The last segment after "/" or "." decides, trimmed and lower-cased, and it must match a known
// name as a whole. "Trash 2023" therefore stays selected, and so does "Trash/", whose last segment
// is empty. Accents are not folded in general: the spelling with "ô" is not matched, while "nao"
// without its tilde is.
TEST(DefaultSelection, JunkAndTrashStartUnselected) {
  struct Case {
    std::string name;
    bool selected;
  };
  const std::vector<Case> cases = {
      {"INBOX", true},
      {"INBOX.Trash", false},
      {"Mail/Spam", false},
      {"Deleted Items", false},
      {"Itens Excluídos", false},
      {"ITENS EXCLUÍDOS", false},
      {"Lixo Eletrónico", false},
      {"LIXO ELETRÓNICO", false},
      {"Correio não solicitado", false},
      {"correio nao solicitado", false},
      {" Junk ", false},
      {"\u00a0Junk\u2003", false},
      {"Junk E-mail", true},
      {"Trash 2023", true},
      {"Trash/", true},
      {"Archive/Spam/Old", true},
      {"Lixo Eletrônico", true},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_selected_by_default(c.name, false, false), c.selected) << c.name;
  // Either flag alone is enough to unselect a folder, even INBOX.
  EXPECT_FALSE(folder_selected_by_default("INBOX", true, false));
  EXPECT_FALSE(folder_selected_by_default("INBOX", false, true));
  EXPECT_EQ(common::lower_unicode("ÁÉÎÕÇ İ ΣΑΣ"), "áéîõç i̇ σας");
}

TEST(RunGate, OneRunPerAccountId) {
  RunGate gate;
  // The result holds a bool of its own: false means a run is already under way, which is not an
  // error. Testing only whether the result succeeded would miss that difference.
  EXPECT_EQ(try_acquire_run_gate(gate, "acc"), true);
  EXPECT_EQ(try_acquire_run_gate(gate, "acc"), false);
  EXPECT_EQ(try_acquire_run_gate(gate, "ACC"), true);
  ASSERT_TRUE(release_run_gate(gate, "acc"));
  // Releasing an id that was never held succeeds, so a caller need not know whether it holds the
  // gate.
  ASSERT_TRUE(release_run_gate(gate, "never-held"));
  EXPECT_EQ(try_acquire_run_gate(gate, "acc"), true);
  // "acc" and "ACC" are both held at this point, as ids are compared with their case.
  EXPECT_EQ(gate.lock().value()->size(), 2u);

  // A holder that failed inside poisons the gate; both operations then refuse.
  try {
    // The guard needs a name: a temporary would be destroyed before the throw, and the gate would
    // not see a holder fail.
    auto held = gate.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  // Even an id that nobody holds is refused, because the poison affects the whole gate and not one
  // account.
  auto refused = try_acquire_run_gate(gate, "other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "email run gate");
  EXPECT_FALSE(release_run_gate(gate, "acc"));
}

}  // namespace

}  // namespace rules_test
