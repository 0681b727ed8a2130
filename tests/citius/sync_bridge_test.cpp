// citius_sync end to end: the real program through its bridge, the in-memory credential
// store and the fake portal with its case pages.
#include "citius/sync_harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <set>

namespace sync_bridge_test {

using namespace quorvane;

namespace {
using namespace quorvane::citius_sync_tests;

// One case, two history pages, notifications naming two of its movements, and popups that
// cover a preselected attachment and document, a single act and a lost session's page.
PortalModel full_model() {
  PortalModel m = base_model();
  FakeCase c = process("P1", std::string(kNumber) + " - Acção de Processo Comum");
  FakeRow newest = row("07/03/2024", "5005", "Notificação", "W5");
  newest.destination = "Mandatário";
  newest.party = "Maria Silva";
  newest.quality = "Autor";
  c.history = {{newest, row("06/03/2024", "4004", "Despacho"), row("sem data", "3003", "Conclusão", "W3")},
               {row("01/03/2024", "2002", "Requerimento", "WLOST"), row("01/01/2024", "1001", "Petição inicial")}};
  m.cases.push_back(c);
  m.notifications = {{std::string(kNumber) + " - Juízo 1", "5005"}, {"99/23.0T8PRT", "777"}, {kNumber, "4004"}};
  // W3: the second attachment is on show when the popup opens, and its second document.
  FakePopup w3;
  w3.attachments = {FakeAttachment{"A1", "Notificação", {doc("D31", "Ofício")}, 0},
                    FakeAttachment{"A2", "Anexo", {doc("D32", "Requerimento"), doc("D33", "Procuração")}, 1}};
  w3.shown_attachment = 1;
  m.popups["W3"] = w3;
  FakePopup w5;
  w5.show_list = false;
  w5.attachments = {FakeAttachment{"", "", {doc("D5", "")}, 0}};
  m.popups["W5"] = w5;
  // A web page where the document should be, status 200.
  FakePopup lost;
  lost.show_list = false;
  lost.attachments = {FakeAttachment{
      "", "", {FakeDocument{"DLOST", "", "<!DOCTYPE html><html><body>Indispon\xC3\xADvel</body></html>", 200, "text/html"}}, 0}};
  m.popups["WLOST"] = lost;
  return m;
}

TEST(CitiusSyncBridge, FullRunEventsMovementsAndDocuments) {
  Harness h(full_model());
  ASSERT_TRUE(h.start()) << h.stderr_text();
  auto [reply, events] = h.sync({{"fetchUnread", true}, {"cases", {sync_case("case-1", kNumber)}}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_TRUE(reply["value"].is_null());

  // Movements oldest first: page 2 bottom up, then page 1 bottom up.
  const std::vector<std::string> expected{
      "started",  "unreadNotifications", "caseStarted", "caseHeader", "party",      "party",      "party",
      "party",    "party",               "party",       "caseMovementsPlanned",   "movement",   "movement",
      "warning",  "movement",            "attachment",  "attachment", "attachment", "movement",   "movement",
      "attachment", "caseFinished",      "done"};
  ASSERT_EQ(types(events), expected) << Json(events).dump(1);

  EXPECT_EQ(events[0].dump(), R"({"type":"started"})");
  ASSERT_EQ(events[1]["notifications"].size(), 3u);
  EXPECT_EQ(events[1]["notifications"][0]["referencia"], "5005");
  EXPECT_EQ(events[2].dump(), Json({{"type", "caseStarted"}, {"caseId", "case-1"}, {"courtCaseNumber", kNumber}}).dump());
  EXPECT_EQ(events[3]["court"], "Tribunal Judicial da Comarca de Lisboa");
  EXPECT_EQ(events[3]["filedAt"], "2024-03-05T00:00:00.000Z");
  EXPECT_EQ(events[4]["citiusIntervenienteId"], "A/1");
  EXPECT_FALSE(events[4].contains("parentCitiusIntervenienteId"));
  EXPECT_EQ(events[5]["parentCitiusIntervenienteId"], "A/1");
  EXPECT_EQ(events[10]["total"], 5);

  const auto movements = of_type(events, "movement");
  std::vector<std::string> refs;
  for (const auto& m : movements) refs.push_back(m["reference"].get<std::string>());
  EXPECT_EQ(refs, (std::vector<std::string>{"1001", "2002", "3003", "4004", "5005"}));
  EXPECT_EQ(movements[0].dump(), R"({"type":"movement","caseId":"case-1","reference":"1001","occurredAt":"2024-01-01T00:00:00.000Z",)"
                                 R"("name":"Petição inicial","isUnread":false,"willFetchAttachments":false})");
  EXPECT_FALSE(movements[2].contains("occurredAt"));  // "sem data"
  EXPECT_TRUE(movements[3]["isUnread"].get<bool>());   // 4004 named by the bare number
  EXPECT_FALSE(movements[3]["willFetchAttachments"].get<bool>());  // no document link
  EXPECT_TRUE(movements[4]["isUnread"].get<bool>());  // 5005 named by "number - unit"
  EXPECT_TRUE(movements[4]["willFetchAttachments"].get<bool>());
  EXPECT_EQ(movements[4]["destination"], "Mandatário");
  EXPECT_EQ(movements[4]["partyName"], "Maria Silva");
  EXPECT_EQ(movements[4]["quality"], "Autor");

  // A web page is no document: nothing saved for 2002, and the warning says why.
  EXPECT_EQ(events[13].dump(),
            Json({{"type", "warning"},
                  {"caseId", "case-1"},
                  {"message", "movement 2002 has a Doc link but attachments were not downloadable: Documento: "
                              "ActoProcessual returned a web page instead of a document"}})
                .dump());

  // Each document fetched for its own option, with its own label and content, although the
  // popup opened on the second attachment and its second document.
  const fs::path folder = h.cache_root() / "tech.tessary.quorvane" / "citius";
  const auto attachments = of_type(events, "attachment");
  ASSERT_EQ(attachments.size(), 4u);
  const std::vector<std::tuple<std::string, unsigned, std::string, std::string>> want{
      {"3003", 0, "Notificação", "D31"},
      {"3003", 1, "Anexo — Requerimento", "D32"},
      {"3003", 2, "Anexo — Procuração", "D33"},
      {"5005", 0, "Documento", "D5"}};
  std::set<fs::path> reported;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [ref, ordinal, name, id] = want[i];
    const auto& a = attachments[i];
    EXPECT_EQ(a["reference"], ref);
    EXPECT_EQ(a["ordinal"], ordinal);
    EXPECT_EQ(a["name"], name);
    const fs::path path = a["path"].get<std::string>();
    reported.insert(path);
    EXPECT_EQ(path.parent_path().filename(), "citius") << path;
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex("citius-" + ref + "-" + std::to_string(ordinal) + "-[A-Za-z0-9]{6}\\.pdf")))
        << path;
    EXPECT_EQ(testsupport::read_text(path), FakePortalCases::pdf("document " + id)) << name;
  }
  EXPECT_EQ(documents_in(folder), reported);  // in the cache's "citius" folder, and nothing else written
  // The finished case leaves no record of its writes; the document it could not have (a web
  // page in its place) is owed.
  const auto dots = dot_files_in(folder);
  EXPECT_TRUE(std::none_of(dots.begin(), dots.end(), [](const std::string& n) { return n.starts_with(".case-"); }));
  EXPECT_EQ(std::count_if(dots.begin(), dots.end(), [](const std::string& n) { return n.starts_with(".owed-"); }), 1);

  EXPECT_EQ(events.back().dump(),
            R"({"type":"done","casesProcessed":1,"movementsEmitted":5,"attachmentsEmitted":4})");

  // A second run with the references known: only what is newer, saved under new names.
  auto [again, second] = h.sync({{"fetchUnread", true}, {"cases", {sync_case("case-1", kNumber, {"4004"})}}});
  ASSERT_TRUE(again["ok"].get<bool>());
  const auto moved = of_type(second, "movement");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["reference"], "5005");
  const auto saved = of_type(second, "attachment");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(reported.contains(fs::path(saved[0]["path"].get<std::string>())));
}

// isUnread and willFetchAttachments for every mix of unread, the flag and a document link.
TEST(CitiusSyncBridge, UnreadFlagAndLinkTable) {
  PortalModel m = base_model();
  FakeCase c = process("P1", std::string(kNumber) + " - Comum");
  c.history = {{row("04/03/2024", "40", "unread, link", "WU"), row("03/03/2024", "30", "unread, no link"),
                row("02/03/2024", "20", "read, link", "WR"), row("01/03/2024", "10", "read, no link")}};
  m.cases.push_back(c);
  m.notifications = {{kNumber, "40"}, {kNumber, "30"}};
  for (std::string w : {"WU", "WR"}) {
    FakePopup p;
    p.show_list = false;
    p.attachments = {FakeAttachment{"", "", {doc("D" + w, "")}, 0}};
    m.popups[w] = p;
  }
  Harness h(m);
  ASSERT_TRUE(h.start()) << h.stderr_text();

  struct Expect {
    std::string reference;
    bool unread, fetch_when_off, fetch_when_on;
  };
  const std::vector<Expect> table{
      {"10", false, false, false}, {"20", false, true, true}, {"30", true, false, false}, {"40", true, false, true}};
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag ? "fetchUnread true" : "fetchUnread false");
    h.cases().change([](PortalModel&) {});
    const std::size_t popups_before = h.cases().count("GET /habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup");
    auto [reply, events] = h.sync({{"fetchUnread", flag}, {"cases", {sync_case("c", kNumber)}}});
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    const auto movements = of_type(events, "movement");
    ASSERT_EQ(movements.size(), table.size());
    std::size_t fetched = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(movements[i]["reference"], table[i].reference);
      EXPECT_EQ(movements[i]["isUnread"], table[i].unread) << table[i].reference;
      const bool fetch = flag ? table[i].fetch_when_on : table[i].fetch_when_off;
      EXPECT_EQ(movements[i]["willFetchAttachments"], fetch) << table[i].reference;
      fetched += fetch ? 1 : 0;
    }
    EXPECT_EQ(of_type(events, "attachment").size(), fetched);
    EXPECT_EQ(h.cases().count("GET /habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup") - popups_before, fetched);
  }
}

// A case not in the tree and a header page that refuses are skipped; a history that fails
// on its third page fails its case only; the run goes on and counts what it processed.
TEST(CitiusSyncBridge, SkippedAndFailingCases) {
  PortalModel m = base_model();
  FakeCase refused = process("P2", "200/24.0T8LSB - Comum");
  refused.header_html = "<html><body><span id=\"lblError\"> Processo inexistente. </span></body></html>";
  FakeCase broken = process("P3", "300/24.0T8LSB - Comum");
  broken.history = {{row("03/01/2024", "33", "a")}, {row("02/01/2024", "22", "b")}, {row("01/01/2024", "11", "c")}};
  broken.failing_history_page = 2;
  FakeCase fine = process("P4", "400/24.0T8LSB - Comum");
  fine.history = {{row("01/01/2024", "44", "d")}};
  m.cases = {refused, broken, fine};
  m.notifications_status = 500;
  Harness h(m);
  ASSERT_TRUE(h.start()) << h.stderr_text();
  auto [reply, events] = h.sync({{"fetchUnread", false},
                                 {"cases",
                                  {sync_case("missing", "999/99.9T8XXX"), sync_case("refused", "200/24.0T8LSB"),
                                   sync_case("broken", "300/24.0T8LSB"), sync_case("fine", "400/24.0T8LSB")}}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_TRUE(reply["value"].is_null());
  const std::vector<std::string> expected{"started",     "warning",     "caseStarted", "caseSkipped", "caseStarted",
                                          "caseSkipped", "caseStarted", "caseHeader",  "party",       "party",
                                          "party",       "party",       "party",       "party",       "error",
                                          "caseStarted", "caseHeader",  "party",       "party",       "party",
                                          "party",       "party",       "party",       "caseMovementsPlanned",
                                          "movement",    "caseFinished", "done"};
  ASSERT_EQ(types(events), expected) << Json(events).dump(1);
  EXPECT_FALSE(events[1].contains("caseId"));
  EXPECT_TRUE(events[1]["message"].get<std::string>().starts_with(
      "failed to fetch unread notifications: NotCitIndex.aspx returned HTTP 500 at "))
      << events[1].dump();
  EXPECT_EQ(events[3].dump(), R"({"type":"caseSkipped","caseId":"missing","reason":"process not found in CITIUS Processos search"})");
  EXPECT_EQ(events[5]["reason"], "Processo inexistente.");
  EXPECT_EQ(events[14]["caseId"], "broken");
  EXPECT_TRUE(events[14]["message"].get<std::string>().starts_with("network error: ")) << events[14].dump();
  EXPECT_EQ(events.back().dump(), R"({"type":"done","casesProcessed":1,"movementsEmitted":1,"attachmentsEmitted":0})");
  // The refused header stopped its case before the parties and the history.
  EXPECT_EQ(h.cases().count("GET /habilus/myhabilus/i.aspx?ID=P2"), 0u);
  EXPECT_EQ(h.cases().count("GET /habilus/myhabilus/h.aspx?ID=P2"), 0u);
  EXPECT_EQ(h.cases().count("GET /habilus/myhabilus/dp.aspx?ID=P2"), 1u);
}

// A walk that fails after saving documents leaves none of them behind.
TEST(CitiusSyncBridge, FailedDocumentWalkLeavesNoFiles) {
  PortalModel m = base_model();
  FakeCase c = process("P1", std::string(kNumber) + " - Comum");
  c.history = {{row("02/01/2024", "6006", "two attachments", "W6")}};
  m.cases.push_back(c);
  FakePopup w6;
  w6.attachments = {FakeAttachment{"A1", "Primeiro", {doc("D61", "x")}, 0},
                    FakeAttachment{"A2", "Segundo", {doc("D62", "y")}, 0}};
  w6.postbacks_fail = true;
  m.popups["W6"] = w6;
  Harness h(m);
  ASSERT_TRUE(h.start()) << h.stderr_text();
  auto [reply, events] = h.sync({{"fetchUnread", true}, {"cases", {sync_case("c", kNumber)}}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  const auto warnings = of_type(events, "warning");
  ASSERT_EQ(warnings.size(), 1u) << Json(events).dump(1);
  EXPECT_TRUE(warnings[0]["message"].get<std::string>().starts_with("failed to download attachments for 6006: network error: "))
      << warnings[0].dump();
  // The first attachment's document was downloaded before the walk failed.
  EXPECT_EQ(h.cases().count("GET /habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=D61"), 1u);
  const fs::path folder = h.cache_root() / "tech.tessary.quorvane" / "citius";
  EXPECT_TRUE(documents_in(folder).empty());
  EXPECT_TRUE(of_type(events, "attachment").empty());
  EXPECT_EQ(of_type(events, "caseMovementsPlanned").at(0)["total"], 1);
  EXPECT_EQ(events.back()["type"], "done");
}

// Three pages of five movements, newest first: 1015 to 1001.
FakeCase three_pages() {
  FakeCase c = process("P1", std::string(kNumber) + " - Comum");
  for (int page = 0; page < 3; ++page) {
    std::vector<FakeRow> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(row("01/01/2024", std::to_string(1015 - page * 5 - i), "Acto"));
    c.history.push_back(rows);
  }
  return c;
}

std::vector<std::string> references(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& m : of_type(events, "movement")) out.push_back(m["reference"].get<std::string>());
  return out;
}

// A history that cannot be read to its end fails its case, whatever the second page's answer
// is: no movement of it is reported, so the next run reads it from the start again and
// loses none of the older ones.
TEST(CitiusSyncBridge, AHistoryCutShortFailsItsCase) {
  PortalModel m = base_model();
  m.cases = {three_pages()};
  Harness h(m);
  ASSERT_TRUE(h.start()) << h.stderr_text();
  using Fault = FakeCase::HistoryFault;
  const std::string at = h.portal().base_url() + "/habilus/myhabilus/h.aspx?ID=P1&UNO=S1";
  struct Case {
    const char* what;
    Fault fault;
    std::string message;
  };
  const std::vector<Case> table{
      {"status 500", Fault::status_500, "h.aspx returned HTTP 500 at " + at},
      {"error page", Fault::error_page, "h.aspx redirected to error at " + at},
      {"another page", Fault::not_history, "history page 2 is not a history page at " + at},
      {"another address", Fault::other_address, "history page 2 was answered from another address at " + at + "&v=2"},
  };
  const auto sync_once = [&] {
    return h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}});
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    h.cases().change([&](PortalModel& model) {
      model.cases[0].failing_history_page = 1;
      model.cases[0].history_fault = c.fault;
    });
    auto [reply, events] = sync_once();
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    const auto errors = of_type(events, "error");
    ASSERT_EQ(errors.size(), 1u) << Json(events).dump(1);
    EXPECT_EQ(errors[0].dump(), Json({{"type", "error"}, {"caseId", "c"}, {"message", c.message}}).dump());
    EXPECT_TRUE(of_type(events, "caseMovementsPlanned").empty());
    EXPECT_TRUE(of_type(events, "movement").empty());
    EXPECT_TRUE(of_type(events, "caseFinished").empty());
    EXPECT_EQ(events.back().dump(), R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})");
  }

  // The session dropped at the second page and the portal refusing the password since: the
  // log-in page is the session's error, not the history's end.
  auto model = m;
  model.expire_sessions_at = {"POST /habilus/myhabilus/h.aspx"};
  model.password_after_expiry = "outra";
  h.cases().set_model(model);
  auto [lost_reply, lost] = sync_once();
  ASSERT_TRUE(lost_reply["ok"].get<bool>()) << lost_reply.dump();
  ASSERT_EQ(of_type(lost, "error").size(), 1u) << Json(lost).dump(1);
  EXPECT_EQ(of_type(lost, "error")[0]["message"],
            "session expired and signing in again failed: Utilizador ou palavra-passe inv\xC3\xA1lidos.");
  EXPECT_TRUE(of_type(lost, "movement").empty());

  // The portal heals: the next run, with nothing more known than before, gets every movement.
  h.portal().configure([](FakePortal::Behaviour& b) { b.password = FakePortal::Behaviour{}.password; });
  h.cases().set_model(m);
  auto [reply, events] = sync_once();
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  std::vector<std::string> all;
  for (int r = 1001; r <= 1015; ++r) all.push_back(std::to_string(r));
  EXPECT_EQ(references(events), all);
  EXPECT_EQ(of_type(events, "caseFinished").size(), 1u);
}

// The portal drops the session at each kind of page, answering with a redirect to its log-in
// page or with the log-in form itself: the run signs in again once, repeats that request and
// reads the case whole. When signing in again fails, the case fails with the session's error
// and nothing of the log-in page is read as data (no skipped case, no empty parties, no
// "not downloadable").
TEST(CitiusSyncBridge, ASessionDroppedMidRunIsHadAgainOrFailsTheCase) {
  PortalModel m = base_model();
  FakeCase c = process("P1", std::string(kNumber) + " - Comum");
  c.history = {{row("02/01/2024", "22", "Notificação", "W2")}, {row("01/01/2024", "11", "Petição")}};
  m.cases = {c};
  FakePopup w2;
  w2.show_list = false;
  w2.attachments = {FakeAttachment{"", "", {doc("D2", "")}, 0}};
  m.popups["W2"] = w2;
  Harness h(m);
  ASSERT_TRUE(h.start()) << h.stderr_text();
  const std::vector<std::string> points{
      "GET /habilus/myhabilus/dp.aspx",
      "GET /habilus/myhabilus/i.aspx",
      "GET /habilus/myhabilus/id.aspx",
      "GET /habilus/myhabilus/h.aspx",
      "POST /habilus/myhabilus/h.aspx",
      "GET /habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx",
      "GET /habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx",
  };
  const auto logins = [&] {
    std::size_t n = 0;
    for (const auto& r : h.portal().requests()) n += r == "POST /habilus/myhabilus/login.aspx";
    return n;
  };
  // The first run signs in; the later ones reuse its session until the portal drops it.
  ASSERT_TRUE(h.sync({{"fetchUnread", false}, {"cases", Json::array()}}).first["ok"].get<bool>());
  for (bool in_place : {false, true}) {
    for (const auto& point : points) {
      SCOPED_TRACE(point + (in_place ? ", the form in place" : ", a redirect"));
      auto model = m;
      model.expire_sessions_at = {point};
      model.login_form_in_place = in_place;
      h.cases().set_model(model);
      const std::size_t before = logins();
      auto [reply, events] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}});
      ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
      EXPECT_EQ(logins() - before, 1u);
      EXPECT_TRUE(of_type(events, "warning").empty()) << Json(events).dump(1);
      ASSERT_EQ(of_type(events, "caseHeader").size(), 1u) << Json(events).dump(1);
      EXPECT_EQ(of_type(events, "caseHeader")[0]["court"], "Tribunal Judicial da Comarca de Lisboa");
      const auto parties = of_type(events, "party");
      ASSERT_EQ(parties.size(), 6u);
      EXPECT_FALSE(parties[0]["contacts"].empty());
      EXPECT_EQ(references(events), (std::vector<std::string>{"11", "22"}));
      const auto attachments = of_type(events, "attachment");
      ASSERT_EQ(attachments.size(), 1u);
      EXPECT_EQ(testsupport::read_text(attachments[0]["path"].get<std::string>()), FakePortalCases::pdf("document D2"));
      EXPECT_EQ(of_type(events, "caseFinished").size(), 1u);
    }
  }

  // The password no longer works when the session drops: where it drops, the case ends.
  struct Failing {
    std::string point;
    std::vector<std::string> after_started;  // the case's events up to its error
  };
  const std::vector<Failing> failing{
      {"GET /habilus/myhabilus/dp.aspx", {"error"}},
      {"GET /habilus/myhabilus/i.aspx", {"caseHeader", "error"}},
      {"GET /habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx",
       {"caseHeader", "party", "party", "party", "party", "party", "party", "caseMovementsPlanned", "movement", "error"}},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.point);
    h.portal().configure([](FakePortal::Behaviour& b) { b.password = FakePortal::Behaviour{}.password; });
    auto model = m;
    model.expire_sessions_at = {f.point};
    model.password_after_expiry = "outra";
    h.cases().set_model(model);
    auto [reply, events] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}});
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    auto got = types(events);
    const auto started = std::find(got.begin(), got.end(), "caseStarted");
    ASSERT_NE(started, got.end());
    EXPECT_EQ(std::vector<std::string>(started + 1, got.end() - 1), f.after_started) << Json(events).dump(1);
    const auto errors = of_type(events, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["caseId"], "c");
    EXPECT_EQ(errors[0]["message"],
              "session expired and signing in again failed: Utilizador ou palavra-passe inv\xC3\xA1lidos.");
  }
}

// A next-page control that does not turn the page ends the walk as an error after one
// postback (the same rows again; an empty page with the same number). One that always shows
// new rows, or a history longer than the page bound, is followed to the bound: what was read
// there (the newest movements) is delivered with its documents, and the case is reported as
// not finished.
TEST(CitiusSyncBridge, APagerThatNeverEnds) {
  Harness h(base_model(), {{"QUORVANE_TEST_CITIUS_HISTORY_PAGES", "5"}});
  ASSERT_TRUE(h.start()) << h.stderr_text();
  using Fault = FakeCase::HistoryFault;
  const std::string at = h.portal().base_url() + "/habilus/myhabilus/h.aspx?ID=P1&UNO=S1";
  for (Fault fault : {Fault::same_page, Fault::stuck_pager}) {
    SCOPED_TRACE(fault == Fault::same_page ? "the same rows" : "the same page number");
    PortalModel m = base_model();
    FakeCase c = process("P1", std::string(kNumber) + " - Comum");
    c.history = {{row("02/01/2024", "20", "a", "W"), row("01/01/2024", "10", "b", "W")}, {row("01/12/2023", "5", "c")}};
    c.failing_history_page = 1;
    c.history_fault = fault;
    m.cases = {c};
    FakePopup w;
    w.show_list = false;
    w.attachments = {FakeAttachment{"", "", {doc("D", "")}, 0}};
    m.popups["W"] = w;
    h.cases().set_model(m);
    const std::size_t posts = h.cases().count("POST /habilus/myhabilus/h.aspx");
    auto [reply, events] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}});
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    ASSERT_EQ(of_type(events, "error").size(), 1u) << Json(events).dump(1);
    EXPECT_EQ(of_type(events, "error")[0]["message"],
              "history page 2 did not advance: the portal showed the same page again at " + at);
    EXPECT_EQ(h.cases().count("POST /habilus/myhabilus/h.aspx") - posts, 1u);
    EXPECT_TRUE(of_type(events, "movement").empty());
    EXPECT_EQ(h.cases().count("GET /habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx"), 0u);
  }

  enum class Shape { new_rows, empty_pages, six_pages };
  for (Shape shape : {Shape::new_rows, Shape::empty_pages, Shape::six_pages}) {
    SCOPED_TRACE(static_cast<int>(shape));
    PortalModel m = base_model();
    FakeCase c = process("P1", std::string(kNumber) + " - Comum");
    c.history = {{row("01/01/2024", "1", "a", "W")}};
    c.endless_history = shape != Shape::six_pages;
    c.endless_rows = shape == Shape::new_rows;
    for (int p = 2; shape == Shape::six_pages && p <= 6; ++p) c.history.push_back({row("01/01/2023", std::to_string(p), "b")});
    m.cases = {c};
    FakePopup w;
    w.show_list = false;
    w.attachments = {FakeAttachment{"", "", {doc("D", "")}, 0}};
    m.popups["W"] = w;
    h.cases().set_model(m);
    const std::size_t posts = h.cases().count("POST /habilus/myhabilus/h.aspx");
    auto [reply, events] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}});
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    EXPECT_EQ(h.cases().count("POST /habilus/myhabilus/h.aspx") - posts, 4u);
    // What the five pages hold, newest first on the portal, oldest first in the events.
    std::vector<std::string> read;
    if (shape == Shape::new_rows)
      for (int index = 4; index >= 1; --index)
        for (int k = 2; k >= 0; --k) read.push_back(std::to_string(900000 + index * 10 + k));
    if (shape == Shape::six_pages)
      for (int p = 5; p >= 2; --p) read.push_back(std::to_string(p));
    read.push_back("1");
    EXPECT_EQ(references_of(events, "movement"), read);
    EXPECT_EQ(references_of(events, "attachment"), std::vector<std::string>{"1"});
    const auto errors = of_type(events, "error");
    ASSERT_EQ(errors.size(), 1u) << Json(events).dump(1);
    EXPECT_EQ(errors[0].dump(), Json({{"type", "error"},
                                      {"caseId", "c"},
                                      {"message", "history goes on past its first 5 pages: its newest " +
                                                      std::to_string(read.size()) +
                                                      " movements were reported, the older ones were not read"}})
                                    .dump());
    EXPECT_TRUE(of_type(events, "caseFinished").empty());
    EXPECT_EQ(of_type(events, "done")[0]["casesProcessed"], 0);
  }
}

TEST(CitiusSyncBridge, RunsThatEndBeforeTheCases) {
  // The documents folder cannot be created: the cache folder is a file.
  testsupport::TempDir blocker;
  testsupport::write_text(blocker.path() / "cache-file", "x");
  {
    Harness h(full_model(), {{"XDG_CACHE_HOME", (blocker.path() / "cache-file").string()}});
    ASSERT_TRUE(h.start()) << h.stderr_text();
    auto [reply, events] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}});
    EXPECT_FALSE(reply["ok"].get<bool>());
    const std::string error = reply["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("failed to create citius attachments dir: ")) << error;
    ASSERT_EQ(types(events), (std::vector<std::string>{"started", "error", "done"}));
    EXPECT_EQ(events[1].dump(), Json({{"type", "error"}, {"message", error}}).dump());
    EXPECT_EQ(events[2].dump(), R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})");
  }
  // No stored credentials: no portal request at all.
  {
    Harness h(full_model());
    ASSERT_TRUE(h.start(false)) << h.stderr_text();
    auto [reply, events] = h.sync({{"fetchUnread", false}, {"cases", Json::array()}});
    EXPECT_EQ(reply["error"], "CITIUS credentials are not configured");
    ASSERT_EQ(types(events), (std::vector<std::string>{"started", "error", "done"}));
    EXPECT_EQ(events[1]["message"], "CITIUS credentials are not configured");
    EXPECT_EQ(h.portal().request_count() + h.cases().requests().size(), 0u);

    // Options that cannot be read fail before "started".
    auto bad = h.app().invoke(
        "citius_sync", {{"options", {{"fetchUnread", true}, {"cases", {{{"caseId", "c"}, {"courtCaseNumber", "1"}}}}}}});
    EXPECT_FALSE(bad["ok"].get<bool>());
    EXPECT_NE(bad["error"].get<std::string>().find("knownReferences"), std::string::npos) << bad.dump();
    EXPECT_EQ(h.app().events("citius-sync").size(), 3u);
  }
  // Wrong credentials: the log-in's message, then "done".
  {
    Harness h(full_model());
    ASSERT_TRUE(h.start(false)) << h.stderr_text();
    ASSERT_TRUE(h.app().invoke("citius_save_credentials", {{"username", "adv.silva"}, {"password", "nope"}})["ok"].get<bool>());
    auto [reply, events] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}});
    EXPECT_EQ(reply["error"], "Utilizador ou palavra-passe inválidos.");
    ASSERT_EQ(types(events), (std::vector<std::string>{"started", "error", "done"}));
  }
}

// Portal work runs one operation at a time: an import asked for during a run starts only
// after the run's "done".
TEST(CitiusSyncBridge, AnImportWaitsForTheRunningSync) {
  PortalModel m = base_model();
  FakeCase c = process("P1", std::string(kNumber) + " - Comum");
  c.history = {{row("01/01/2024", "10", "a")}};
  c.history_delay_ms = 700;
  m.cases.push_back(c);
  Harness h(m);
  ASSERT_TRUE(h.start()) << h.stderr_text();
  h.app().send({{"type", "invoke"},
                {"id", 9999},
                {"cmd", "citius_sync"},
                {"body", {{"options", {{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}}}}}});
  ASSERT_TRUE(h.app().wait_for([](const Json& j) {
    return j.value("event", "") == "citius-sync" && j["payload"]["type"] == "caseStarted";
  }));
  auto imported = h.app().invoke("citius_import_active_processes");
  ASSERT_TRUE(imported["ok"].get<bool>()) << imported.dump();
  std::vector<std::string> order;
  for (const auto& line : h.app().lines()) {
    if (line.value("type", "") != "event") continue;
    const std::string type = line["payload"]["type"].get<std::string>();
    if (type == "started" || type == "done") order.push_back(line["event"].get<std::string>() + ":" + type);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"citius-sync:started", "citius-sync:done", "citius-import:started",
                                             "citius-import:done"}));
}

// An empty list of cases still reports the notifications, also an empty list of them.
TEST(CitiusSyncBridge, EmptyCaseList) {
  Harness h(base_model());
  ASSERT_TRUE(h.start()) << h.stderr_text();
  auto [reply, events] = h.sync({{"fetchUnread", false}, {"cases", Json::array()}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  ASSERT_EQ(types(events), (std::vector<std::string>{"started", "unreadNotifications", "done"}));
  EXPECT_EQ(events[1].dump(), R"({"type":"unreadNotifications","notifications":[]})");
}

}  // namespace


// A document that failed once (its download answered 503 or was cut, the popup answered 500,
// the connection was reset) is owed to its movement: the next run, the movement known, tries
// it again and reports it as that movement's attachment; a run after that asks for nothing.
TEST(CitiusSyncBridge, AFailedDocumentIsOwedUntilItArrives) {
  Harness h(base_model());
  ASSERT_TRUE(h.start()) << h.stderr_text();
  using Fault = FakeDocument::Fault;
  enum class Where { document, popup };
  const std::pair<Where, Fault> faults[] = {{Where::document, Fault::status_503},
                                           {Where::document, Fault::cut},
                                           {Where::document, Fault::reset},
                                           {Where::popup, Fault::status_503}};
  int round = 0;
  for (const auto& [where, fault] : faults) {
    SCOPED_TRACE(round);
    const std::string ref = std::to_string(7000 + round++);
    PortalModel m = movements_with_documents({ref});
    document_of(m, ref).body = FakePortalCases::pdf_file(2);
    if (where == Where::popup) {
      m.popups["W" + ref].failures = 1;
    } else {
      document_of(m, ref).failures = 1;
      document_of(m, ref).failure = fault;
    }
    h.cases().set_model(m);
    auto [reply1, first] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}});
    ASSERT_TRUE(reply1["ok"].get<bool>()) << reply1.dump();
    EXPECT_EQ(references_of(first, "movement"), std::vector<std::string>{ref});
    EXPECT_TRUE(of_type(first, "attachment").empty()) << Json(first).dump(1);
    EXPECT_EQ(of_type(first, "caseFinished").size(), 1u);

    auto [reply2, second] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber, {ref})}}});
    ASSERT_TRUE(reply2["ok"].get<bool>()) << reply2.dump();
    EXPECT_TRUE(of_type(second, "movement").empty());
    const auto attachments = of_type(second, "attachment");
    ASSERT_EQ(attachments.size(), 1u) << Json(second).dump(1);
    EXPECT_EQ(attachments[0]["reference"], ref);
    EXPECT_EQ(attachments[0]["ordinal"], 0);
    EXPECT_EQ(testsupport::read_text(attachments[0]["path"].get<std::string>()), FakePortalCases::pdf_file(2));
    EXPECT_EQ(of_type(second, "done")[0]["attachmentsEmitted"], 1);

    const std::size_t downloads = h.cases().count("GET /habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx");
    auto [reply3, third] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber, {ref})}}});
    EXPECT_TRUE(of_type(third, "attachment").empty());
    EXPECT_EQ(h.cases().count("GET /habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx"), downloads);
  }
}

// A document that answers with the log-in page even right after signing in again fails
// alone: the movements before and after it are delivered with their documents, the case
// finishes, and the document stays owed (the next run asks for it again).
TEST(CitiusSyncBridge, ADocumentThatAnswersTheLogInPageFailsAlone) {
  PortalModel m = movements_with_documents({"303", "202", "101"});
  document_of(m, "202").answers_login = true;
  Harness h(m);
  ASSERT_TRUE(h.start()) << h.stderr_text();
  auto [reply, events] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_TRUE(of_type(events, "error").empty()) << Json(events).dump(1);
  EXPECT_EQ(references_of(events, "movement"), (std::vector<std::string>{"101", "202", "303"}));
  EXPECT_EQ(references_of(events, "attachment"), (std::vector<std::string>{"101", "303"}));
  const auto warnings = of_type(events, "warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"], "movement 202 has a Doc link but attachments were not downloadable: Documento: "
                                    "ActoProcessual answered with the log-in page after signing in again");
  EXPECT_EQ(of_type(events, "caseFinished").size(), 1u);

  const std::size_t asked = h.cases().count("GET /habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=D202");
  h.cases().change([](PortalModel& model) { document_of(model, "202").answers_login = false; });
  auto [reply2, second] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber, {"101", "202", "303"})}}});
  EXPECT_EQ(references_of(second, "attachment"), std::vector<std::string>{"202"}) << Json(second).dump(1);
  EXPECT_GT(h.cases().count("GET /habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=D202"), asked);
}

// One-off faults on random documents over a bounded number of runs, each run told what the
// ones before it reported: in the end every document is saved once, whole, and reported once.
TEST(CitiusSyncBridge, OneOffFaultsEndWithEveryDocumentSavedOnce) {
  std::vector<std::string> refs;
  for (int i = 8; i >= 1; --i) refs.push_back(std::to_string(500 + i));
  PortalModel m = movements_with_documents(refs);
  for (const auto& r : refs) document_of(m, r).body = FakePortalCases::pdf_file(1 + r.back() % 3);
  Harness h(m, {{"QUORVANE_TEST_CITIUS_RETRY_SECONDS", "0"}});
  ASSERT_TRUE(h.start()) << h.stderr_text();
  std::mt19937 random(46);
  std::vector<std::string> known;
  std::map<std::string, std::string> delivered;  // reference -> path
  constexpr int kRuns = 6;
  for (int run = 0; run < kRuns && delivered.size() < refs.size(); ++run) {
    // Every run but the last fails some documents once each.
    h.cases().change([&](PortalModel& model) {
      for (const auto& r : refs) {
        const int pick = run + 1 == kRuns ? 4 : static_cast<int>(random() % 8);
        if (pick >= 4) continue;
        if (pick == 3) {
          model.popups["W" + r].failures = 1;
        } else {
          document_of(model, r).failures = 1;
          document_of(model, r).failure = static_cast<FakeDocument::Fault>(pick);
        }
      }
    });
    auto [reply, events] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber, known)}}});
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    for (const auto& r : references_of(events, "movement")) known.push_back(r);
    for (const auto& a : of_type(events, "attachment")) {
      const std::string r = a["reference"].get<std::string>();
      EXPECT_FALSE(delivered.contains(r)) << "reported twice: " << r;
      delivered[r] = a["path"].get<std::string>();
    }
  }
  ASSERT_EQ(delivered.size(), refs.size());
  for (const auto& [r, path] : delivered) EXPECT_EQ(testsupport::read_text(path), FakePortalCases::pdf_file(1 + r.back() % 3));
  EXPECT_EQ(documents_in(h.cache_root() / "tech.tessary.quorvane/citius").size(), refs.size());
}

// A page in windows-1252 (declared by its Content-Type, or only by a <meta>) is read in its
// own encoding; one that declares nothing is read as a Portuguese browser reads it: UTF-8
// when its bytes are, windows-1252 when not (also with a <meta> past its first KiB); a UTF-8
// byte-order mark wins over a declared charset.
TEST(CitiusSyncBridge, PagesAreReadInTheirEncoding) {
  Harness h(base_model());
  ASSERT_TRUE(h.start()) << h.stderr_text();
  const std::string court_1252 = "Tribunal da Rela\xE7\xE3o de \xC9vora";
  const std::string court_utf8 = "Tribunal da Rela\xC3\xA7\xC3\xA3o de \xC3\x89vora";
  auto page = [](const std::string& before, const std::string& head, const std::string& court) {
    return before + "<!DOCTYPE html><html><head>" + head + "<title>Processo</title></head><body><span id=\"lblError\"> </span>"
           "<span id=\"lblTribunal\">" + court + "</span><span id=\"lblNProcesso\">" + kNumber +
           "</span></body></html>";
  };
  const std::string late = "<style>" + std::string(1100, ' ') + "</style><meta charset=windows-1252>";
  struct Case {
    std::string content_type, before, head, court;
  };
  const Case table[] = {
      {"text/html; charset=windows-1252", "", "", court_1252},
      {"text/html; charset=Windows-1252", "", "<meta charset=\"windows-1252\">", court_1252},
      {"text/html", "", "<meta charset=windows-1252>", court_1252},
      {"text/html", "", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">", court_1252},
      {"text/html", "", "", court_utf8},
      {"text/html", "", "", court_1252},
      {"text/html", "", late, court_1252},
      {"text/html; charset=utf-8", "", "<meta charset=\"windows-1252\">", court_utf8},  // the header wins
      {"text/html; charset=windows-1252", "\xEF\xBB\xBF", "", court_utf8},               // the mark wins
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.content_type + " " + c.head.substr(0, 60) + " " + c.court);
    PortalModel m = base_model();
    FakeCase fc = process("P1", std::string(kNumber) + " - Comum");
    fc.header_html = page(c.before, c.head, c.court);
    fc.header_content_type = c.content_type;
    m.cases = {fc};
    h.cases().set_model(m);
    auto [reply, events] = h.sync({{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}});
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    const auto header = of_type(events, "caseHeader");
    ASSERT_EQ(header.size(), 1u) << Json(events).dump(1);
    EXPECT_EQ(header[0]["court"], court_utf8);
  }
}

// A connection test asked for while a run waits on a page that does not come answers at
// once, from a session of its own; the run then goes on and ends as usual.
TEST(CitiusSyncBridge, AConnectionTestDoesNotWaitBehindARun) {
  PortalModel m = base_model();
  FakeCase c = process("P1", std::string(kNumber) + " - Comum");
  c.history = {{row("01/01/2024", "10", "a")}};
  m.cases.push_back(c);
  Harness h(m);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<bool>>(false);
  h.cases().on_event([release, held](const std::string& line) {
    if (!line.starts_with("GET /habilus/myhabilus/h.aspx")) return;
    *held = true;
    // The history page is held back until the test has had its answer (or the bound).
    testsupport::eventually([&] { return release->load(); }, std::chrono::seconds(60));
  });
  ASSERT_TRUE(h.start()) << h.stderr_text();
  h.app().send({{"type", "invoke"},
                {"id", 9998},
                {"cmd", "citius_sync"},
                {"body", {{"options", {{"fetchUnread", false}, {"cases", {sync_case("c", kNumber)}}}}}}});
  ASSERT_TRUE(testsupport::eventually([&] { return held->load(); }));
  auto test = h.app().invoke("citius_test_connection");
  const auto so_far = h.app().events("citius-sync");
  *release = true;
  EXPECT_EQ(test["value"].dump(), R"({"ok":true})") << test.dump();
  ASSERT_FALSE(so_far.empty());
  EXPECT_EQ(so_far.back()["type"], "party") << "the run was still on the held history page";
  ASSERT_TRUE(h.app().wait_for([](const Json& j) {
    return j.value("event", "") == "citius-sync" && j["payload"]["type"] == "done";
  }));
  EXPECT_EQ(h.app().events("citius-sync").back()["movementsEmitted"], 1);
}

}  // namespace sync_bridge_test
