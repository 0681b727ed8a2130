// The documents a run could not have, owed to their movements and tried again by later runs
// of the real program: known by their place in the act, owed for days, told to the page
// every run, and never forgotten because their list could not be written.
#include "citius/document_records.hpp"
#include "citius/sync_harness.hpp"
#include "common/text/hex.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace sync_owed_test {

using namespace quorvane;

namespace {
using namespace quorvane::citius_sync_tests;

std::string bytes_of(const std::string& id) { return FakePortalCases::pdf_file(2) + "% " + id + "\n"; }

// One movement "600" whose act holds three documents that the portal labels alike: three
// attachments "Anexo" of one document each, or one attachment whose drop-down lists three
// "Documento".
PortalModel alike(bool in_one_attachment) {
  PortalModel m = base_model();
  FakeCase c = process("P1", std::string(kNumber) + " - Comum");
  c.history = {{row("01/02/2024", "600", "Junção de documentos", "W600")}};
  m.cases = {c};
  FakePopup p;
  for (int i = 1; i <= 3; ++i) {
    FakeDocument d{"D" + std::to_string(i), "Documento", bytes_of("D" + std::to_string(i)), 200};
    if (in_one_attachment) {
      if (p.attachments.empty()) p.attachments.push_back(FakeAttachment{"A", "Anexo", {}, 0});
      p.attachments[0].documents.push_back(d);
    } else {
      p.attachments.push_back(FakeAttachment{"A" + std::to_string(i), "Anexo", {d}, 0});
    }
  }
  m.popups["W600"] = p;
  return m;
}

FakeDocument& second_of(PortalModel& m, bool in_one_attachment) {
  auto& p = m.popups["W600"];
  return in_one_attachment ? p.attachments[0].documents[1] : p.attachments[1].documents[0];
}

std::size_t downloads(Harness& h) { return h.cases().count("GET /habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx"); }

fs::path folder_of(Harness& h) { return h.cache_root() / "tech.tessary.quorvane/citius"; }
fs::path owed_record(Harness& h, const std::string& case_id) {
  return folder_of(h) / (".owed-" + common::sha256_hex(case_id));
}

std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

// "2024-03-05": the UTC day of a Unix time, by the standard calendar.
std::string day_of(std::int64_t seconds) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds(std::chrono::seconds(seconds)))};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return out;
}

}  // namespace

// Three documents of one movement labelled alike, the second failing once or twice: each
// later run asks for that one document only and reports it once, under the ordinal after the
// others; every document ends up saved once, with its own bytes, and a run after that asks
// for nothing.
TEST(CitiusSyncOwed, OwedDocumentsAreKnownByTheirPlace) {
  Harness h(base_model(), {{"QUORVANE_TEST_CITIUS_RETRY_SECONDS", "0"}});
  ASSERT_TRUE(h.start()) << h.stderr_text();
  for (const bool in_one_attachment : {false, true}) {
    for (const int failures : {1, 2}) {
      SCOPED_TRACE(std::string(in_one_attachment ? "one attachment" : "three attachments") + ", fails " +
                   std::to_string(failures));
      const std::string case_id = "c" + std::to_string(in_one_attachment) + std::to_string(failures);
      PortalModel m = alike(in_one_attachment);
      second_of(m, in_one_attachment).failures = failures;
      h.cases().set_model(m);
      std::map<std::string, std::string> delivered;  // bytes by ordinal
      std::vector<std::string> known;
      for (int run = 0; run < 3; ++run) {
        auto [reply, events] = h.sync({{"fetchUnread", false}, {"cases", {sync_case(case_id, kNumber, known)}}});
        ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
        ASSERT_EQ(of_type(events, "caseFinished").size(), 1u) << Json(events).dump(1);
        for (const auto& r : references_of(events, "movement")) known.push_back(r);
        for (const auto& a : of_type(events, "attachment")) {
          const std::string ordinal = a["ordinal"].dump();
          EXPECT_FALSE(delivered.contains(ordinal)) << "ordinal reported twice: " << ordinal;
          delivered[ordinal] = testsupport::read_text(a["path"].get<std::string>());
        }
        if (run == 0) {
          EXPECT_EQ(delivered.size(), 2u);
        }
      }
      EXPECT_EQ(delivered, (std::map<std::string, std::string>{{"0", bytes_of("D1")}, {"1", bytes_of("D3")},
                                                               {"2", bytes_of("D2")}}));
      const std::size_t asked = downloads(h);
      auto [reply, last] = h.sync({{"fetchUnread", false}, {"cases", {sync_case(case_id, kNumber, known)}}});
      EXPECT_TRUE(of_type(last, "attachment").empty()) << Json(last).dump(1);
      EXPECT_EQ(downloads(h), asked);
      EXPECT_FALSE(fs::exists(owed_record(h, case_id)));
    }
  }
  EXPECT_EQ(documents_in(folder_of(h)).size(), 12u);
}

// An owed document is tried again whatever its count of tries, for 14 days from the run
// that first owed it; one that fails again past that is given up. Each run tells the page
// of every document still owed, with the day it was first owed and why its last try failed.
TEST(CitiusSyncOwed, AnOwedDocumentStaysOwedForDaysNotTries) {
  Harness h(base_model(), {{"QUORVANE_TEST_CITIUS_RETRY_SECONDS", "0"}});
  ASSERT_TRUE(h.start()) << h.stderr_text();
  const std::int64_t now = now_seconds();
  constexpr std::int64_t kDay = 86400;
  const std::string unavailable = "ActoProcessual returned HTTP 503 (45 bytes)";
  struct Case {
    std::string name;
    std::int64_t since;
    std::uint32_t tries;
    std::int64_t due;
    int failures;
    bool asked, delivered, still_owed;
    std::string warning;  // empty: none
  };
  const std::vector<Case> table{
      {"owed a day, after 20 tries", now - kDay, 20, 0, 0, true, true, false, ""},
      {"owed 3 days, failing again", now - 3 * kDay, 5, 0, 1, true, false, true,
       "movement 700: Documento is still owed since " + day_of(now - 3 * kDay) + ": " + unavailable},
      {"not due for an hour", now - 3600, 2, now + 3600, 0, false, false, true,
       "movement 700: Documento is still owed since " + day_of(now - 3600) + ": an earlier cause"},
      {"owed 15 days, failing again", now - 15 * kDay, 3, 0, 1, true, false, false,
       "movement 700: Documento was given up, owed since " + day_of(now - 15 * kDay) + ": " + unavailable},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    PortalModel m = movements_with_documents({"700"});
    document_of(m, "700").failures = c.failures;
    document_of(m, "700").failure = FakeDocument::Fault::status_503;
    h.cases().set_model(m);
    fs::create_directories(folder_of(h));
    const citius::OwedDocument owed{"700", "W700", false, {}, "Documento", 0, c.since, c.tries, c.due,
                                    "an earlier cause"};
    testsupport::write_text(owed_record(h, "c"), citius::format_owed_line(owed));
    const std::size_t before = downloads(h);
    auto [reply, events] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber, {"700"})}}});
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    EXPECT_EQ(downloads(h) > before, c.asked);
    EXPECT_EQ(references_of(events, "attachment").size(), c.delivered ? 1u : 0u) << Json(events).dump(1);
    std::vector<std::string> warnings;
    for (const auto& w : of_type(events, "warning")) warnings.push_back(w["message"].get<std::string>());
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    EXPECT_EQ(fs::exists(owed_record(h, "c")), c.still_owed);
    if (c.still_owed) {
      const auto read = citius::parse_owed_record(testsupport::read_text(owed_record(h, "c")));
      ASSERT_EQ(read.size(), 1u);
      EXPECT_EQ(read[0].since, c.since);
      EXPECT_EQ(read[0].tries, c.tries + (c.asked ? 1 : 0));
    }
    fs::remove(owed_record(h, "c"));
  }
}

// The list of owed documents cannot be written (the first write of it fails): the case
// fails before its movement goes out, instead of finishing with the document forgotten, and
// the next run reads the movement again and delivers it with its document.
TEST(CitiusSyncOwed, AnOwedListThatCannotBeWrittenFailsTheCase) {
  PortalModel m = movements_with_documents({"801"});
  document_of(m, "801").failures = 1;
  Harness h(m, {{"QUORVANE_TEST_FAIL_OWED_WRITE", "1"}});
  ASSERT_TRUE(h.start()) << h.stderr_text();
  auto [reply, first] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  const auto errors = of_type(first, "error");
  ASSERT_EQ(errors.size(), 1u) << Json(first).dump(1);
  EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with("failed to write the documents still owed: "))
      << errors[0].dump();
  EXPECT_TRUE(of_type(first, "movement").empty());
  EXPECT_TRUE(of_type(first, "caseFinished").empty());

  auto [reply2, second] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}});
  EXPECT_EQ(references_of(second, "movement"), std::vector<std::string>{"801"}) << Json(second).dump(1);
  EXPECT_EQ(references_of(second, "attachment"), std::vector<std::string>{"801"});
  EXPECT_EQ(of_type(second, "caseFinished").size(), 1u);
  EXPECT_EQ(documents_in(folder_of(h)).size(), 1u);
}

}  // namespace sync_owed_test
