/*
 * Plays the case pages of a court portal for tests, building each answer from an in-memory
 * PortalModel that a test can replace or edit while the server runs. The install method registers
 * the routes, and its guarded wrapper takes each request through logging, scripted session expiry,
 * the login check, the route's own handler and finally page framing. The model, the hook, the
 * request log and the record of expiries already used are shared between server threads and tests
 * under mu_. Handlers run with that lock held, while document bodies are streamed afterwards from
 * copies, without it. Scripted faults such as failure counts and cuts are used up in the model
 * itself, so a repeated request can get a different answer.
 */
#include "support/fake_portal_cases.hpp"

#include "support/fixtures.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

using namespace quorvane;

namespace quorvane::testsupport {
namespace {

constexpr const char* kProcessos = "/habilus/myhabilus/myhabilus.aspx";
// A port nothing listens on: a redirect there is a network failure of the request.
constexpr const char* kDeadEnd = "https://127.0.0.1:1/unreachable";

std::string esc(const std::string& s) { return html_escape(s); }

// An absent parameter and an empty one both read as an empty string. The library puts query and
// url-encoded form fields into the same params, so GET and POST handlers can share this.
std::string param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

void html(httplib::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  res.set_content(body, "text/html; charset=utf-8");
}

void to_login(httplib::Response& res) {
  res.status = 302;
  res.set_header("Location", "/habilus/myhabilus/Login.aspx?ReturnUrl=%2fhabilus%2fmyhabilus%2fmyhabilus.aspx");
}

// Some handlers send this page with status 200 and others with 4xx or 5xx, so the status alone
// does not tell a client that it got an error.
const std::string kErrorPage =
    "<html><head><title>CITIUS - Erro inesperado</title></head><body>Erro</body></html>";

std::string processos_page(const PortalModel& m) {
  std::string h =
      "<!DOCTYPE html><html><head><title>Processos</title></head><body>"
      "<form method=\"post\" action=\"./myhabilus.aspx\" id=\"aspnetForm\">"
      "<input type=\"hidden\" name=\"__VIEWSTATE\" id=\"__VIEWSTATE\" value=\"VS-processos\" />"
      "<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" value=\"PG1\" />"
      "<input type=\"hidden\" name=\"__EVENTVALIDATION\" value=\"EVP\" />"
      "<input name=\"ctl00$ctl00$Conteudo$cpHabilus$txtFind\" type=\"text\" /><div id=\"tree\">";
  for (const auto& c : m.courts) h += "<span class=\"court\" id=\"" + esc(c.id) + "\">" + esc(c.name) + "</span>";
  return h + "</div></form></body></html>";
}

// The zero-based page number travels in the hidden pindex field, and the POST handler adds one to
// it to find the next page. An index past the recorded history is allowed and gives a table with
// only its heading, unless endless_rows fills it.
std::string history_page(const FakeCase& c, std::size_t index) {
  std::string h = "<!DOCTYPE html><html><head><title>Hist\xC3\xB3rico</title></head><body>"
                  "<form method=\"post\" action=\"./h.aspx\" id=\"form1\">"
                  "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"VS-h-" + std::to_string(index) + "\" />"
                  "<input type=\"hidden\" name=\"pindex\" value=\"" + std::to_string(index) + "\" />"
                  "<table id=\"dgHist\"><tr><td>Data</td><td>Refer\xC3\xAAncia</td><td>Doc.</td><td>Acto</td>"
                  "<td>Destino</td><td>Interveniente</td><td>Qualidade</td></tr>";
  if (index < c.history.size()) {
    for (const auto& r : c.history[index]) {
      std::string doc;
      if (r.link) {
        doc = "<a href=\"#\" onclick=\"window.open('../ProcessosMandatario/DocHistoricoPopup.aspx?w=" + esc(*r.link) +
              "','p')\">doc</a>";
      }
      h += "<tr><td>" + esc(r.date) + "</td><td>" + esc(r.reference) + "</td><td>" + doc + "</td><td>" +
           esc(r.name) + "</td><td>" + esc(r.destination) + "</td><td>" + esc(r.party) + "</td><td>" +
           esc(r.quality) + "</td></tr>";
    }
  }
  // Invented rows start only after the recorded pages. References stay distinct from page to page
  // because k is below 10: index 2 gives 900020, 900021 and 900022. These rows have four cells
  // instead of seven.
  if (c.endless_rows && index >= c.history.size()) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::string ref = std::to_string(900000 + index * 10 + k);
      h += "<tr><td>01/01/2020</td><td>" + ref + "</td><td></td><td>Acto " + ref + "</td></tr>";
    }
  }
  h += "</table>";
  // Adding to index, rather than subtracting from size(), keeps the unsigned comparison right for
  // an empty history. With three pages, indexes 0 and 1 get the button and index 2 does not.
  if (c.endless_history || index + 1 < c.history.size()) {
    h += "<input type=\"image\" name=\"btnPSeguinte\" id=\"btnPSeguinte\" src=\"seguinte.gif\" />";
  }
  return h + "</form></body></html>";
}

// Both attachment and document are positions, and a position equal to the size stands for no
// choice: no option is then marked as selected and no link to open a document is written.
std::string popup_page(const std::string& w, const FakePopup& p, std::size_t attachment, std::size_t document) {
  std::string h = "<!DOCTYPE html><html><head><title>Documentos do acto</title></head><body>"
                  "<form method=\"post\" action=\"./DocHistoricoPopup.aspx?w=" + esc(w) + "\" id=\"form1\">"
                  "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"VS-pop-" + std::to_string(attachment) + "-" +
                  std::to_string(document) + "\" />"
                  "<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" value=\"POP1\" />"
                  "<input type=\"hidden\" name=\"__EVENTVALIDATION\" value=\"EVP\" />";
  if (p.show_list) {
    h += "<select name=\"lstAnexos\" id=\"lstAnexos\" size=\"4\">";
    for (std::size_t i = 0; i < p.attachments.size(); ++i) {
      h += std::string("<option ") + (i == attachment ? "selected=\"selected\" " : "") + "value=\"" +
           esc(p.attachments[i].value) + "\">" + esc(p.attachments[i].label) + "</option>";
    }
    h += "</select>";
  }
  if (attachment < p.attachments.size()) {
    const auto& docs = p.attachments[attachment].documents;
    // A single document gets no dropdown, only its link, so a client has to cope with the field
    // being absent.
    if (docs.size() > 1) {
      h += "<select name=\"ucActoView$ucDocumentosAto$ddlDocumentos\" id=\"ucActoView_ucDocumentosAto_ddlDocumentos\">";
      for (std::size_t i = 0; i < docs.size(); ++i) {
        h += std::string("<option ") + (i == document ? "selected=\"selected\" " : "") + "value=\"" + esc(docs[i].id) +
             "\">" + esc(docs[i].label) + "</option>";
      }
      h += "</select>";
    }
    if (document < docs.size()) {
      h += "<a href=\"ActoProcessual.aspx?w=" + esc(docs[document].id) + "\" target=\"_blank\">Abrir</a>";
    }
  }
  return h + "</form></body></html>";
}

std::string notifications_page(const PortalModel& m) {
  // The literal is split after \xB5 and \xA9 because a hex escape takes in every hex digit that
  // follows, and the next letters, e and c, are hex digits.
  std::string h = "<!DOCTYPE html><html><head><title>Notifica\xC3\xA7\xC3\xB5" "es</title></head><body>"
                  "<table id=\"gvNot\"><tr><th>Origem</th><th>Data</th><th>Acto</th><th>Tribunal</th><th>Unidade</th>"
                  "<th>Processo</th><th>Esp\xC3\xA9" "cie</th><th>Ref.</th></tr>";
  // Row ids start at 2 and are padded to two digits, so the first notification gets gvNot_ctl02
  // and the ninth gvNot_ctl10.
  int row = 2;
  for (const auto& n : m.notifications) {
    const std::string p = "gvNot_ctl" + std::string(row < 10 ? "0" : "") + std::to_string(row);
    ++row;
    h += "<tr><td><span id=\"" + p + "_lblOrigem\">Tribunal</span></td><td><span id=\"" + p +
         "_DataElaboracao\">05/03/2024</span></td><td><span id=\"" + p + "_NomeActo\">" + esc(n.acto) +
         "</span></td><td><span id=\"" + p + "_NomeTribunal\">Tribunal de Lisboa</span></td><td><span id=\"" + p +
         "_DescricaoUnidadeOrganica\">Ju\xC3\xADzo 1</span></td><td>" + esc(n.processo) + "</td><td><span id=\"" + p +
         "_DescricaoEspecie\">Comum</span></td><td><span id=\"" + p + "_IdDoc\">" + esc(n.referencia) +
         "</span></td></tr>";
  }
  return h + "</table></body></html>";
}

// Sends a page's body with the framing asked for, cut after `cut` bytes when given: a
// framed answer then ends without its end; one that its connection's close ends just stops,
// with or without saying goodbye over TLS.
void frame_page(httplib::Response& res, FakeDocument::Framing framing, std::optional<std::size_t> cut,
                bool close_notify) {
  using Framing = FakeDocument::Framing;
  // The body set by the handler already goes out with its length, so the plain case needs no
  // provider.
  if (framing == Framing::length && !cut) return;
  // The provider is called after this function and the handler have returned, so the text moves
  // into shared storage that the lambda keeps alive.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  const std::string type = res.get_header_value("Content-Type");
  // A cut beyond the page is clamped to its size, so the provider never reads past the text.
  const std::size_t stop = cut ? std::min(*cut, body->size()) : body->size();
  // A cut at the page's end still drops its connection when it may not say goodbye: the
  // whole text then arrives without close_notify.
  const bool ends = !cut || (framing == Framing::length && *cut >= body->size()) ||
                    (framing == Framing::close && close_notify);
  // Returning false makes the server drop the connection, which is how a cut shows on the wire.
  // Calling done ends the answer properly, so it happens only when ends is true.
  auto provider = [body, stop, ends](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= stop) {
      if (ends) sink.done();
      return ends;
    }
    return sink.write(body->data() + offset, stop - offset);
  };
  switch (framing) {
    case Framing::length:
      // The full size is declared even when the page is cut. A page of 100 bytes cut at 40
      // announces 100 and delivers 40, which lets the client notice the loss.
      res.set_content_provider(body->size(), type, [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        return provider(offset, sink);
      });
      return;
    case Framing::chunked: res.set_chunked_content_provider(type, provider); return;
    case Framing::close:
      // Without a length or chunks, only the close of the connection marks the end of the body, so
      // the header has to announce it.
      res.set_header("Connection", "close");
      res.set_content_provider(type, provider);
      return;
  }
}

// The pointer leads into m.cases and holds only while the model is unchanged, which the handlers
// ensure by running under mu_.
const FakeCase* case_by(const PortalModel& m, const std::string& id) {
  for (const auto& c : m.cases)
    if (c.id == id) return &c;
  return nullptr;
}

// Returns the number of attachments when nothing matches, which popup_page takes as no attachment
// chosen.
std::size_t attachment_index(const FakePopup& p, const std::string& value) {
  for (std::size_t i = 0; i < p.attachments.size(); ++i)
    if (p.attachments[i].value == value) return i;
  return p.attachments.size();
}

}  // namespace

FakePortalCases::FakePortalCases() = default;

// Only a header line, a comment with the text and an end marker: there are no objects and no
// cross-reference table. Use pdf_file where the structure matters.
std::string FakePortalCases::pdf(const std::string& text) { return "%PDF-1.4\n% " + text + "\n%%EOF\n"; }

// Builds a one-page PDF whose cross-reference offsets are measured from the growing string, so any
// text added must go in before the offsets that follow it are taken. The number of %%EOF markers
// is the number of revisions, at least one, plus one more when linearized.
std::string FakePortalCases::pdf_file(int revisions, bool linearized) {
  // Cross-reference entries have a fixed width, with the offset in ten digits. Object 1 of a file
  // that is not linearized starts after 9 + 6 header bytes and is written as 0000000015.
  auto offset = [](std::size_t n) {
    std::string s = std::to_string(n);
    return std::string(10 - s.size(), '0') + s;
  };
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  if (linearized) {
    const std::size_t at = out.size();
    out += "4 0 obj\n<< /Linearized 1 /O 3 /N 1 >>\nendobj\n";
    out += "xref\n4 1\n" + offset(at) + " 00000 n \ntrailer\n<< /Size 5 >>\nstartxref\n0\n%%EOF\n";
  }
  std::size_t objects[4] = {0, 0, 0, 0};
  objects[1] = out.size();
  out += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  objects[2] = out.size();
  out += "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n";
  objects[3] = out.size();
  out += "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\nendobj\n";
  std::size_t xref = out.size();
  out += "xref\n0 4\n0000000000 65535 f \n";
  for (int i = 1; i < 4; ++i) out += offset(objects[i]) + " 00000 n \n";
  out += "trailer\n<< /Size " + std::string(linearized ? "5" : "4") + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  // Each further revision is appended and leaves the earlier bytes as they were, as an incremental
  // update does. It redefines page object 3 with a new width, 202 for revision 2 and 203 for
  // revision 3, so revisions can be told apart. A value of 1 or less adds nothing.
  for (int r = 2; r <= revisions; ++r) {
    const std::size_t page = out.size();
    out += "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(200 + r) + " 200] >>\nendobj\n";
    // The old table position has to be saved before xref is overwritten, because /Prev links each
    // table to the one before it.
    const std::size_t prev = xref;
    xref = out.size();
    out += "xref\n0 1\n0000000000 65535 f \n3 1\n" + offset(page) + " 00000 n \n";
    out += "trailer\n<< /Size 4 /Root 1 0 R /Prev " + std::to_string(prev) + " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
  }
  return out;
}

// Returns up to n bytes of a generated file of the given size, starting at offset. Each byte
// depends only on size and its position, so pieces made separately join up to exactly the text
// that one call for the whole would give. An offset at or past the end gives an empty string.
std::string FakePortalCases::big_pdf(std::uint64_t size, std::uint64_t offset, std::size_t n) {
  static const std::string head = "%PDF-1.4\n";
  static const std::string tail = "\n%%EOF\n";
  // Filler: in each block of 4096 bytes the alphabet over and over, turned by one letter from
  // block to block; copied in runs, so that a bench's 100 MB cost the portal little.
  static const std::string letters = [] {
    // A run starts at letter 25 at the latest and is at most 4096 long, so 4096 + 26 letters
    // always cover it.
    std::string l;
    while (l.size() < 4096 + 26) l += "abcdefghijklmnopqrstuvwxyz";
    return l;
  }();
  if (offset >= size) return {};
  const std::uint64_t end = std::min<std::uint64_t>(offset + n, size);
  std::string out;
  out.reserve(static_cast<std::size_t>(end - offset));
  for (std::uint64_t i = offset; i < end;) {
    if (i < head.size()) {
      out += head[static_cast<std::size_t>(i++)];
    } else if (size >= tail.size() && i >= size - tail.size()) {
      // The size check in this branch's condition keeps the unsigned subtraction from wrapping
      // when the file is shorter than the tail.
      out += tail[static_cast<std::size_t>(i++ - (size - tail.size()))];
    } else {
      // A run stops at whichever comes first: the end of the block, of the slice or of the filler.
      // For size 10000 the 7-byte tail starts at 9993, so a run from 8192 ends there and not at
      // 12288.
      const std::uint64_t block_end = std::min<std::uint64_t>({(i / 4096 + 1) * 4096, end, size - tail.size()});
      // Position 4095 gives (4095 + 0) % 26 = 13, the letter n, and position 4096 gives (0 + 1) %
      // 26 = 1, the letter b. The shift makes neighbouring blocks differ, so a piece put in the
      // wrong block shows up.
      const std::size_t start = static_cast<std::size_t>((i % 4096 + i / 4096) % 26);
      out.append(letters, start, static_cast<std::size_t>(block_end - i));
      i = block_end;
    }
  }
  return out;
}

void FakePortalCases::on_event(std::function<void(const std::string&)> hook) {
  std::lock_guard l(mu_);
  hook_ = std::move(hook);
}

// Counts bytes of streamed documents after each successful write. Answers to range requests and
// empty documents do not pass through that path and are not counted.
std::uint64_t FakePortalCases::document_bytes_sent() const { return document_bytes_->load(); }

// The hook is copied under the lock and called outside it, so it can itself call change or
// requests, and a slow hook does not hold up other threads.
void FakePortalCases::notify(const std::string& event) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard l(mu_);
    hook = hook_;
  }
  if (hook) hook(event);
}

FakePortal::Options FakePortalCases::options() {
  FakePortal::Options o;
  // The lambda keeps a bare this, so this object has to outlive the portal built from these
  // options.
  o.extend = [this](httplib::SSLServer& server, FakePortal& portal) { install(server, portal); };
  return o;
}

void FakePortalCases::set_model(PortalModel model) {
  std::lock_guard l(mu_);
  model_ = std::move(model);
  // Forgetting which expiry prefixes were used lets them fire again for the new model. The request
  // log is kept.
  expired_at_.clear();
}

// The edit runs with mu_ held, so a handler sees the model either before or after it. Unlike
// set_model, this does not rearm expiries that have already fired.
void FakePortalCases::change(const std::function<void(PortalModel&)>& edit) {
  std::lock_guard l(mu_);
  edit(model_);
}

std::vector<std::string> FakePortalCases::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

// Matches by plain prefix of the log line, so a path given without its end also counts longer
// paths that begin the same way.
std::size_t FakePortalCases::count(const std::string& prefix) const {
  std::lock_guard l(mu_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const std::string& r) { return r.starts_with(prefix); }));
}

// Sorting the pairs makes the line independent of the order in which the client wrote them: a
// query of v=1&ID=7 is logged as ?ID=7&v=1. Parameters of a POST are left out, so its line is just
// method and path.
std::string FakePortalCases::log_line(const httplib::Request& req) const {
  std::string line = req.method + " " + req.path;
  if (req.method == "GET" && !req.params.empty()) {
    std::vector<std::string> pairs;
    for (const auto& [k, v] : req.params) pairs.push_back(k + "=" + v);
    std::sort(pairs.begin(), pairs.end());
    char sep = '?';
    for (const auto& p : pairs) {
      line += sep + p;
      sep = '&';
    }
  }
  return line;
}

// The line is stored before the hook is told, so a hook that calls requests finds the request it
// is being told about.
void FakePortalCases::log(const httplib::Request& req) {
  const std::string line = log_line(req);
  {
    std::lock_guard l(mu_);
    requests_.push_back(line);
  }
  notify(line);
}

void FakePortalCases::install(httplib::SSLServer& s, FakePortal& portal) {
  // Answers go out at once: long page walks are not slowed by delayed acknowledgements.
  s.set_tcp_nodelay(true);
  // Allowing one request per connection makes the server close after each answer. The flag is read
  // only here, so it has to be set before the portal calls install.
  if (close_every_connection_) s.set_keep_alive_max_count(1);
  auto guarded = [this, &portal](auto body) {
    return [this, &portal, body](const httplib::Request& req, httplib::Response& res) {
      // Logging comes before the login check, so requests that are turned away are recorded too.
      log(req);
      bool expire = false;
      bool in_place = false;
      std::string password;
      {
        const std::string line = log_line(req);
        std::lock_guard l(mu_);
        for (const auto& prefix : model_.expire_sessions_at) {
          // The insert succeeds only the first time a prefix matches, so each prefix expires the
          // sessions once. The loop does not stop at a match: one request uses up all the prefixes
          // it fits.
          if (line.starts_with(prefix) && expired_at_.insert(prefix).second) expire = true;
        }
        if (expire) password = model_.password_after_expiry;
        in_place = model_.login_form_in_place;
      }
      // This happens after mu_ is released and before the login check, so the request that
      // triggers an expiry is itself judged against the new state.
      if (expire) {
        portal.expire_sessions();
        if (!password.empty()) portal.configure([&](FakePortal::Behaviour& b) { b.password = password; });
      }
      if (!portal.authenticated(req)) {
        // The login form comes with status 200 at the address that was asked for, so a client has
        // to recognise it by content rather than by a redirect.
        if (in_place) return html(res, fixture("citius/login/login.html"));
        return to_login(res);
      }
      // The lock covers both the handler and the choice of a cut, since both may use up entries of
      // the model.
      std::lock_guard l(mu_);
      body(req, res, model_);
      // Document answers choose their own framing and cuts, and running frame_page on them would
      // replace their provider.
      if (req.path.ends_with("/ActoProcessual.aspx")) return;
      std::optional<std::size_t> cut;
      const std::string line = log_line(req);
      // The first matching prefix that still has cuts applies, and one cut is used per answer even
      // if its text is not on the page, in which case the page goes out whole.
      for (auto& [prefix, cuts] : model_.page_cuts) {
        if (!line.starts_with(prefix) || cuts.empty()) continue;
        // The cut falls just after the marker text: a 5-byte marker found at 120 cuts at 125.
        if (const auto at = res.body.find(cuts.front()); at != std::string::npos) cut = at + cuts.front().size();
        cuts.erase(cuts.begin());
        break;
      }
      frame_page(res, model_.page_framing, cut, model_.pages_close_notify);
    };
  };

  s.Get(kProcessos, guarded([](const httplib::Request&, httplib::Response& res, PortalModel& m) {
          html(res, processos_page(m));
        }));
  s.Post(kProcessos, guarded([](const httplib::Request&, httplib::Response& res, PortalModel& m) {
           html(res, processos_page(m));
         }));

  s.Post("/habilus/Ajax/TreeElements.ashx",
         guarded([](const httplib::Request& req, httplib::Response& res, PortalModel& m) {
           std::string out;
           const std::string court = param(req, "court");
           // A court request lists that court's sections, and any other type lists the cases of
           // the given section. An unknown id gives an empty answer with status 200.
           if (param(req, "type") == "court") {
             for (const auto& c : m.courts) {
               if (c.id != court) continue;
               for (const auto& sec : c.sections)
                 out += "<span class=\"section\" id=\"" + esc(sec.id) + "\">" + esc(sec.name) + "</span>";
             }
           } else {
             const std::string section = param(req, "section");
             for (const auto& c : m.cases) {
               if (c.unit_id == section)
                 out += "<span class=\"process\" id=\"" + esc(c.id) + "\">" + esc(c.label) + "</span>";
             }
           }
           html(res, out);
         }));

  s.Get("/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx",
        guarded([](const httplib::Request&, httplib::Response& res, PortalModel& m) {
          html(res, notifications_page(m), m.notifications_status);
        }));

  s.Get("/habilus/myhabilus/dp.aspx", guarded([](const httplib::Request& req, httplib::Response& res, PortalModel& m) {
          const FakeCase* c = case_by(m, param(req, "ID"));
          if (c == nullptr) return html(res, kErrorPage, 404);
          res.status = c->header_status;
          // An empty header_html falls back to the stock fixture, so a test fills in only the
          // cases whose header matters to it.
          res.set_content(c->header_html.empty() ? fixture("citius/case_header.html") : c->header_html, c->header_content_type);
        }));

  s.Get("/habilus/myhabilus/i.aspx", guarded([](const httplib::Request& req, httplib::Response& res, PortalModel& m) {
          const FakeCase* c = case_by(m, param(req, "ID"));
          if (c == nullptr) return html(res, kErrorPage, 404);
          html(res, c->parties_html.empty() ? fixture("citius/parties.html") : c->parties_html, c->parties_status);
        }));

  s.Get("/habilus/myhabilus/id.aspx", guarded([](const httplib::Request& req, httplib::Response& res, PortalModel& m) {
          const std::string id = param(req, "ID");
          // The failing set is checked first and wins over stored details. An id found in neither
          // place still gets the stock fixture.
          if (m.failing_party_details.contains(id)) return html(res, kErrorPage, 500);
          auto it = m.party_details.find(id);
          html(res, it == m.party_details.end() ? fixture("citius/party_details.html") : it->second);
        }));

  s.Get("/habilus/myhabilus/h.aspx", guarded([](const httplib::Request& req, httplib::Response& res, PortalModel& m) {
          const FakeCase* c = case_by(m, param(req, "ID"));
          if (c == nullptr) return html(res, kErrorPage, 404);
          if (c->history_status != 200) return html(res, kErrorPage, c->history_status);
          // The sleep happens with mu_ held, so other guarded requests and calls such as change
          // wait for it as well.
          if (c->history_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c->history_delay_ms));
          html(res, history_page(*c, 0));
        }));
  s.Post("/habilus/myhabilus/h.aspx", guarded([](const httplib::Request& req, httplib::Response& res, PortalModel& m) {
           const FakeCase* c = case_by(m, param(req, "ID"));
           // Browsers submit an image button as name.x and name.y, so a post without
           // btnPSeguinte.x did not press the button and is refused.
           if (c == nullptr || param(req, "btnPSeguinte.x").empty()) return html(res, kErrorPage, 400);
           // The leading 0 makes a missing pindex read as 0 instead of making stoul throw, and it
           // does not alter a number: 3 becomes 03 and next is 4.
           const std::size_t next = std::stoul("0" + param(req, "pindex")) + 1;
           // Compared with the zero-based page being asked for. A value of 1 makes the first press
           // of the button fail, and 0 never matches because the first page comes by GET.
           if (c->failing_history_page == static_cast<int>(next)) {
             switch (c->history_fault) {
               case FakeCase::HistoryFault::network:
                 res.status = 302;
                 res.set_header("Location", kDeadEnd);
                 return;
               case FakeCase::HistoryFault::status_500:
                 return html(res, "<html><body>Server Error in '/habilus' Application.</body></html>", 500);
               case FakeCase::HistoryFault::error_page: return html(res, kErrorPage);
               case FakeCase::HistoryFault::not_history:
                 return html(res, "<html><head><title>Manuten\xC3\xA7\xC3\xA3o</title></head><body>Volte mais tarde."
                                  "</body></html>");
               case FakeCase::HistoryFault::other_address:
                 res.status = 302;
                 // The GET route does not look at v, so a client that follows this redirect lands
                 // on the first page again.
                 res.set_header("Location", "/habilus/myhabilus/h.aspx?ID=" + c->id + "&UNO=" + c->unit_id + "&v=2");
                 return;
               case FakeCase::HistoryFault::same_page: return html(res, history_page(*c, 0));
               // Sends an empty page that still has its button but carries the previous number. If
               // page 2 fails, pindex stays 1, so each further press asks for page 2 again and
               // meets the same fault.
               case FakeCase::HistoryFault::stuck_pager: {
                 FakeCase empty = *c;
                 // With next + 1 empty pages the index is still within the history, which keeps
                 // the endless_rows branch from adding rows.
                 empty.history.assign(next + 1, {});
                 empty.endless_history = true;
                 std::string page = history_page(empty, next);
                 const std::string field = "name=\"pindex\" value=\"" + std::to_string(next) + "\"";
                 // The search text has to match what history_page writes for this field exactly,
                 // so a change to that markup must be made here too.
                 page.replace(page.find(field), field.size(), "name=\"pindex\" value=\"" + std::to_string(next - 1) + "\"");
                 return html(res, page);
               }
             }
           }
           html(res, history_page(*c, next));
         }));

  const std::string popup = "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx";
  s.Get(popup, guarded([](const httplib::Request& req, httplib::Response& res, PortalModel& m) {
          const std::string w = param(req, "w");
          auto it = m.popups.find(w);
          // Unknown and failing popups answer with the error page and status 200, not 404.
          if (it == m.popups.end() || it->second.error_page) return html(res, kErrorPage);
          if (it->second.failures > 0) {
            // The count goes down in the model, so a value of 2 gives two 500 answers and then the
            // real page.
            --it->second.failures;
            return html(res, "<html><body>Server Error in '/habilus' Application.</body></html>", 500);
          }
          const FakePopup& p = it->second;
          const std::size_t a = p.shown_attachment;
          const std::size_t d = a < p.attachments.size() ? p.attachments[a].preselected_document : 0;
          html(res, popup_page(w, p, a, d));
        }));
  s.Post(popup, guarded([](const httplib::Request& req, httplib::Response& res, PortalModel& m) {
           const std::string w = param(req, "w");
           auto it = m.popups.find(w);
           if (it == m.popups.end()) return html(res, kErrorPage);
           const FakePopup& p = it->second;
           if (p.postbacks_fail) {
             res.status = 302;
             res.set_header("Location", kDeadEnd);
             return;
           }
           // Answers with the selection a GET would show, whatever was posted, so a client must
           // check which attachment came back.
           if (p.postbacks_ignored) {
             const std::size_t a = p.shown_attachment;
             const std::size_t d = a < p.attachments.size() ? p.attachments[a].preselected_document : 0;
             return html(res, popup_page(w, p, a, d));
           }
           const std::size_t a = attachment_index(p, param(req, "lstAnexos"));
           std::size_t d = 0;
           if (a < p.attachments.size()) {
             const auto& docs = p.attachments[a].documents;
             d = p.attachments[a].preselected_document;
             // The posted document counts only if its dropdown caused the postback. When the
             // attachment changes, the form may still carry a document of the old one, and the
             // preselected document is shown instead. An unknown id also leaves the preselection.
             if (param(req, "__EVENTTARGET") == "ucActoView$ucDocumentosAto$ddlDocumentos") {
               const std::string wanted = param(req, "ucActoView$ucDocumentosAto$ddlDocumentos");
               for (std::size_t i = 0; i < docs.size(); ++i)
                 if (docs[i].id == wanted) d = i;
             }
           }
           html(res, popup_page(w, p, a, d));
         }));

  // Documents go out in pieces, half of the body first, so that a test can act while one
  // is under way.
  s.Get("/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx",
        guarded([this](const httplib::Request& req, httplib::Response& res, PortalModel& m) {
          const std::string w = param(req, "w");
          // Looks through every popup by document id, and the first match answers. The references
          // are not const because cuts and failures are used up in place.
          for (auto& [key, p] : m.popups)
            for (auto& a : p.attachments)
              for (auto& d : a.documents)
                if (d.id == w) {
                  if (d.answers_login) return to_login(res);
                  std::optional<std::size_t> cut = d.cut_at;
                  // A queued cut replaces cut_at for one answer, and a scripted failure below can
                  // override both.
                  if (!d.cuts_ahead.empty()) {
                    cut = d.cuts_ahead.front();
                    d.cuts_ahead.erase(d.cuts_ahead.begin());
                  }
                  if (d.failures > 0) {
                    --d.failures;
                    switch (d.failure) {
                      case FakeDocument::Fault::status_503:
                        return html(res, "<html><body>Service Unavailable</body></html>", 503);
                      // Half of the size, so a document of 1000 bytes stops at 500. The reset case
                      // stops before the first body byte.
                      case FakeDocument::Fault::cut: cut = (d.generated_size ? d.generated_size : d.body.size()) / 2; break;
                      case FakeDocument::Fault::reset: cut = 0; break;
                    }
                  }
                  res.status = d.status;
                  const std::uint64_t size = d.generated_size ? d.generated_size : d.body.size();
                  // Past this point size is above zero, which the range arithmetic relies on when
                  // it writes size - 1.
                  if (size == 0) return res.set_content("", d.content_type);
                  std::uint64_t from = 0;
                  if (d.honours_ranges && req.has_header("Range")) {
                    const std::string range = req.get_header_value("Range");
                    // Only the start of the range is used, and the answer runs to the end. For
                    // 1000 bytes, bytes=400- gives Content-Range bytes 400-999/1000. This path
                    // does not apply cuts or framing.
                    from = std::stoull(range.substr(range.find('=') + 1));
                    if (from >= size) {
                      res.status = 416;
                      res.set_header("Content-Range", "bytes */" + std::to_string(size));
                      return res.set_content("", "text/plain");
                    }
                    res.status = 206;
                    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) +
                                                        "/" + std::to_string(size));
                    return res.set_content((d.generated_size ? big_pdf(size, 0, size) : d.body).substr(from),
                                           d.content_type);
                  }
                  // The body is copied because streaming goes on after mu_ is released, when a
                  // test may already have changed the model. It stays empty for generated
                  // documents, which piece_at takes as the sign to call big_pdf.
                  auto body = std::make_shared<std::string>(d.generated_size ? std::string() : d.body);
                  auto sent = document_bytes_;
                  // The provider is stored as copies of the lambda, so the flag is shared to keep
                  // the event to one per answer.
                  auto half_told = std::make_shared<bool>(false);
                  const std::string id = d.id;
                  const bool as_page = d.generated_as_page;
                  const std::uint64_t stop = cut ? std::min<std::uint64_t>(*cut, size) : size;
                  // A closed connection ends the body wherever it is cut: cleanly, as a server
                  // that stopped would. The framed answers end without their end.
                  const bool ends = !cut || (d.framing == FakeDocument::Framing::close && d.close_notify);
                  // Hands out the piece at `offset`; false once the body (or its cut) is out.
                  auto piece_at = [this, size, body, sent, half_told, id, as_page, stop](
                                      std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    if (offset >= stop) return false;
                    // Told just before the piece that starts at the midpoint is written, once the
                    // first half has been handed over. An answer cut at or before the midpoint
                    // never raises the event.
                    if (offset >= size / 2 && !*half_told) {
                      *half_told = true;
                      notify("document half sent: " + id);
                    }
                    std::size_t n = std::min<std::size_t>({length, 256 * 1024, static_cast<std::size_t>(stop - offset)});
                    // No piece crosses the midpoint. For 1000000 bytes the first pieces are 262144
                    // and 237856 long, which ends exactly at 500000.
                    if (offset < size / 2) n = std::min<std::size_t>(n, size / 2 - offset);
                    std::string piece = body->empty() && size > 0 ? big_pdf(size, offset, n) : body->substr(offset, n);
                    static const std::string page = "<!DOCTYPE html><html><body>";
                    // Overwrites the opening bytes with the start of an HTML page and leaves the
                    // length as it is. Working from offset + i keeps this right even if the
                    // opening spans several pieces.
                    for (std::size_t i = 0; as_page && offset + i < page.size() && i < piece.size(); ++i)
                      piece[i] = page[offset + i];
                    // A failed write means the client is gone: the stream stops and the piece is
                    // not counted.
                    if (!sink.write(piece.data(), piece.size())) return false;
                    *sent += piece.size();
                    return true;
                  };
                  switch (d.framing) {
                    case FakeDocument::Framing::length:
                      // Declares the full size even for a cut document, so the client can see that
                      // bytes are missing.
                      res.set_content_provider(static_cast<std::size_t>(size), d.content_type,
                                               [piece_at](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                                 return piece_at(offset, length, sink);
                                               });
                      return;
                    case FakeDocument::Framing::chunked:
                    case FakeDocument::Framing::close: {
                      // Without a length the provider says when it is done; a cut one just stops.
                      auto provider = [piece_at, stop, ends](std::size_t offset, httplib::DataSink& sink) {
                        if (offset >= stop) {
                          if (ends) sink.done();
                          return ends;
                        }
                        return piece_at(offset, 256 * 1024, sink);
                      };
                      if (d.framing == FakeDocument::Framing::chunked)
                        res.set_chunked_content_provider(d.content_type, provider);
                      else {
                        res.set_header("Connection", "close");
                        res.set_content_provider(d.content_type, provider);
                      }
                      return;
                    }
                  }
                }
          // Reached only when no popup holds the id.
          res.status = 404;
        }));
}

}  // namespace quorvane::testsupport
