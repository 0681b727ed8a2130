// Document downloads interrupted at every step. One case whose movements carry three
// documents (two attachments of one act, one document of another) is synchronised once by the
// real program (the test build) to count the steps of its downloads: the program notes its
// own (a document written and flushed, noted in its case's record, given its name; a movement
// reported with its documents; the case finished), and the portal of our own notes each
// request of the documents and each document half sent. Then, once per step N, the case is
// synchronised from scratch and the program killed (SIGKILL) right after step N: by itself
// at its own steps, by the portal at its. The program is started again on the same folders
// and synchronises the case once more, with the references that the web interface holds,
// for each of the two ways a web interface may keep what it is sent: every movement as it
// arrives, or a case only at its "caseFinished". At the end the web interface must hold every
// movement with exactly its documents, each file whole, and the folder nothing else: no
// document lost, none twice, none short, no temporary file.
#include "citius/sync_harness.hpp"
#include "common/seams.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

namespace sync_interrupted_test {

using namespace quorvane;

namespace {
using namespace quorvane::citius_sync_tests;

// Three documents of different sizes, so each has its own bytes.
const std::map<std::string, std::uint64_t> kDocuments{{"DA", 65537}, {"DB", 65538}, {"DC", 65539}};
// The movements and the documents each must end up with, by id.
const std::map<std::string, std::multiset<std::string>> kExpected{{"1001", {"DA", "DB"}}, {"2002", {"DC"}}, {"3003", {}}};

std::string bytes_of(const std::string& id) {
  const auto size = kDocuments.at(id);
  return FakePortalCases::big_pdf(size, 0, size);
}

FakeDocument document(const std::string& id) { return FakeDocument{id, id, "", 200, "application/pdf", kDocuments.at(id)}; }

PortalModel model() {
  PortalModel m = base_model();
  FakeCase c = process("P1", std::string(kNumber) + " - Comum");
  // One party: the case's pages before its history are not what is tested here.
  c.parties_html = "<html><body><ul id=\"interv\"><li><span class=\"interv\" id=\"A1\">Autor: Maria</span></li></ul></body></html>";
  c.history = {{row("03/01/2024", "3003", "Acto 3003"), row("02/01/2024", "2002", "Acto 2002", "W2"),
                row("01/01/2024", "1001", "Acto 1001", "W1")}};
  m.cases = {c};
  FakePopup w1;
  w1.attachments = {FakeAttachment{"A1", "Primeiro", {document("DA")}, 0},
                    FakeAttachment{"A2", "Segundo", {document("DB")}, 0}};
  m.popups["W1"] = w1;
  FakePopup w2;
  w2.show_list = false;
  w2.attachments = {FakeAttachment{"", "", {document("DC")}, 0}};
  m.popups["W2"] = w2;
  return m;
}

// The portal's events that belong to the documents.
bool documents_step(const std::string& event) {
  return event.starts_with("GET /habilus/myhabilus/ProcessosMandatario/") ||
         event.starts_with("POST /habilus/myhabilus/ProcessosMandatario/") || event.starts_with("document half sent");
}

std::size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// What a web interface keeps of the events it is sent: movements by reference, with the
// paths of their documents.
class Page {
 public:
  enum class Keeps { as_they_arrive, at_case_finished };
  explicit Page(Keeps keeps) : keeps_(keeps) {}

  void take(const std::vector<Json>& events) {
    std::map<std::string, std::vector<std::string>> pending;
    for (const auto& e : events) {
      const std::string type = e["type"].get<std::string>();
      auto& into = keeps_ == Keeps::as_they_arrive ? held_ : pending;
      if (type == "movement") into[e["reference"].get<std::string>()];
      if (type == "attachment") into[e["reference"].get<std::string>()].push_back(e["path"].get<std::string>());
      if (type == "caseFinished")
        for (auto& [ref, paths] : pending) held_[ref] = std::move(paths);
    }
  }
  std::vector<std::string> known() const {
    std::vector<std::string> out;
    for (const auto& [ref, paths] : held_) out.push_back(ref);
    return out;
  }
  const std::map<std::string, std::vector<std::string>>& held() const { return held_; }

 private:
  Keeps keeps_;
  std::map<std::string, std::vector<std::string>> held_;
};

class Program {
 public:
  Program(const fs::path& root, const FakePortal& portal, std::map<std::string, std::string> env = {}) {
    app = std::make_unique<BridgeProcess>(program_options(root, portal, env));
    ready = app->wait_ready() && save_portal_credentials(*app, portal);
  }
  Json options(const std::vector<std::string>& known) const {
    return {{"fetchUnread", true}, {"cases", Json::array({sync_case("case-1", kNumber, known)})}};
  }
  std::vector<Json> events() { return app->events("citius-sync"); }

  std::unique_ptr<BridgeProcess> app;
  bool ready = false;
};

struct Counts {
  std::size_t lost = 0, duplicated = 0, short_files = 0;
};

// The page's movements against what they must hold, and the folder against the page.
Counts judge(const Page& page, const fs::path& folder, std::string& problems) {
  Counts n;
  std::set<fs::path> held;
  for (const auto& [ref, expected] : kExpected) {
    auto it = page.held().find(ref);
    if (it == page.held().end()) {
      n.lost += expected.size() + 1;
      problems += " movement " + ref + " missing;";
      continue;
    }
    std::multiset<std::string> found;
    for (const auto& path : it->second) {
      held.insert(path);
      std::string id;
      std::string bytes;
      if (fs::exists(path)) bytes = testsupport::read_text(path);
      for (const auto& [doc, size] : kDocuments)
        if (bytes == bytes_of(doc)) id = doc;
      if (id.empty()) {
        ++n.short_files;
        problems += " " + path + " is not a whole document (" + std::to_string(bytes.size()) + " bytes);";
      } else {
        found.insert(id);
      }
    }
    for (const auto& id : expected) {
      if (found.count(id) < expected.count(id)) {
        ++n.lost;
        problems += " " + id + " of " + ref + " missing;";
      }
    }
    for (const auto& id : found) {
      if (found.count(id) > expected.count(id)) {
        ++n.duplicated;
        problems += " " + id + " of " + ref + " held twice;";
      }
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == ".lock") continue;
    if (!held.contains(it->path())) {
      ++n.duplicated;
      problems += " " + name + " left in the folder;";
    }
  }
  return n;
}

}  // namespace

// The steps of one whole run: three documents written, noted and kept; three movements,
// each sent and then reported with its documents; the case finished; on the portal two
// popups, one postback, three downloads each sent in two halves. The kill tests below take
// one step each.
constexpr std::size_t kSteps = 9 + 3 + 3 + 1 + 7 + 2;

// The portal of our own, and the steps file and kill point it shares with the program.
class CitiusSyncInterrupted : public ::testing::Test {
 protected:
  CitiusSyncInterrupted() : portal(with_model(cases).options()) {
    cases.on_event([armed = armed](const std::string& event) {
      if (!documents_step(event)) return;
      std::lock_guard l(armed->mu);
      if (armed->steps.empty()) return;
      const std::size_t n = common::append_test_step(armed->steps, "portal: " + event);
      if (n == armed->kill_at && armed->pid > 0) ::kill(armed->pid, SIGKILL);
    });
  }
  static FakePortalCases& with_model(FakePortalCases& c) {
    c.set_model(model());
    return c;
  }
  void arm(const fs::path& steps, std::size_t kill_at, int pid) {
    std::lock_guard l(armed->mu);
    armed->steps = steps;
    armed->kill_at = kill_at;
    armed->pid = pid;
  }

  struct Armed {
    std::mutex mu;
    fs::path steps;
    std::size_t kill_at = 0;
    int pid = -1;
  };
  std::shared_ptr<Armed> armed = std::make_shared<Armed>();
  FakePortalCases cases;
  FakePortal portal;
};

// Counting: one whole run, every step noted.
TEST_F(CitiusSyncInterrupted, AWholeRunTakesTheCountedSteps) {
  ASSERT_TRUE(common::test_seams_compiled_in());
  testsupport::TempDir root;
  const fs::path file = root.path() / "steps";
  testsupport::write_text(file, "");
  Program p(root.path() / "home", portal, {{"QUORVANE_TEST_STEPS", file.string()}});
  ASSERT_TRUE(p.ready) << p.app->stderr_text();
  arm(file, 0, p.app->pid());
  auto reply = p.app->invoke("citius_sync", {{"options", p.options({})}}, std::chrono::minutes(2));
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  arm({}, 0, -1);
  std::ifstream in(file);
  std::string all, line;
  while (std::getline(in, line)) all += line + "\n";
  ASSERT_EQ(lines_in(file), kSteps) << all;
}

// One test per step, so that the rounds run side by side rather than as one long test.
class CitiusSyncKilled : public CitiusSyncInterrupted, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CitiusSyncKilled, AfterThisStepNothingIsLostDuplicatedOrShort) {
  ASSERT_TRUE(common::test_seams_compiled_in());
  const std::size_t k = GetParam();
  Counts total;
  {
    SCOPED_TRACE("killed after step " + std::to_string(k));
    testsupport::TempDir root;
    const fs::path file = root.path() / "steps";
    testsupport::write_text(file, "");
    const fs::path home = root.path() / "first";
    std::vector<Json> before;
    {
      Program p(home, portal, {{"QUORVANE_TEST_STEPS", file.string()}, {"QUORVANE_TEST_KILL_AT_STEP", std::to_string(k)}});
      ASSERT_TRUE(p.ready) << p.app->stderr_text();
      arm(file, k, p.app->pid());
      p.app->send({{"type", "invoke"}, {"id", 1}, {"cmd", "citius_sync"}, {"body", {{"options", p.options({})}}}});
      ASSERT_TRUE(p.app->wait_exit(testsupport::kEventBound)) << "not killed at step " << k;
      arm({}, 0, -1);
      before = p.events();
    }
    for (auto keeps : {Page::Keeps::as_they_arrive, Page::Keeps::at_case_finished}) {
      const bool arriving = keeps == Page::Keeps::as_they_arrive;
      SCOPED_TRACE(arriving ? "movements kept as they arrive" : "a case kept at its caseFinished");
      // Each way of keeping goes on from its own copy of the folders the killed run left.
      const fs::path again = root.path() / (arriving ? "arriving" : "finished");
      fs::create_directories(again);
      fs::copy(home / "home", again / "home", fs::copy_options::recursive);
      // The documents' paths name the killed run's folder: the copy holds the same names.
      Page moved(keeps);
      {
        std::vector<Json> renamed = before;
        for (auto& e : renamed) {
          if (e["type"] != "attachment") continue;
          std::string path = e["path"].get<std::string>();
          path.replace(0, home.string().size(), again.string());
          e["path"] = path;
        }
        moved.take(renamed);
      }
      Program p(again, portal);
      ASSERT_TRUE(p.ready) << p.app->stderr_text();
      auto reply = p.app->invoke("citius_sync", {{"options", p.options(moved.known())}}, std::chrono::minutes(2));
      ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
      moved.take(p.events());
      std::string problems;
      const Counts n = judge(moved, again / "home" / ".cache" / "tech.tessary.quorvane" / "citius", problems);
      EXPECT_TRUE(problems.empty()) << problems;
      total.lost += n.lost;
      total.duplicated += n.duplicated;
      total.short_files += n.short_files;
    }
  }
  EXPECT_EQ(total.lost, 0u);
  EXPECT_EQ(total.duplicated, 0u);
  EXPECT_EQ(total.short_files, 0u);
}

INSTANTIATE_TEST_SUITE_P(EachStep, CitiusSyncKilled, ::testing::Range<std::size_t>(1, kSteps + 1),
                         [](const auto& info) { return "step" + std::to_string(info.param); });

}  // namespace sync_interrupted_test
