// citius_import_active_processes end to end through the real program's bridge, against
// the fake portal's case tree and party pages.
#include "support/bridge_process.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_portal_cases.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace import_bridge_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::FakeCase;
using testsupport::FakePortal;
using testsupport::FakePortalCases;
using testsupport::Json;
using testsupport::PortalModel;

// Sets only the identity and the label. Tests add parties_html or parties_status afterwards to
// decide how the party page answers.
FakeCase process(std::string id, std::string unit, std::string label) {
  FakeCase c;
  c.id = std::move(id);
  c.unit_id = std::move(unit);
  c.label = std::move(label);
  return c;
}

// A party with two lawyers nested below it, one under each grammatical gender of the role's title.
// The outer entry A1 is there to show that a party who is no lawyer is not looked up.
const char* kParties =
    "<html><body><ul id=\"interv\"><li><span class=\"interv\" id=\"A1\">Autor: Maria Silva</span>"
    "<ul id=\"dependentes\"><li><span class=\"interv\" id=\"M1\">Mandat\xC3\xA1rio: Rui Costa</span></li>"
    "<li><span class=\"interv\" id=\"M2\">Mandat\xC3\xA1ria: Ana Reis</span></li></ul></li></ul></body></html>";

// The address sits in the cell next to the mail icon. It is inserted without HTML escaping, so
// callers pass plain addresses.
std::string details(const std::string& email) {
  return "<html><body><table class=\"contactos\"><tr><td><img src=\"/img/EMail.gif\"></td><td>" + email +
         "</td></tr></table></body></html>";
}

// The command's reply together with the events that this one run emitted.
struct ImportRun {
  Json reply;
  std::vector<Json> events;
};

ImportRun import(BridgeProcess& app) {
  // The bridge's event list keeps growing over the life of the program, so its length is noted
  // before the call and only what follows is taken. Without this, the second run in a test would
  // also see the first run's events.
  const std::size_t before = app.events("citius-import").size();
  ImportRun r{app.invoke("citius_import_active_processes", Json::object(), std::chrono::seconds(60)), {}};
  auto all = app.events("citius-import");
  for (std::size_t i = before; i < all.size(); ++i) r.events.push_back(all[i]);
  return r;
}

// Later assignments win: the portal's variables replace isolated ones of the same name, and the
// credentials setting below replaces both.
BridgeProcess::Options program(const testsupport::TempDir& root, const FakePortal& portal) {
  BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root.path());
  for (auto& [k, v] : portal.env()) o.env[k] = v;
  o.env["QUORVANE_TEST_CREDENTIALS"] = "memory";
  return o;
}

// Three processes in two units: a complete one, one with an empty label, and one whose party page
// answers 500. Neither of the last two may stop the run.
TEST(CitiusImportBridge, ReportsEveryProcessInTreeOrder) {
  FakePortalCases cases;
  PortalModel m;
  m.courts = {{"C1", "Comarca de Lisboa", {{"S1", "Cível"}, {"S2", "Execução"}}}};
  FakeCase first = process("P1", "S1", "1234/22.5T8LSB - Acção de Processo Comum");
  first.parties_html = kParties;
  FakeCase unnamed = process("PX", "S1", "");
  FakeCase failing = process("P2", "S2", "99/23.0T8PRT - Execução");
  failing.parties_status = 500;
  m.cases = {first, unnamed, failing};
  // A1 has a details page too, so its address would turn up in the events if the import read it by
  // mistake.
  m.party_details = {{"M1", details("Rui@Exemplo.pt")}, {"M2", details("rui@exemplo.pt")}, {"A1", details("a@x.pt")}};
  cases.set_model(m);
  // The portal is built from the options of cases, which is declared first and so outlives it.
  // Later changes to the model reach the running portal.
  FakePortal portal(cases.options());
  testsupport::TempDir root;
  BridgeProcess app(program(root, portal));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const auto b = portal.behaviour();
  // Credentials are saved through the bridge before the import; without them the run ends before
  // any request is made.
  ASSERT_TRUE(app.invoke("citius_save_credentials", {{"username", b.username}, {"password", b.password}})["ok"].get<bool>());

  ImportRun r = import(app);
  ASSERT_TRUE(r.reply["ok"].get<bool>()) << r.reply.dump();
  EXPECT_TRUE(r.reply["value"].is_null());
  // Started, the first process, a warning for the unnamed one, a warning and then the process for
  // the failing one, and done.
  ASSERT_EQ(r.events.size(), 6u) << Json(r.events).dump(1);
  EXPECT_EQ(r.events[0].dump(), R"({"type":"started"})");
  // The two lawyers' addresses differ only in case: the first one's spelling is kept.
  EXPECT_EQ(r.events[1].dump(), Json({{"type", "process"},
                                      {"courtCaseNumber", "1234/22.5T8LSB"},
                                      {"label", "1234/22.5T8LSB - Acção de Processo Comum"},
                                      {"lawyerEmails", {"Rui@Exemplo.pt"}}})
                                    .dump());
  // The case number comes from the label, so an empty label leaves nothing to report the process
  // under. It is skipped with a warning that ends in the empty label.
  EXPECT_EQ(r.events[2].dump(), R"({"type":"warning","message":"skipping process with empty number: "})");
  EXPECT_EQ(r.events[3]["type"], "warning");
  EXPECT_EQ(r.events[3]["courtCaseNumber"], "99/23.0T8PRT");
  const std::string msg = r.events[3]["message"].get<std::string>();
  // The message names the page, the status and the full address, with the process id P2 and its
  // unit S2.
  const std::string head = "failed to fetch Mandatário emails for 99/23.0T8PRT: i.aspx returned HTTP 500 at " +
                           portal.base_url() + "/habilus/myhabilus/i.aspx?ID=P2&UNO=S2";
  EXPECT_EQ(msg, head);
  // A failed lookup costs the process its addresses, not its place: the warning comes first, then
  // the process with an empty list.
  EXPECT_EQ(r.events[4].dump(), Json({{"type", "process"},
                                      {"courtCaseNumber", "99/23.0T8PRT"},
                                      {"label", "99/23.0T8PRT - Execução"},
                                      {"lawyerEmails", Json::array()}})
                                    .dump());
  // Counts P1 and P2; the skipped process is not included.
  EXPECT_EQ(r.events[5].dump(), R"({"type":"done","processesEmitted":2})");
  // The unnamed process was not looked up; the non-lawyer's details were not read.
  EXPECT_EQ(cases.count("GET /habilus/myhabilus/i.aspx?ID=PX"), 0u);
  EXPECT_EQ(cases.count("GET /habilus/myhabilus/id.aspx?ID=A1"), 0u);

  // A session the portal dropped before the tree walk ends the run.
  portal.expire_sessions();
  cases.change([](PortalModel& model) { model.cases.clear(); });
  r = import(app);
  // A fresh log-in renews it, so the run goes through with an empty tree.
  ASSERT_TRUE(r.reply["ok"].get<bool>()) << r.reply.dump();
  // Only started and done: an empty tree is a success, not an error.
  ASSERT_EQ(r.events.size(), 2u) << Json(r.events).dump(1);
  EXPECT_EQ(r.events[1].dump(), R"({"type":"done","processesEmitted":0})");
}

// The portal drops the session while the lawyers' addresses are read (at a party page, at a
// details page): the import signs in again and every process keeps its addresses. When
// signing in again fails, the import ends there with the session's error, instead of
// reporting the processes left without their lawyers.
TEST(CitiusImportBridge, ASessionDroppedMidImport) {
  FakePortalCases cases;
  PortalModel m;
  m.courts = {{"C1", "Comarca de Lisboa", {{"S1", "C\xC3\xADvel"}}}};
  // Three processes, so that one is read before the drop at P2, one at it and one after it.
  for (const char* id : {"P1", "P2", "P3"}) {
    FakeCase c = process(id, "S1", std::string(id) + "/24.0T8LSB - Comum");
    c.parties_html = kParties;
    m.cases.push_back(c);
  }
  m.party_details = {{"M1", details("rui@exemplo.pt")}};
  cases.set_model(m);
  FakePortal portal(cases.options());
  testsupport::TempDir root;
  BridgeProcess app(program(root, portal));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const auto b = portal.behaviour();
  ASSERT_TRUE(app.invoke("citius_save_credentials", {{"username", b.username}, {"password", b.password}})["ok"].get<bool>());

  // The first point is the party page of the middle process; the second names no id and so stands
  // for the details pages in general.
  for (const char* point : {"GET /habilus/myhabilus/i.aspx?ID=P2", "GET /habilus/myhabilus/id.aspx"}) {
    SCOPED_TRACE(point);
    // Each round changes its own copy, so the drop point of one round does not carry over into the
    // next.
    auto model = m;
    model.expire_sessions_at = {point};
    cases.set_model(model);
    ImportRun r = import(app);
    ASSERT_TRUE(r.reply["ok"].get<bool>()) << r.reply.dump();
    // Started, three processes and done: a session that could be renewed leaves no warning behind.
    ASSERT_EQ(r.events.size(), 5u) << Json(r.events).dump(1);
    // Only M1 has an address in this model, so one address per process is the full answer.
    for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(r.events[i]["lawyerEmails"], Json({"rui@exemplo.pt"})) << i;
  }

  auto model = m;
  model.expire_sessions_at = {"GET /habilus/myhabilus/i.aspx?ID=P2"};
  // The portal takes another password once the session is dropped, so the stored one is refused at
  // the second log-in.
  model.password_after_expiry = "outra";
  cases.set_model(model);
  ImportRun r = import(app);
  const std::string error = "session expired and signing in again failed: Utilizador ou palavra-passe inv\xC3\xA1lidos.";
  EXPECT_EQ(r.reply["error"], error);
  // Started, P1, the error and done. P2 and P3 are not reported, because an empty address list
  // would look like a real result.
  ASSERT_EQ(r.events.size(), 4u) << Json(r.events).dump(1);
  EXPECT_EQ(r.events[1]["lawyerEmails"], Json({"rui@exemplo.pt"}));
  EXPECT_EQ(r.events[2].dump(), Json({{"type", "error"}, {"message", error}}).dump());
  EXPECT_EQ(r.events[3].dump(), R"({"type":"done","processesEmitted":1})");
}

// Covers two failures that come before any process is read: no stored credentials, and a log-in
// form with a CAPTCHA. Both still end with done, so a listener can rely on it to close the run.
TEST(CitiusImportBridge, FatalFailuresEndWithErrorAndDone) {
  FakePortalCases cases;
  FakePortal portal(cases.options());
  testsupport::TempDir root;
  BridgeProcess app(program(root, portal));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ImportRun r = import(app);
  EXPECT_EQ(r.reply["error"], "CITIUS credentials are not configured");
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[1].dump(), R"({"type":"error","message":"CITIUS credentials are not configured"})");
  EXPECT_EQ(r.events[2].dump(), R"({"type":"done","processesEmitted":0})");
  // Both counters must be zero: missing credentials are noticed before the portal or its case
  // pages are contacted.
  EXPECT_EQ(portal.request_count() + cases.requests().size(), 0u);

  portal.configure([](FakePortal::Behaviour& b) { b.captcha_on_form = true; });
  const auto b = portal.behaviour();
  ASSERT_TRUE(app.invoke("citius_save_credentials", {{"username", b.username}, {"password", b.password}})["ok"].get<bool>());
  r = import(app);
  ASSERT_FALSE(r.reply["ok"].get<bool>());
  ASSERT_EQ(r.events.size(), 3u);
  // The wording is not fixed here, only that the event and the reply carry the same text.
  EXPECT_EQ(r.events[1]["message"], r.reply["error"]);
  EXPECT_EQ(r.events[2].dump(), R"({"type":"done","processesEmitted":0})");
}

}  // namespace

}  // namespace import_bridge_test
