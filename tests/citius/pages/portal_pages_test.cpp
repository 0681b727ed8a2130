// The fetch sequences of the page readers against a portal of our own on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "citius/client.hpp"
#include "citius/pages/detail.hpp"
#include "citius/pages/historico.hpp"
#include "citius/pages/notifications.hpp"
#include "citius/pages/parties.hpp"
#include "citius/pages/processos.hpp"
#include "support/fake_portal.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace portal_pages_test {

using namespace quorvane;

using namespace quorvane::citius;
using testsupport::fixture;

namespace {

// Undoes form encoding: "+" becomes a space and "%XX" one byte, so "C%201" gives "C 1". A "%" with
// fewer than two characters after it is copied as it stands, which keeps substr within the text.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Skips the two hex digits; the loop's own step moves past the "%".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keeps the pairs in posted order, repeats included, because the tests compare the result with the
// lists that the readers' own pair builders return. The body is split before anything is decoded,
// so an encoded "&" or "=" inside a value does not cut it.
FormPairs decode_pairs(const std::string& body) {
  FormPairs out;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string item = body.substr(start, end - start);
    const auto eq = item.find('=');
    // Without "=" the whole item is the name and the value is "": substr(0, npos) takes
    // everything.
    out.emplace_back(form_decode(item.substr(0, eq)), eq == std::string::npos ? "" : form_decode(item.substr(eq + 1)));
    start = end + 1;
  }
  return out;
}

// Returns the first value under the name. "(missing)" keeps an absent field apart from one posted
// empty.
std::string value_of(const FormPairs& pairs, const std::string& name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return "(missing)";
}

// What the portal saw: "GET /target" or "POST /target", plus the posted pairs.
struct Seen {
  // Guards both lists: the server's handler threads write them while the test thread reads.
  std::mutex mu;
  std::vector<std::string> requests;
  std::vector<FormPairs> posts;
  void add(const httplib::Request& req) {
    std::lock_guard l(mu);
    requests.push_back(req.method + " " + req.target);
    // Only POSTs are stored here, so an index into posts is not an index into requests: after an
    // opening GET, posts[0] belongs to requests[1].
    if (req.method == "POST") posts.push_back(decode_pairs(req.body));
  }
  // Hands out a copy made under the lock, so the caller can go through it while handlers still add
  // to the original.
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    return requests;
  }
  // An index past the end gives an empty list, so a request that never came shows up as a failed
  // comparison and not as a read out of bounds.
  FormPairs post(std::size_t i) {
    std::lock_guard l(mu);
    return i < posts.size() ? posts[i] : FormPairs{};
  }
};

// A fake portal together with its record of requests. The order of the members matters: they are
// destroyed in reverse, so the server goes first and the record its handlers write to is still
// there until then. The extension callback holds this, so the object must stay where it was built.
struct Portal {
  Seen seen;
  std::unique_ptr<testsupport::FakePortal> fake;
  explicit Portal(std::function<void(httplib::SSLServer&, Seen&)> routes) {
    fake = std::make_unique<testsupport::FakePortal>(testsupport::FakePortal::Options{
        .extend = [this, routes](httplib::SSLServer& s, testsupport::FakePortal&) { routes(s, seen); }});
    // Runs in the constructor and so comes before any call of client().
    fake->export_env();
  }
  CitiusClient client() {
    auto c = new_citius_client();
    // Throws because gtest's fatal assertions work only in functions that return void; gtest
    // reports the exception as a failure of the running test.
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }
};

const char* kHtml = "text/html; charset=utf-8";

// Builds one tree element as the portal's pages write it. Nothing is escaped or encoded here, so
// callers pass the id in its page form: "P%2F2" is read back as "P/2".
std::string span(const std::string& cls, const std::string& id, const std::string& text) {
  return "<span class=\"" + cls + "\" id=\"" + id + "\">" + text + "</span>";
}

}  // namespace

// Drives a search down the tree, court by court and section by section. The number of requests is
// part of the check, since several processes would match and only the first may be reached.
TEST(PortalPages, FindProcessSearchesAndStopsAtTheFirstMatch) {
  Portal portal([](httplib::SSLServer& s, Seen& seen) {
    s.Get("/habilus/myhabilus/myhabilus.aspx", [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.set_content(fixture("citius/processos_page.html"), kHtml);
    });
    s.Post("/habilus/myhabilus/myhabilus.aspx", [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      // The courts come from the answer to the search post, with the first id encoded, so the
      // reader has to decode it before asking for that court.
      res.set_content("<html><body>" + span("court", "C%201", "Lisboa") + span("court", "C2", "Porto") + "</body></html>",
                      kHtml);
    });
    s.Post("/habilus/Ajax/TreeElements.ashx", [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      const auto p = decode_pairs(req.body);
      const std::string type = value_of(p, "type");
      const std::string court = value_of(p, "court");
      // One address serves both levels of the tree; the posted type tells whether the sections of
      // a court or the processes of a section are wanted.
      if (type == "court") {
        res.set_content(court == "C 1" ? span("section", "S1", "Juízo 1")
                                       : span("section", "S2", "Juízo 2") + span("section", "S3", "Juízo 3"),
                        kHtml);
      } else {
        const std::string section = value_of(p, "section");
        // A process with another number, so the search has to leave this court and go on to the
        // next.
        if (section == "S1") res.set_content(span("process", "P1", "1/22.0T8LSB - Outro"), kHtml);
        if (section == "S2") {
          // Both entries fit the number. The first wins although its label is in lower case and
          // carries text after the number.
          res.set_content(span("process", "P%2F2", "99/23.0t8prt - Execução") + span("process", "P3", "99/23.0T8PRT"),
                          kHtml);
        }
        // This would match as well, but S3 must not be asked for: the count of six requests below
        // proves that the search stopped in S2.
        if (section == "S3") res.set_content(span("process", "P4", "99/23.0T8PRT"), kHtml);
      }
    });
  });
  auto client = portal.client();
  // The trailing space is deliberate: it is posted unchanged, as the pairs checked below show, yet
  // it does not prevent the match.
  auto found = find_process(client, "99/23.0T8PRT ");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "P/2");
  EXPECT_EQ((*found)->unit_id, "S2");
  EXPECT_EQ((*found)->label, "99/23.0t8prt - Execução");

  // Page, search, court C 1, its section, court C2, its first section: then the match.
  const auto requests = portal.seen.all();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0], "GET /habilus/myhabilus/myhabilus.aspx");
  EXPECT_EQ(requests[1], "POST /habilus/myhabilus/myhabilus.aspx");
  const auto search = portal.seen.post(0);
  ASSERT_EQ(search.size(), 18u);
  EXPECT_EQ(search[12], (std::pair<std::string, std::string>{"ctl00$ctl00$Conteudo$cpHabilus$txtFind", "99/23.0T8PRT "}));
  // The posts are numbered 0 search, 1 court C 1, 2 section S1, 3 court C2 and 4 section S2, hence
  // the indexes 1 and 4.
  EXPECT_EQ(portal.seen.post(1), court_level_pairs("C 1", std::string("99/23.0T8PRT ")));
  EXPECT_EQ(portal.seen.post(4), section_level_pairs("C2", "S2", std::string("99/23.0T8PRT ")));

  // Finding nothing is a success that holds an empty optional; errors are kept for requests that
  // fail.
  auto none = find_process(client, "404/24");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Lists without a search text, with a portal whose second court fails after the first has been
// read in full.
TEST(PortalPages, ListActiveProcessesWalksTheWholeTree) {
  Portal portal([](httplib::SSLServer& s, Seen& seen) {
    s.Get("/habilus/myhabilus/myhabilus.aspx", [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.set_content(span("court", "C1", "Lisboa") + span("court", "C2", "Porto"), kHtml);
    });
    s.Post("/habilus/Ajax/TreeElements.ashx", [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      const auto p = decode_pairs(req.body);
      if (value_of(p, "type") == "court") {
        // Fails only at C2, when the processes of C1 have already been gathered.
        if (value_of(p, "court") == "C2") {
          res.status = 500;
          res.set_content("<p>boom</p>", kHtml);
          return;
        }
        res.set_content(span("section", "S1", "a") + span("section", "S2", "b"), kHtml);
      } else {
        res.set_content(span("process", "P-" + value_of(p, "section"), "1/24 - x"), kHtml);
      }
    });
  });
  auto client = portal.client();
  auto all = list_active_processes(client);
  ASSERT_FALSE(all);  // the second court fails: what was gathered is dropped
  EXPECT_EQ(all.error().code, CitiusErrorCode::UnexpectedResponse);
  EXPECT_EQ(all.error().message,
            "TreeElements.ashx returned HTTP 500 at " + portal.fake->base_url() + "/habilus/Ajax/TreeElements.ashx");
  // No number is being looked for, so the pairs are built with nullopt in place of the search
  // text.
  EXPECT_EQ(portal.seen.post(0), court_level_pairs("C1", std::nullopt));
  // The page, court C1, its sections S1 and S2, then court C2. The sections of C1 are read before
  // C2 is asked for; asking for both courts first would have ended after three requests.
  EXPECT_EQ(portal.seen.all().size(), 5u);
}

// A redirect to the log-in page must come back as an error about the session, so that a caller
// does not take it for an account without processes.
TEST(PortalPages, ProcessosPageAfterTheSessionLapsed) {
  Portal portal([](httplib::SSLServer& s, Seen& seen) {
    s.Get("/habilus/myhabilus/myhabilus.aspx", [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.status = 302;
      res.set_header("Location", "/habilus/myhabilus/Login.aspx?ReturnUrl=x");
    });
  });
  auto client = portal.client();
  auto r = list_active_processes(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CitiusErrorCode::InvalidCredentials);
  EXPECT_EQ(r.error().message, "session expired while opening Processos");
}

// Walks the history over two pages, then again with a reference that is already known.
TEST(PortalPages, HistoryFollowsThePagerUntilAKnownReference) {
  Portal portal([](httplib::SSLServer& s, Seen& seen) {
    s.Get("/habilus/myhabilus/h.aspx", [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.set_content(fixture("citius/history_page1.html"), kHtml);
    });
    // Every postback gets the second page, so a walk that did not end there would show up as extra
    // requests.
    s.Post("/habilus/myhabilus/h.aspx", [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.set_content(fixture("citius/history_page2.html"), kHtml);
    });
  });
  auto client = portal.client();
  // The ids go in decoded, and the address checked below carries them encoded. The empty set of
  // known references means that nothing ends the walk early.
  auto all = fetch_history(client, "P/1", "S 1", {});
  ASSERT_TRUE(all) << all.error().message;
  std::vector<std::string> refs;
  for (const auto& e : all->entries) refs.push_back(e.reference);
  EXPECT_EQ(refs, (std::vector<std::string>{"44712391", "44712000", "44711111", "44700000"}));
  const auto requests = portal.seen.all();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /habilus/myhabilus/h.aspx?ID=P%2F1&UNO=S%201");
  EXPECT_EQ(requests[1], "POST /habilus/myhabilus/h.aspx?ID=P%2F1&UNO=S%201");  // back to the page's own URL
  // The postback has to carry the pairs built from the page just received, not a fixed set.
  EXPECT_EQ(portal.seen.post(0), next_history_page_pairs(fixture("citius/history_page1.html")));

  // A known reference on the first page ends the walk there, without a postback.
  auto known = fetch_history(client, "P/1", "S 1", {"44712000"});
  ASSERT_TRUE(known);
  // Only the entry before the known one is returned; the known entry itself is left out.
  ASSERT_EQ(known->entries.size(), 1u);
  // The two requests of the first walk plus a single GET.
  EXPECT_EQ(portal.seen.all().size(), 3u);
}

// The body is the same page that parses well in the test above, so the error can come only from
// the status: it is checked whatever the body holds.
TEST(PortalPages, HistoryFirstPageStatus) {
  Portal portal([](httplib::SSLServer& s, Seen& seen) {
    s.Get("/habilus/myhabilus/h.aspx", [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.status = 500;
      res.set_content(fixture("citius/history_page1.html"), kHtml);
    });
  });
  auto client = portal.client();
  auto r = fetch_history(client, "1", "2", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "h.aspx returned HTTP 500 at " + portal.fake->base_url() + "/habilus/myhabilus/h.aspx?ID=1&UNO=2");
}

namespace {

// An act popup whose attachments and documents preselect an option other than the first.
struct Act {
  struct Attachment {
    std::string value, text;
    std::vector<std::pair<std::string, std::string>> docs;  // value, text
    std::string preselected;                                // document shown when chosen
  };
  // A1 preselects its second document, so a reader that took the first option for the one on show
  // would save the wrong file under a name. A2 has a single document, which affects how the saved
  // file is named.
  std::vector<Attachment> attachments{
      {"A1", "Petição", {{"D11", "Requerimento"}, {"D12", "Procuração"}, {"D13", "Perdido"}}, "D12"},
      {"A2", "Anexo", {{"D21", "Único"}}, "D21"},
  };
  // An unknown value falls back to the first attachment, so the list must not be empty.
  const Attachment& find(const std::string& v) const {
    for (const auto& a : attachments) {
      if (a.value == v) return a;
    }
    return attachments.front();
  }
  // Renders the popup with attachment a and document d selected. The state field and the link both
  // follow the selection: page("A1", "D12") carries "VS-A1D12" and links to w=D12. The downloaded
  // content therefore tells which document the popup was showing.
  std::string page(const std::string& a, const std::string& d) const {
    std::string h = "<html><body><form><input type=hidden name=__VIEWSTATE value='VS-" + a + d + "'>";
    h += "<select name=lstAnexos id=lstAnexos>";
    for (const auto& at : attachments)
      h += "<option value='" + at.value + "'" + (at.value == a ? " selected" : "") + ">" + at.text + "</option>";
    // The field's name has "$" where its id has "_"; the post handler below looks it up by name.
    h += "</select><select name='ucActoView$ucDocumentosAto$ddlDocumentos' id='ucActoView_ucDocumentosAto_ddlDocumentos'>";
    for (const auto& [v, t] : find(a).docs) h += "<option value='" + v + "'" + (v == d ? " selected" : "") + ">" + t + "</option>";
    h += "</select><a href='ActoProcessual.aspx?w=" + d + "'>abrir</a></form></body></html>";
    return h;
  }
};

}  // namespace

// Saves the documents of an act whose popup opens on its second attachment, with one download that
// turns out to be a web page.
TEST(PortalPages, ActDocumentsFetchEachOptionOnceAndSkipPagesThatAreNoDocuments) {
  Act act;
  Portal portal([&act](httplib::SSLServer& s, Seen& seen) {
    s.Get("/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx",
          [&](const httplib::Request& req, httplib::Response& res) {
            seen.add(req);
            // Opens on A2, so the reader has to switch to A1 and cannot rely on the page it gets
            // first.
            res.set_content(act.page("A2", "D21"), kHtml);
          });
    s.Post("/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx",
           [&](const httplib::Request& req, httplib::Response& res) {
             seen.add(req);
             const auto p = decode_pairs(req.body);
             const std::string a = value_of(p, "lstAnexos");
             // A change of attachment shows that attachment's preselected document, whatever
             // document was posted with it. Any other postback counts as a choice of document and
             // shows the posted one.
             if (value_of(p, "__EVENTTARGET") == "lstAnexos") {
               res.set_content(act.page(a, act.find(a).preselected), kHtml);
             } else {
               res.set_content(act.page(a, value_of(p, "ucActoView$ucDocumentosAto$ddlDocumentos")), kHtml);
             }
           });
    s.Get("/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx",
          [&](const httplib::Request& req, httplib::Response& res) {
            seen.add(req);
            const std::string w = req.get_param_value("w");
            // Sent with status 200, so the status alone does not tell this answer from a document.
            if (w == "D13") {  // a web page where the document should be
              res.set_content("<!DOCTYPE html><html><body><p>Documento indisponÃ­vel</p></body></html>", kHtml);
              return;
            }
            res.set_content("%PDF-1.4 " + w + "\n%%EOF\n", "application/pdf");
          });
  });
  testsupport::TempDir dir;
  auto client = portal.client();
  auto saved = fetch_movement_documents(client, "AbC%2b1", "44712391", dir.path() / "citius");
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_EQ(saved->saved.size(), 3u);
  std::vector<std::string> got;
  for (const auto& d : saved->saved) {
    got.push_back(d.name + "#" + std::to_string(d.ordinal) + "=" + testsupport::read_text(d.path).substr(0, 12));
    // The file name holds the reference and the ordinal, so the ordinals have to differ within one
    // act.
    EXPECT_TRUE(d.path.filename().string().starts_with("citius-44712391-" + std::to_string(d.ordinal) + "-"));
  }
  // Documents come in the order of the lists, not in the order the popup showed them. The
  // document's own text is added to the name where the attachment has several; "Anexo" has one and
  // stands alone.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Petição \xE2\x80\x94 Requerimento#0=%PDF-1.4 D11",
                     "Petição \xE2\x80\x94 Procuração#1=%PDF-1.4 D12",
                     "Anexo#2=%PDF-1.4 D21",  // the web page was not kept; its ordinal is reused
                 }));
  ASSERT_EQ(saved->left_out.size(), 1u);
  EXPECT_EQ(saved->left_out[0].name, "Petição \xE2\x80\x94 Perdido");
  EXPECT_EQ(saved->left_out[0].cause, "ActoProcessual returned a web page instead of a document");
  // Counts what is really on disk: the refused web page must not leave a file behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(dir.path() / "citius")) ++files;
  EXPECT_EQ(files, 3u);
  const auto requests = portal.seen.all();
  // The popup token goes into the address as given; encoding it once more would turn "%2b" into
  // "%252b".
  EXPECT_EQ(requests.front(), "GET /habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=AbC%2b1");
  std::size_t downloads = 0;
  for (const auto& r : requests) downloads += r.find("ActoProcessual.aspx") != std::string::npos;
  EXPECT_EQ(downloads, 4u);  // D11, D12, D13, D21: each document once
}

// Uses a popup with a link but no lists, and tells apart the failures that leave an act without
// documents from the one that fails the whole call.
TEST(PortalPages, ActPopupWithoutListsAndErrorPages) {
  Portal portal([](httplib::SSLServer& s, Seen& seen) {
    s.Get("/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx",
          [&](const httplib::Request& req, httplib::Response& res) {
            seen.add(req);
            const std::string w = req.get_param_value("w");
            // The redirect ends on an error page that itself answers 200.
            if (w == "gone") {
              res.status = 302;
              res.set_header("Location", "/habilus/Erro.aspx");
              return;
            }
            if (w == "bad") {
              res.status = 503;
              return;
            }
            // The link repeats the popup's token, so one token steers both the popup and the
            // download.
            res.set_content("<a href=\"ActoProcessual.aspx?w=" + w + "\">doc</a>", kHtml);
          });
    s.Get("/habilus/Erro.aspx", [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.set_content("<p>CITIUS - Erro inesperado</p>", kHtml);
    });
    s.Get("/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx",
          [&](const httplib::Request& req, httplib::Response& res) {
            seen.add(req);
            if (req.get_param_value("w") == "missing") {
              res.status = 404;
              return;
            }
            res.set_content("%PDF-1.4 solo\n%%EOF", "application/pdf");
          });
  });
  testsupport::TempDir dir;
  auto client = portal.client();
  auto one = fetch_movement_documents(client, "solo", "7", dir.path());
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_EQ(one->saved.size(), 1u);
  // Without lists there is no text to take a name from, so the fixed name is used.
  EXPECT_EQ(one->saved[0].name, "Documento");
  EXPECT_EQ(one->saved[0].ordinal, 0u);
  // A download that answers 404 and a popup that leads to the error page both give a result with
  // nothing saved; only the popup's own 503 below is an error.
  EXPECT_EQ(fetch_movement_documents(client, "missing", "7", dir.path()).value().saved.size(), 0u);
  EXPECT_EQ(fetch_movement_documents(client, "gone", "7", dir.path()).value().saved.size(), 0u);
  auto bad = fetch_movement_documents(client, "bad", "7", dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "DocHistoricoPopup returned HTTP 503 at " + portal.fake->base_url() +
                "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=bad");
}

// Reads the parties, the lawyers' addresses, the case header and the notifications with one
// client. The request counts run on from one call to the next.
TEST(PortalPages, PartiesHeaderAndNotifications) {
  Portal portal([](httplib::SSLServer& s, Seen& seen) {
    s.Get("/habilus/myhabilus/i.aspx", [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.set_content(fixture("citius/parties.html"), kHtml);
    });
    s.Get("/habilus/myhabilus/id.aspx", [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      const std::string id = req.get_param_value("ID");
      // One details page fails, to show that the party stays in the list and the others are still
      // read.
      if (id == "M2") {
        res.status = 500;
        return;
      }
      if (id == "M1") {
        // The same address twice in different case, so that merging and the choice of spelling can
        // both be seen.
        res.set_content("<table><tr><td><img src=email.gif></td><td>Rui@X.pt</td></tr>"
                        "<tr><td><img src=email.gif></td><td>rui@x.PT</td></tr></table>",
                        kHtml);
        return;
      }
      res.set_content("<p>NIF: 5</p>", kHtml);
    });
    s.Get("/habilus/myhabilus/dp.aspx", [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.set_content(fixture("citius/case_header.html"), kHtml);
    });
    s.Get("/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx",
          [&](const httplib::Request& req, httplib::Response& res) {
            seen.add(req);
            res.set_content(fixture("citius/notifications.html"), kHtml);
          });
  });
  auto client = portal.client();
  auto parties = fetch_parties(client, "P/1", "S1");
  ASSERT_TRUE(parties) << parties.error().message;
  ASSERT_EQ(parties->size(), 6u);
  EXPECT_EQ((*parties)[0].details.tax_id, "5");
  EXPECT_TRUE((*parties)[3].details.contacts.empty());  // M2's details page failed: empty details
  EXPECT_FALSE((*parties)[3].details.tax_id);
  const auto requests = portal.seen.all();
  // The tree page and one details page for each of the six parties, the failed one included.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0], "GET /habilus/myhabilus/i.aspx?ID=P%2F1&UNO=S1");
  EXPECT_EQ(requests[1], "GET /habilus/myhabilus/id.aspx?ID=A%2F1");  // decoded when read, encoded again

  auto emails = fetch_lawyer_emails(client, "P/1", "S1");
  ASSERT_TRUE(emails);
  // The second row's spelling wins: the e-mail of a details page is its last e-mail row, and that
  // one is added before the rows are gone through.
  EXPECT_EQ(*emails, (std::vector<std::string>{"rui@x.PT"}));  // one address, spelt as first found
  EXPECT_EQ(portal.seen.all().size(), 9u);                    // only M1 is a mandatário (Mandatária is not)

  auto header = fetch_case_header(client, "P/1", "S1");
  ASSERT_TRUE(header);
  // The result is a variant, and std::get throws if it holds another alternative, so this line
  // also checks that a header came back.
  EXPECT_EQ(std::get<CaseHeader>(*header).action_value, "1234.56");
  EXPECT_EQ(portal.seen.all().back(), "GET /habilus/myhabilus/dp.aspx?ID=P%2F1&UNO=S1");

  auto notes = fetch_unread_notifications(client);
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->size(), 2u);
  EXPECT_EQ(portal.seen.all().back(), "GET /habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0");
}

}  // namespace portal_pages_test
