#pragma once
// The case pages of the fake portal: the Processos page with its search postback and tree
// service, the unread notifications, and per process its header, parties, party details,
// history pages (turned by postback) and act popups with their documents. Everything is
// built from a model the test fills in and may change between requests.
#include "support/fake_portal.hpp"

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::testsupport {

struct FakeDocument {
  std::string id;     // the "w" value of its ActoProcessual link
  std::string label;  // its option text in the documents drop-down
  std::string body;   // what the download answers
  int status = 200;
  std::string content_type = "application/pdf";
  // When set, the body is a PDF of this many bytes made while it is sent (FakePortalCases::
  // big_pdf), not `body`.
  std::uint64_t generated_size = 0;
  bool generated_as_page = false;  // the generated body starts as a web page, not "%PDF-"
  // How the answer tells where its body ends: a Content-Length, chunked coding, or the
  // connection's close (neither).
  enum class Framing { length, chunked, close };
  Framing framing = Framing::length;
  // When set, the connection closes after this many bytes of the body (a Content-Length or
  // chunked answer then ends without its end).
  std::optional<std::size_t> cut_at{};
  // The next requests of this document are cut at these offsets, one each, in turn (after
  // them, cut_at holds again).
  std::vector<std::size_t> cuts_ahead{};
  // A cut answer that its connection's close ends says goodbye over TLS (close_notify), as a
  // server that stopped does; false: the connection just drops. Framed answers always drop.
  bool close_notify = true;
  // A request for "bytes={n}-" gets 206 with the rest, or 416 past the end, instead of the
  // whole document (most servers of documents do; the portal's pages ignore ranges).
  bool honours_ranges = false;
  // The next `failures` requests of this document fail this way, one each, then it answers.
  enum class Fault { status_503, cut, reset };
  int failures = 0;
  Fault failure = Fault::status_503;
  bool answers_login = false;  // always the log-in page, whatever the session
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
  bool postbacks_ignored = false;    // every list postback shows the popup as first opened
  bool error_page = false;           // the popup answers with the portal's error page
  bool show_list = true;             // false: a single act without an attachments list
  int failures = 0;                  // the next popup requests answer 500, one each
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
  std::string header_content_type = "text/html; charset=utf-8";  // header_html is sent as these bytes
  std::string parties_html;  // i.aspx; empty: the parties fixture
  int parties_status = 200;
  std::vector<std::vector<FakeRow>> history;  // pages, newest first
  int history_status = 200;
  // How the postback that would fetch page index `failing_history_page` answers.
  enum class HistoryFault {
    network,        // a redirect to a port nothing listens on
    status_500,     // a server error page, status 500
    error_page,     // the portal's error page, status 200
    not_history,    // some other page, status 200
    other_address,  // a redirect to this history under another address
    same_page,      // the first page again, as if the postback were ignored
    stuck_pager,    // an empty page that shows the number of the page before, and a next button
  };
  int failing_history_page = -1;
  HistoryFault history_fault = HistoryFault::network;
  bool endless_history = false;   // every page offers a further page (empty, or see endless_rows)
  bool endless_rows = false;      // pages past `history` hold new rows of their own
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
  // The portal forgets every session just before it answers the first request whose log
  // line (see requests()) starts with one of these; each prefix serves once.
  std::vector<std::string> expire_sessions_at;
  // When set, the portal takes this password from then on (a sign-in again fails).
  std::string password_after_expiry;
  // A request without a session gets the log-in form with status 200, not a redirect to it.
  bool login_form_in_place = false;
  // How the pages (all but the documents) tell where they end; and the next answers of the
  // requests whose log line starts with a key are cut, one answer each, right after the first
  // occurrence of the texts of its list in turn (a text the page lacks cuts nothing), with
  // close_notify when pages_close_notify holds and the pages' framing is the connection's
  // close.
  FakeDocument::Framing page_framing = FakeDocument::Framing::length;
  std::map<std::string, std::vector<std::string>> page_cuts;
  bool pages_close_notify = true;
};

class FakePortalCases {
 public:
  FakePortalCases();
  FakePortalCases(const FakePortalCases&) = delete;
  FakePortalCases& operator=(const FakePortalCases&) = delete;

  // The Options of a FakePortal that serves these pages (this object must outlive it).
  FakePortal::Options options();
  // Before options(): the portal closes each connection after one answer, as a server does
  // that ends a body by closing (the server library keeps connections open otherwise).
  void close_every_connection() { close_every_connection_ = true; }

  void set_model(PortalModel model);
  void change(const std::function<void(PortalModel&)>& edit);

  // "GET /habilus/myhabilus/h.aspx?ID=P1&UNO=S1", "POST ..." in arrival order (query
  // parameters sorted by name, values decoded).
  std::vector<std::string> requests() const;
  std::size_t count(const std::string& prefix) const;

  static std::string pdf(const std::string& text);       // a small PDF-looking body
  // A small PDF that readers open: a catalog, its page tree and a page, a cross-reference
  // table and its trailer; each further revision is an incremental update that replaces the
  // page. Linearized: a first-page section (its own table, trailer and "%%EOF", its
  // "startxref" 0 as such sections have it) comes before the rest.
  static std::string pdf_file(int revisions = 1, bool linearized = false);
  // Bytes [offset, offset + n) of the generated PDF of `size` bytes: "%PDF-1.4", filler that
  // depends on the position, "%%EOF".
  static std::string big_pdf(std::uint64_t size, std::uint64_t offset, std::size_t n);

  // Called with each request's log line as it arrives, and with "document half sent: {id}"
  // once half of a document's body is out (before the rest is sent); outside the model's
  // lock, on the server's thread, so it may hold the answer back.
  void on_event(std::function<void(const std::string&)> hook);
  // Body bytes of documents the portal has handed to the connection so far.
  std::uint64_t document_bytes_sent() const;

 private:
  void install(httplib::SSLServer& server, FakePortal& portal);
  void log(const httplib::Request& req);

  void notify(const std::string& event);
  std::string log_line(const httplib::Request& req) const;

  bool close_every_connection_ = false;
  mutable std::mutex mu_;
  PortalModel model_;
  std::vector<std::string> requests_;
  std::set<std::string> expired_at_;
  std::function<void(const std::string&)> hook_;
  std::shared_ptr<std::atomic<std::uint64_t>> document_bytes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace quorvane::testsupport
