// The JSON forms of the "citius-sync" and "citius-import" events, and the grouping of
// unread references by process.
#include "citius/import.hpp"
#include "citius/sync.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace sync_events_test {

using namespace quorvane;

namespace {
using namespace quorvane::citius;

// Pins the exact JSON text of each event listed in the table. The web interface's side of the
// contract is the key names, their order, and whether an unset value is left out or written, so a
// change to any of these fails here.
TEST(CitiusSyncEvents, JsonForms) {
  namespace e = sync_event;
  // Filled by position, so the values follow the member order of Notification. Nearly every value
  // is distinct, so two swapped members would show up under the wrong keys in the JSON below.
  Notification n{"Tribunal", "05/03/2024", "Citação", "T", "U", "1/24", "Comum", "77"};
  // Pairs of an event and its expected text. Optional members given as {} or nullopt lose their
  // key altogether, while empty lists stay as [], false stays as false and an empty
  // courtCaseNumber stays as "". The total 4294967295 is the largest 32-bit unsigned value, which
  // a signed 32-bit conversion would turn into -1.
  const std::vector<std::pair<CitiusSyncEvent, std::string>> table{
      {e::Started{}, R"({"type":"started"})"},
      {e::UnreadNotifications{}, R"({"type":"unreadNotifications","notifications":[]})"},
      {e::UnreadNotifications{{n}},
       R"({"type":"unreadNotifications","notifications":[{"origem":"Tribunal","dataElaboracao":"05/03/2024",)"
       R"("acto":"Citação","tribunal":"T","unOrg":"U","processo":"1/24","especie":"Comum","referencia":"77"}]})"},
      {e::Warning{std::nullopt, "m"}, R"({"type":"warning","message":"m"})"},
      {e::Warning{"c", "m"}, R"({"type":"warning","caseId":"c","message":"m"})"},
      {e::Error{std::nullopt, "m"}, R"({"type":"error","message":"m"})"},
      {e::Error{"c", "m"}, R"({"type":"error","caseId":"c","message":"m"})"},
      {e::CaseHeader{"c", {}, {}, {}, {}, {}}, R"({"type":"caseHeader","caseId":"c"})"},
      {e::CaseHeader{"c", "T", "S", "E", "1.5", "2024-01-02"},
       R"({"type":"caseHeader","caseId":"c","court":"T","courtSection":"S","species":"E","actionValue":"1.5","filedAt":"2024-01-02"})"},
      {e::Party{"c", "Autor", "Ana", {}, "A1", {}, {}, {}},
       R"({"type":"party","caseId":"c","role":"Autor","name":"Ana","citiusIntervenienteId":"A1","contacts":[]})"},
      {e::Party{"c", "Mandatário", "Rui", "123", "M1", "A1", {Contact{"email", "r@x.pt", std::nullopt}}, "r@x.pt"},
       R"({"type":"party","caseId":"c","role":"Mandatário","name":"Rui","taxId":"123","citiusIntervenienteId":"M1",)"
       R"("parentCitiusIntervenienteId":"A1","contacts":[{"type":"email","value":"r@x.pt"}],"email":"r@x.pt"})"},
      {e::Movement{"c", "9", {}, "Despacho", {}, {}, {}, false, true},
       R"({"type":"movement","caseId":"c","reference":"9","name":"Despacho","isUnread":false,"willFetchAttachments":true})"},
      {e::Movement{"c", "9", "2024-01-02", "D", "Dest", "Q", "P", true, false},
       R"({"type":"movement","caseId":"c","reference":"9","occurredAt":"2024-01-02","name":"D","destination":"Dest",)"
       R"("quality":"Q","partyName":"P","isUnread":true,"willFetchAttachments":false})"},
      {e::Attachment{"c", "9", 2, "Doc", "/tmp/citius-9-2-abcdef.pdf"},
       R"({"type":"attachment","caseId":"c","reference":"9","ordinal":2,"name":"Doc","path":"/tmp/citius-9-2-abcdef.pdf"})"},
      {e::CaseStarted{"c", ""}, R"({"type":"caseStarted","caseId":"c","courtCaseNumber":""})"},
      {e::CaseSkipped{"c", "r"}, R"({"type":"caseSkipped","caseId":"c","reason":"r"})"},
      {e::CaseMovementsPlanned{"c", 4294967295u}, R"({"type":"caseMovementsPlanned","caseId":"c","total":4294967295})"},
      {e::CaseFinished{"c"}, R"({"type":"caseFinished","caseId":"c"})"},
      {e::Done{1, 2, 3}, R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":3})"},
  };
  // The comparison is on the dumped text, not on parsed objects, so key order counts: "type" comes
  // before "caseId", which an object with alphabetically sorted keys would reverse.
  for (const auto& [event, json] : table) EXPECT_EQ(citius_sync_event_json(event).dump(), json);
}

TEST(CitiusImportEvents, JsonForms) {
  namespace e = import_event;
  // Here a warning or error names its case by courtCaseNumber, where the sync events use caseId.
  // The emails keep the order they were given in, and a count of zero is still written.
  const std::vector<std::pair<CitiusImportEvent, std::string>> table{
      {e::Started{}, R"({"type":"started"})"},
      {e::Process{"1/24", "1/24 - X", {}}, R"({"type":"process","courtCaseNumber":"1/24","label":"1/24 - X","lawyerEmails":[]})"},
      {e::Process{"1/24", "L", {"a@x", "b@x"}},
       R"({"type":"process","courtCaseNumber":"1/24","label":"L","lawyerEmails":["a@x","b@x"]})"},
      {e::Warning{std::nullopt, "m"}, R"({"type":"warning","message":"m"})"},
      {e::Warning{"1/24", "m"}, R"({"type":"warning","courtCaseNumber":"1/24","message":"m"})"},
      {e::Error{std::nullopt, "m"}, R"({"type":"error","message":"m"})"},
      {e::Error{"1/24", "m"}, R"({"type":"error","courtCaseNumber":"1/24","message":"m"})"},
      {e::Done{0}, R"({"type":"done","processesEmitted":0})"},
  };
  for (const auto& [event, json] : table) EXPECT_EQ(citius_import_event_json(event).dump(), json);
}

// Sets just the two members that the grouping test varies; the rest keep their defaults.
Notification note(std::string processo, std::string referencia) {
  Notification n;
  n.processo = std::move(processo);
  n.referencia = std::move(referencia);
  return n;
}

// An unordered_set has no fixed iteration order, so the references are sorted before they are
// compared. The order is that of strings ("10" before "2"), and expected lists must be written the
// same way.
std::vector<std::string> sorted(const std::unordered_set<std::string>& s) {
  std::vector<std::string> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CitiusUnreadGroups, GroupingAndMatching) {
  // Blanks around a process number are trimmed, so the first three notes share the group 12/24,
  // where the repeated "1" counts once. The note with a blank process and the one with an empty
  // reference make no group. That leaves 12/24, 12/24-A, 12/24 - B, ab/24, AB/24 and -X.
  const auto groups = unread_references_by_process({note(" 12/24 ", "1"), note("12/24", "2"), note("12/24", "1"),
                                                     note("  ", "3"), note("13/24", ""), note("12/24-A", "4"),
                                                     note("12/24 - B", "5"), note("ab/24", "6"), note("AB/24", "7"),
                                                     note("-X", "8")});
  // Fatal on purpose: the lines below index up to groups[4], which would be out of range in a
  // shorter result.
  ASSERT_EQ(groups.size(), 6u);
  EXPECT_EQ(groups[0].first, "12/24");
  EXPECT_EQ(sorted(groups[0].second), (std::vector<std::string>{"1", "2"}));
  // Groups stand in order of first appearance. Grouping keeps letter case apart, so ab/24 and
  // AB/24 are two groups; only the matching below folds them together.
  EXPECT_EQ(groups[3].first, "ab/24");
  EXPECT_EQ(groups[4].first, "AB/24");

  // Each case number with the union of the references of all groups it matches. For 12/24-C no
  // group has that full number, but its head 12/24 still brings in 1 and 2.
  const std::vector<std::pair<std::string, std::vector<std::string>>> table{
      {"12/24", {"1", "2", "4", "5"}},  // itself, with a dash suffix, with blanks before the dash
      {" 12/24 ", {"1", "2", "4", "5"}},
      {"12/24-A", {"1", "2", "4"}},     // its head matches the group 12/24, not 12/24 - B
      {"12/24-C", {"1", "2"}},
      {"Ab/24", {"6", "7"}},            // letter case folded in ASCII
      {"", {"8"}},                      // only a group that begins with "-"
      {"   ", {"8"}},
      {"99/24", {}},
  };
  for (const auto& [number, refs] : table) {
    // The quotes in the message make the empty and the all-blank numbers visible when a row fails.
    EXPECT_EQ(sorted(unread_references_for_case(groups, number)), refs) << "'" << number << "'";
  }
}

}  // namespace

}  // namespace sync_events_test
