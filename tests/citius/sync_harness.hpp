#pragma once
// What the tests of citius_sync share: the real program through its bridge with the
// in-memory credential store and the fake portal with its case pages, and small readers of
// the events a run sent and the files it left.
#include "support/bridge_process.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_portal_cases.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::citius_sync_tests {
using testsupport::BridgeProcess;
using testsupport::FakeAttachment;
using testsupport::FakeCase;
using testsupport::FakeDocument;
using testsupport::FakePopup;
using testsupport::FakePortal;
using testsupport::FakePortalCases;
using testsupport::FakeRow;
using testsupport::Json;
using testsupport::PortalModel;
namespace fs = std::filesystem;

inline constexpr const char* kNumber = "1234/22.5T8LSB";

inline FakeRow row(std::string date, std::string reference, std::string name, std::optional<std::string> link = {}) {
  FakeRow r;
  r.date = std::move(date);
  r.reference = std::move(reference);
  r.name = std::move(name);
  r.link = std::move(link);
  return r;
}

inline FakeDocument doc(std::string id, std::string label) {
  return FakeDocument{id, std::move(label), FakePortalCases::pdf("document " + id), 200};
}

inline FakeCase process(std::string id, std::string label) {
  FakeCase c;
  c.id = std::move(id);
  c.unit_id = "S1";
  c.label = std::move(label);
  return c;
}

inline PortalModel base_model() {
  PortalModel m;
  m.courts = {{"C1", "Comarca de Lisboa", {{"S1", "Juízo Central Cível"}}}};
  return m;
}

inline Json sync_case(const std::string& id, const std::string& number, std::vector<std::string> known = {}) {
  return Json{{"caseId", id}, {"courtCaseNumber", number}, {"knownReferences", known}};
}

// The program on folders under `root`, reaching `portal`, its credentials kept in memory;
// `env` on top.
inline BridgeProcess::Options program_options(const fs::path& root, const FakePortal& portal,
                                              const std::map<std::string, std::string>& env = {}) {
  BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root);
  for (auto& [k, v] : portal.env()) o.env[k] = v;
  o.env["QUORVANE_TEST_CREDENTIALS"] = "memory";
  for (auto& [k, v] : env) o.env[k] = v;
  return o;
}

// The portal's user and password saved by the program, as the web interface saves them.
inline bool save_portal_credentials(BridgeProcess& app, const FakePortal& portal) {
  const auto b = portal.behaviour();
  return app.invoke("citius_save_credentials", {{"username", b.username}, {"password", b.password}})["ok"].get<bool>();
}

class Harness {
 public:
  // closing: the portal closes each connection after one answer (a server that ends its
  // bodies by closing does).
  explicit Harness(PortalModel model, std::map<std::string, std::string> env = {}, bool closing = false) {
    if (closing) cases_.close_every_connection();
    cases_.set_model(std::move(model));
    portal_ = std::make_unique<FakePortal>(cases_.options());
    app_ = std::make_unique<BridgeProcess>(program_options(root_.path(), *portal_, env));
  }

  bool start(bool with_credentials = true) {
    if (!app_->wait_ready()) return false;
    if (!with_credentials) return true;
    return save_portal_credentials(*app_, *portal_);
  }

  // Runs one citius_sync; its reply and the "citius-sync" events it sent.
  std::pair<Json, std::vector<Json>> sync(const Json& options) {
    const std::size_t before = app_->events("citius-sync").size();
    // A run walks every page it is given (an endless history up to its cut-off): under the
    // sanitizers on a busy machine that takes minutes.
    Json reply = app_->invoke("citius_sync", {{"options", options}}, std::chrono::minutes(5));
    std::vector<Json> events;
    for (auto& e : app_->events("citius-sync")) events.push_back(e);
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    return {reply, events};
  }

  fs::path cache_root() const { return root_.path() / "home/.cache"; }
  FakePortalCases& cases() { return cases_; }
  FakePortal& portal() { return *portal_; }
  BridgeProcess& app() { return *app_; }
  std::string stderr_text() { return app_->stderr_text(); }

 private:
  FakePortalCases cases_;
  std::unique_ptr<FakePortal> portal_;
  testsupport::TempDir root_;
  std::unique_ptr<BridgeProcess> app_;
};

inline std::vector<std::string> types(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["type"].get<std::string>());
  return out;
}

inline std::vector<Json> of_type(const std::vector<Json>& events, const std::string& type) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e["type"] == type) out.push_back(e);
  return out;
}

inline std::set<fs::path> files_in(const fs::path& dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path());
  return out;
}

// The documents in the folder, without the run's own lock and records (dot files).
inline std::set<fs::path> documents_in(const fs::path& dir) {
  std::set<fs::path> out;
  for (const auto& f : files_in(dir))
    if (!f.filename().string().starts_with(".")) out.insert(f);
  return out;
}

// The dot files in the folder, by name.
inline std::set<std::string> dot_files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& f : files_in(dir))
    if (f.filename().string().starts_with(".")) out.insert(f.filename().string());
  return out;
}

// One case whose history lists the given movements (newest first), each with its own popup
// "W{reference}" holding one document "D{reference}".
inline PortalModel movements_with_documents(const std::vector<std::string>& references) {
  PortalModel m = base_model();
  FakeCase c = process("P1", std::string(kNumber) + " - Comum");
  std::vector<FakeRow> page;
  for (const auto& r : references) page.push_back(row("01/02/2024", r, "Acto " + r, "W" + r));
  c.history = {page};
  m.cases = {c};
  for (const auto& r : references) {
    FakePopup p;
    p.show_list = false;
    p.attachments = {FakeAttachment{"", "", {doc("D" + r, "")}, 0}};
    m.popups["W" + r] = p;
  }
  return m;
}

inline FakeDocument& document_of(PortalModel& m, const std::string& reference) {
  return m.popups["W" + reference].attachments[0].documents[0];
}

// The references of the movements and attachments a run reported.
inline std::vector<std::string> references_of(const std::vector<Json>& events, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& e : of_type(events, type)) out.push_back(e["reference"].get<std::string>());
  return out;
}

}  // namespace quorvane::citius_sync_tests
