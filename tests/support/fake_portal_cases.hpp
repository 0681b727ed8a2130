#pragma once
// The case pages of the fake portal: the Processos page with its search postback and tree
// service, the unread notifications, and per process its header, parties, party details,
// history pages (turned by postback) and act popups with their documents. Everything is
// built from a model the test fills in and may change between requests.
#include "support/fake_portal.hpp"

#include <httplib.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

struct FakeDocument {
  std::string id;     // the "w" value of its ActoProcessual link
  std::string label;  // its option text in the documents drop-down
  std::string body;   // what the download answers
  int status = 200;
};

struct FakeAttachment {
  std::string value;  // its option value in the attachments list
  std::string label;
  std::vector<FakeDocument> documents;
  std::size_t preselected_document = 0;  // the document shown when the attachment is chosen
};

struct FakePopup {
  std::vector<FakeAttachment> attachments;
  std::size_t shown_attachment = 0;  // the attachment marked selected when the popup opens
  bool postbacks_fail = false;       // every list postback ends in a network failure
  bool error_page = false;           // the popup answers with the portal's error page
  bool show_list = true;             // false: a single act without an attachments list
};

struct FakeRow {
  std::string date;
  std::string reference;
  std::string name;
  std::optional<std::string> link;  // the popup's "w" value
  std::string destination;
  std::string party;
  std::string quality;
};

struct FakeCase {
  std::string id;       // ID of the case pages (not encoded)
  std::string unit_id;  // UNO; the section the process sits in
  std::string label;    // its text in the case tree
  std::string header_html;  // dp.aspx; empty: the header fixture
  int header_status = 200;
  std::string parties_html;  // i.aspx; empty: the parties fixture
  int parties_status = 200;
  std::vector<std::vector<FakeRow>> history;  // pages, newest first
  int history_status = 200;
  int failing_history_page = -1;  // the postback that would fetch this page index fails
  bool endless_history = false;   // every page offers a further (empty) page
  int history_delay_ms = 0;       // the first history page answers this late
};

struct FakeSection {
  std::string id;
  std::string name;
};

struct FakeCourt {
  std::string id;
  std::string name;
  std::vector<FakeSection> sections;
};

struct FakeNotification {
  std::string processo;
  std::string referencia;
  std::string acto = "Notificação";
};

struct PortalModel {
  std::vector<FakeCourt> courts;
  std::vector<FakeCase> cases;  // placed in the tree by their unit_id
  std::vector<FakeNotification> notifications;
  int notifications_status = 200;
  std::map<std::string, std::string> party_details;  // id.aspx by party id; absent: the fixture
  std::set<std::string> failing_party_details;       // these answer 500
  std::map<std::string, FakePopup> popups;           // by the popup's "w" value
};

class FakePortalCases {
 public:
  FakePortalCases();
  FakePortalCases(const FakePortalCases&) = delete;
  FakePortalCases& operator=(const FakePortalCases&) = delete;

  // The Options of a FakePortal that serves these pages (this object must outlive it).
  FakePortal::Options options();

  void set_model(PortalModel model);
  void change(const std::function<void(PortalModel&)>& edit);

  // "GET /habilus/myhabilus/h.aspx?ID=P1&UNO=S1", "POST ..." in arrival order (query
  // parameters sorted by name, values decoded).
  std::vector<std::string> requests() const;
  std::size_t count(const std::string& prefix) const;

  static std::string fixture(const std::string& name);  // tests/fixtures/citius/{name}
  static std::string pdf(const std::string& text);       // a small PDF-looking body

 private:
  void install(httplib::SSLServer& server, FakePortal& portal);
  void log(const httplib::Request& req);

  mutable std::mutex mu_;
  PortalModel model_;
  std::vector<std::string> requests_;
};

}  // namespace testsupport
