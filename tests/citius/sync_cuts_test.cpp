// Answers that their connection's close ends, cut short where their bytes still look whole,
// read by the real program against the fake portal: a cut is never taken as the end of a
// page, a popup or a document. A case whose pages were cut fails its run and is read again;
// a document cut is owed to its movement and had whole by a later run; every movement and
// every document reaches the page once.
#include "citius/sync_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace sync_cuts_test {

using namespace quorvane;

namespace {
using namespace quorvane::citius_sync_tests;

const std::string kHistory = "GET /habilus/myhabilus/h.aspx";
const std::string kHistoryNext = "POST /habilus/myhabilus/h.aspx";
const std::string kPopup = "GET /habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx";
const std::string kPopupPostback = "POST /habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx";

// A PDF of three revisions (an incremental update after each "%%EOF"), its own for each id.
std::string bytes_of(const std::string& id) { return FakePortalCases::pdf_file(3) + "% " + id + "\n"; }
std::size_t first_eof(const std::string& bytes) { return bytes.find("%%EOF") + 6; }

const std::vector<std::string> kReferences{"110", "109", "108", "107", "106", "105", "104", "103", "102", "101"};
constexpr std::size_t kDocuments = 12;

// One case of two history pages (110..106, 105..101), every movement with an act of one
// document, but 108's act of three attachments "Anexo"; pages and documents end by their
// connection's close, as behind an HTTP/1.0 proxy, and the documents' server honours ranges.
PortalModel two_pages() {
  PortalModel m = base_model();
  FakeCase c = process("P1", std::string(kNumber) + " - Comum");
  c.history.resize(2);
  for (std::size_t i = 0; i < kReferences.size(); ++i) {
    const std::string& r = kReferences[i];
    c.history[i / 5].push_back(row("01/02/2024", r, "Acto " + r, "W" + r));
    FakePopup p;
    if (r == "108") {
      for (int k = 1; k <= 3; ++k) {
        const std::string id = "D108-" + std::to_string(k);
        p.attachments.push_back(FakeAttachment{"A" + std::to_string(k), "Anexo", {{id, "Documento", bytes_of(id), 200}}, 0});
      }
    } else {
      p.show_list = false;
      p.attachments = {FakeAttachment{"", "", {{"D" + r, "", bytes_of("D" + r), 200}}, 0}};
    }
    for (auto& a : p.attachments)
      for (auto& d : a.documents) {
        d.framing = FakeDocument::Framing::close;
        d.honours_ranges = true;
      }
    m.popups["W" + r] = p;
  }
  m.cases = {c};
  m.page_framing = FakeDocument::Framing::close;
  return m;
}

// The portal's documents of each movement, by their ids, in the act's order.
std::map<std::string, std::vector<std::string>> portal_documents() {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& r : kReferences) {
    if (r == "108") {
      out[r] = {"D108-1", "D108-2", "D108-3"};
    } else {
      out[r] = {"D" + r};
    }
  }
  return out;
}

// The id of the portal's document whose bytes these are, byte for byte; else what they are.
std::string id_of(const std::string& bytes) {
  const std::string start = FakePortalCases::pdf_file(3) + "% ";
  if (bytes.starts_with(start) && bytes.ends_with("\n")) {
    const std::string id = bytes.substr(start.size(), bytes.size() - start.size() - 1);
    if (bytes_of(id) == bytes) return id;
  }
  return std::to_string(bytes.size()) + " bytes that are none of the portal's documents";
}

// What the runs of a case delivered, gathered over runs: each movement once, and each
// document once under an ordinal of its own (ordinals follow the order documents were had
// in, not the act's), byte for byte one of the portal's.
struct Delivered {
  std::vector<std::string> movements;
  std::map<std::string, std::set<std::string>> ordinals;   // by movement
  std::map<std::string, std::vector<std::string>> documents;  // ids by movement, sorted

  void add(const std::vector<Json>& events) {
    for (const auto& r : references_of(events, "movement")) {
      EXPECT_EQ(std::count(movements.begin(), movements.end(), r), 0) << "movement " << r << " delivered twice";
      movements.push_back(r);
    }
    for (const auto& a : of_type(events, "attachment")) {
      const std::string reference = a["reference"].get<std::string>();
      EXPECT_TRUE(ordinals[reference].insert(a["ordinal"].dump()).second)
          << "movement " << reference << ": ordinal " << a["ordinal"] << " delivered twice";
      auto& ids = documents[reference];
      ids.push_back(id_of(testsupport::read_text(a["path"].get<std::string>())));
      std::sort(ids.begin(), ids.end());
    }
  }
  std::size_t document_count() const {
    std::size_t n = 0;
    for (const auto& [r, ids] : documents) n += ids.size();
    return n;
  }
};

std::vector<std::string> messages(const std::vector<Json>& events, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& e : of_type(events, type)) out.push_back(e["message"].get<std::string>());
  return out;
}

}  // namespace

// Each shape of cut, served where a close ends the answer. A page cut inside its table,
// after it (losing its pager) or dropped without close_notify, on both of the answers its
// reader asks for, fails the case (no movement out, not finished); a single cut is asked
// for again and the run goes on. A popup cut after its first attachment, and a document cut
// at its first "%%EOF" or dropped without close_notify, leave their movement's documents
// owed, with a warning, and the next run has them whole. By the second run every movement
// has been delivered once and every document once, byte for byte the portal's.
TEST(CitiusSyncCuts, ACutIsNeverTakenForTheEnd) {
  enum class First { whole, owes, fails };
  struct Case {
    std::string name;
    std::function<void(PortalModel&)> cut;
    First first;
    std::string owing;     // the movement whose documents the first run owes
    std::string message;   // text of the first run's error, or of its warning
  };
  auto document = [](PortalModel& m, const std::string& r) -> FakeDocument& {
    return m.popups["W" + r].attachments[0].documents[0];
  };
  const std::string page_cut = "was cut short: its connection closed before the page ended";
  const std::vector<Case> table{
      {"a document cut at its first %%EOF, the range past it answered with the rest",
       [&](PortalModel& m) { document(m, "107").cuts_ahead = {first_eof(bytes_of("D107"))}; }, First::owes, "107",
       "the portal holds more"},
      {"a document cut at its first %%EOF, ranges ignored and the document sent again whole",
       [&](PortalModel& m) {
         document(m, "107").cuts_ahead = {first_eof(bytes_of("D107"))};
         document(m, "107").honours_ranges = false;
       },
       First::owes, "107", "did not confirm whole"},
      {"a document's connection dropped at its first %%EOF without close_notify",
       [&](PortalModel& m) {
         document(m, "104").cuts_ahead = {first_eof(bytes_of("D104"))};
         document(m, "104").close_notify = false;
       },
       First::owes, "104", "without ending the document (no TLS close_notify)"},
      {"a document's connection dropped at its last byte without close_notify",
       [&](PortalModel& m) {
         document(m, "104").cuts_ahead = {bytes_of("D104").size()};
         document(m, "104").close_notify = false;
       },
       First::owes, "104", "without ending the document (no TLS close_notify)"},
      {"the first history page cut inside its table, twice",
       [](PortalModel& m) { m.page_cuts[kHistory] = {"<td>108</td>", "<td>108</td>"}; }, First::fails, "",
       "h.aspx " + page_cut},
      {"the first history page cut inside its table, once",
       [](PortalModel& m) { m.page_cuts[kHistory] = {"<td>108</td>"}; }, First::whole, "", ""},
      {"the first history page cut right after its </table>, twice (its pager lost)",
       [](PortalModel& m) { m.page_cuts[kHistory] = {"</table>", "</table>"}; }, First::fails, "",
       "h.aspx " + page_cut},
      {"the second history page cut inside its table, twice",
       [](PortalModel& m) { m.page_cuts[kHistoryNext] = {"<td>103</td>", "<td>103</td>"}; }, First::fails, "",
       "h.aspx " + page_cut},
      {"the first history page dropped at its end without close_notify, twice",
       [](PortalModel& m) {
         m.page_cuts[kHistory] = {"</html>", "</html>"};
         m.pages_close_notify = false;
       },
       First::fails, "", "h.aspx " + page_cut},
      {"the first history page dropped at its end without close_notify, once",
       [](PortalModel& m) {
         m.page_cuts[kHistory] = {"</html>"};
         m.pages_close_notify = false;
       },
       First::whole, "", ""},
      {"a popup cut right after its first attachment, twice",
       [](PortalModel& m) { m.page_cuts[kPopup + "?w=W108"] = {"</option>", "</option>"}; }, First::owes, "108",
       "DocHistoricoPopup.aspx " + page_cut},
      {"a popup's answer for its second attachment cut inside its list, twice",
       [](PortalModel& m) { m.page_cuts[kPopupPostback] = {"</option>", "</option>"}; }, First::owes, "108",
       "DocHistoricoPopup.aspx " + page_cut},
  };
  Harness h(base_model(), {{"QUORVANE_TEST_CITIUS_RETRY_SECONDS", "0"}}, true);
  ASSERT_TRUE(h.start()) << h.stderr_text();
  const auto portal = portal_documents();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    SCOPED_TRACE(c.name);
    PortalModel m = two_pages();
    c.cut(m);
    h.cases().set_model(m);
    const std::string case_id = "c" + std::to_string(i);
    Delivered delivered;
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run + 1));
      auto [reply, events] =
          h.sync({{"fetchUnread", false}, {"cases", {sync_case(case_id, kNumber, delivered.movements)}}});
      ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
      const auto errors = messages(events, "error");
      const auto warnings = messages(events, "warning");
      const std::size_t had = delivered.document_count();
      delivered.add(events);
      if (run == 0 && c.first == First::fails) {
        ASSERT_EQ(errors.size(), 1u) << Json(events).dump(1);
        EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
        EXPECT_TRUE(delivered.movements.empty());
        EXPECT_TRUE(of_type(events, "caseFinished").empty());
        continue;
      }
      EXPECT_TRUE(errors.empty()) << Json(events).dump(1);
      EXPECT_EQ(of_type(events, "caseFinished").size(), 1u) << Json(events).dump(1);
      if (run == 0 && c.first == First::owes) {
        ASSERT_FALSE(warnings.empty()) << Json(events).dump(1);
        for (const auto& w : warnings) {
          EXPECT_NE(w.find(c.owing), std::string::npos) << w;
          EXPECT_NE(w.find(c.message), std::string::npos) << w;
        }
        EXPECT_FALSE(delivered.documents.contains(c.owing));
      } else if (run == 0) {
        EXPECT_TRUE(warnings.empty()) << Json(events).dump(1);
      }
      if (run == 1) {
        EXPECT_EQ(delivered.documents, portal) << "not all had by the second run";
      }
      if (had == kDocuments) {
        EXPECT_TRUE(of_type(events, "movement").empty());
        EXPECT_TRUE(warnings.empty()) << Json(events).dump(1);
      }
    }
    std::vector<std::string> oldest_first(kReferences.rbegin(), kReferences.rend());
    EXPECT_EQ(delivered.movements, oldest_first);
    EXPECT_EQ(delivered.documents, portal);
  }
  EXPECT_EQ(documents_in(h.cache_root() / "tech.tessary.quorvane/citius").size(), kDocuments * table.size());
}

// The fault loop: every answer ends by its connection's close, and the next answers of the
// history pages, the popups and each document are cut at boundaries drawn from a seed (a
// tag's end, a "%%EOF", its last byte, any byte), with or without close_notify, the
// documents' server honouring ranges or not. Run after run, the case ends finished with
// every movement delivered once and every document once, byte for byte the portal's, and
// a run after that delivers nothing.
TEST(CitiusSyncCuts, AFaultLoopEndsWithEveryDocumentWhole) {
  const std::vector<std::string> page_marks{"<td>1", "</tr>", "</table>", "</option>", "</select>",
                                            "</form>", "</body>",  "</html>",  "<input"};
  Harness h(base_model(), {{"QUORVANE_TEST_CITIUS_RETRY_SECONDS", "0"}}, true);
  ASSERT_TRUE(h.start()) << h.stderr_text();
  const auto portal = portal_documents();
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    PortalModel m = two_pages();
    m.pages_close_notify = below(2) == 0;
    for (const auto& prefix : {kHistory, kHistoryNext, kPopup, kPopupPostback}) {
      auto& cuts = m.page_cuts[prefix];
      for (std::size_t n = below(4); n > 0; --n) cuts.push_back(page_marks[below(page_marks.size())]);
    }
    for (auto& [w, popup] : m.popups)
      for (auto& a : popup.attachments)
        for (auto& d : a.documents) {
          d.close_notify = below(2) == 0;
          d.honours_ranges = below(2) == 0;
          std::vector<std::size_t> ends;  // after each "%%EOF"
          for (auto at = d.body.find("%%EOF"); at != std::string::npos; at = d.body.find("%%EOF", at + 1))
            ends.push_back(at + 6);
          // Each cut falls at a byte of its own: two answers in a row that end at the same
          // byte, cleanly, are what a document of that length gives (docs/portal.md).
          for (std::size_t n = below(4); n > 0; --n) {
            std::size_t at = 0;
            do {
              switch (below(3)) {
                case 0: at = ends[below(ends.size())]; break;
                case 1: at = d.body.size(); break;
                default: at = below(d.body.size()); break;
              }
            } while (!d.cuts_ahead.empty() && at == d.cuts_ahead.back());
            d.cuts_ahead.push_back(at);
          }
        }
    h.cases().set_model(m);
    const std::string case_id = "loop" + std::to_string(seed);
    Delivered delivered;
    bool finished = false;
    for (int run = 0; run < 10 && !(finished && delivered.documents == portal); ++run) {
      auto [reply, events] =
          h.sync({{"fetchUnread", false}, {"cases", {sync_case(case_id, kNumber, delivered.movements)}}});
      ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
      delivered.add(events);
      finished = !of_type(events, "caseFinished").empty();
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(delivered.movements, std::vector<std::string>(kReferences.rbegin(), kReferences.rend()));
    EXPECT_EQ(delivered.documents, portal);
    auto [reply, last] = h.sync({{"fetchUnread", false}, {"cases", {sync_case(case_id, kNumber, delivered.movements)}}});
    EXPECT_TRUE(of_type(last, "movement").empty()) << Json(last).dump(1);
    EXPECT_TRUE(of_type(last, "attachment").empty()) << Json(last).dump(1);
    EXPECT_TRUE(of_type(last, "warning").empty()) << Json(last).dump(1);
  }
}

}  // namespace sync_cuts_test
