/*
 * Reads a case's history from the portal and downloads the documents of its movements. Pure
 * helpers build paths and postback forms, parse answers and judge them; the fetch functions at the
 * end join these to a client. History goes page by page, the form for the next page being taken
 * from the page just read. Documents go from a movement's popup through its attachments and their
 * documents, with a shared context carrying the page now shown, the next ordinal and the files
 * saved. Since a postback sends back the hidden fields of the page it starts from, that page must
 * be the latest one received.
 */
#include "citius/historico.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/os_error.hpp"
#include "common/regex.hpp"

namespace app_lib::citius {

namespace {

std::optional<common::Regex> compiled(const char* pattern) {
  // Fixed patterns: a failure to compile shows in the tests, and then nothing matches.
  auto r = common::Regex::compile(pattern);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Compiled at the first call and kept for the life of the program, so the pointer stays valid; it
// is null when the pattern did not compile, which callers test. The captured value ends at a
// quote, an ampersand or a closing parenthesis, so it can be cut out of an attribute or a script
// call.
const common::Regex* doc_popup_link_re() {
  static const std::optional<common::Regex> re = compiled(R"(DocHistoricoPopup\.aspx\?w=([^'"&)]+))");
  return re ? &*re : nullptr;
}
const common::Regex* pager_re() {
  // The two escaped bytes are the UTF-8 form of "á". The hexadecimal escape ends there because "g"
  // is no hexadecimal digit; a letter from a to f in its place would be taken into the escape.
  static const std::optional<common::Regex> re = compiled("P\xC3\xA1gina\\s+(\\d+)\\s*/\\s*(\\d+)");
  return re ? &*re : nullptr;
}
const common::Regex* acto_link_re() {
  static const std::optional<common::Regex> re = compiled(R"(ActoProcessual\.aspx\?w=([^'"&\s>]+))");
  return re ? &*re : nullptr;
}

// A pager number: ASCII digits that fit 32 bits, otherwise 0.
std::uint32_t pager_number(const std::optional<std::string>& s) {
  if (!s || s->empty()) return 0;
  std::uint64_t v = 0;
  for (char c : *s) {
    if (!is_ascii_digit(c)) return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit sum cannot overflow however long the text is:
    // 4294967295 is accepted, 4294967296 gives 0.
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

CitiusError unexpected(std::string message) { return new_citius_error(CitiusErrorCode::UnexpectedResponse, std::move(message)); }

}  // namespace

// ---- history ----------------------------------------------------------------------------
std::string history_path(std::string_view id, std::string_view uno) {
  // Both values are encoded because they come from the caller as plain text; an ampersand or an
  // equals sign in one would otherwise change the query.
  return "/habilus/myhabilus/h.aspx?ID=" + encode_query_value(id) + "&UNO=" + encode_query_value(uno);
}

// Makes a blank cell and a missing one the same for the caller: no value, never an empty string.
std::optional<std::string> cell_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

namespace {

// The rows of the history table ("#dgHist tr") with their cells (the `td` elements inside
// each). With one table of that id, as the portal's page has, both come from one walk of
// the table.
std::vector<dom::NodeGroup> history_rows(const dom::Document& doc) {
  const auto tables = doc.elements_with_id("dgHist");
  // Any other number of tables takes the selector below, so a repeated id still yields the rows of
  // each table, and no table yields none.
  if (tables.size() == 1) return tables.front().groups("tr", "td");
  std::vector<dom::NodeGroup> rows;
  for (const auto& row : doc.select("#dgHist tr")) rows.push_back({row, row.elements_named("td")});
  return rows;
}

HistoryPage read_history_page(const dom::Document& doc, std::string_view html) {
  HistoryPage page;
  const auto rows = history_rows(doc);
  page.entries.reserve(rows.size());
  for (const auto& [row, cells] : rows) {
    // Date, reference, link and name are the four cells a row must have; the later three are
    // optional and are read by position, so a row of five cells has a destination but neither
    // party nor quality.
    if (cells.size() < 4) continue;
    auto collapsed = [&](std::size_t i) { return collapsed_text(cells[i]); };
    const std::string date = collapsed(0);
    if (ascii_lower(date) == "data") continue;
    std::string reference = collapsed(1);
    // Drops rows whose second cell is not a plain number. The reference later becomes part of a
    // file name, so letting other characters through here would carry them into a path.
    if (!is_ascii_digits(reference)) continue;
    HistoryEntry e;
    e.reference = std::move(reference);
    // Matched on the cell's markup, since the link sits in an attribute or script that the cell's
    // text does not contain. A row without a match is kept, with no document link.
    if (const auto* re = doc_popup_link_re()) e.document_link = re->first_group(cells[2].outer_html(), 1);
    e.name = collapsed(3);
    if (cells.size() >= 5) e.destination = cell_text(collapsed(4));
    if (cells.size() >= 6) e.party_name = cell_text(collapsed(5));
    if (cells.size() >= 7) e.quality = cell_text(collapsed(6));
    e.occurred_at = pt_date_to_iso(date);
    page.entries.push_back(std::move(e));
  }
  // A plain text search settles the common last page without looking through the parsed elements.
  // The pager text is consulted just when the button's name occurs in the markup but no such
  // element or input is found.
  if (html.find("btnPSeguinte") == std::string_view::npos) {
    page.has_next = false;
  } else if (!doc.elements_with_id("btnPSeguinte").empty() || InputFields(doc).has("btnPSeguinte")) {
    // "#btnPSeguinte, input[name='btnPSeguinte']" matches something.
    page.has_next = true;
  } else if (const auto root = doc.root(); root && pager_re() != nullptr) {
    const auto m = pager_re()->first_match(root->text());
    // "Página 2 / 5" gives true and "Página 5 / 5" false. An unreadable number counts as 0, so a
    // total that does not fit 32 bits gives false and the walk ends there.
    page.has_next = m && pager_number((*m)[1]) < pager_number((*m)[2]);
  }
  return page;
}

}  // namespace

HistoryPage parse_history_page(std::string_view html) { return read_history_page(dom::Document::parse(html), html); }

// Rebuilds what a browser would send on pressing the next-page button, taking the hidden state
// from the page itself. Fields the page lacks get defaults: with neither "DrpPager" nor "pcount"
// present both are sent as "20", while a "DrpPager" of "50" alone makes both "50".
FormPairs next_history_page_pairs(const dom::Document& doc) {
  const InputFields inputs(doc);
  const FormState st = form_state_of(inputs);
  const std::string pager = inputs.value("DrpPager").value_or("20");
  const std::string lid = inputs.value("txtLID").value_or("");
  const std::string fid = inputs.value("txtFID").value_or("");
  const std::string pindex = inputs.value("pindex").value_or("0");
  const std::string pcount = inputs.value("pcount").value_or(pager);
  // The event target stays empty because the button is an image input: a browser submits such a
  // button as its name with ".x" and ".y", the click's coordinates, and that pair tells the server
  // which button was pressed.
  return FormPairs{
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", st.viewstate},
      {"__VIEWSTATEGENERATOR", st.viewstate_generator},
      {"__EVENTVALIDATION", st.event_validation},
      {"DrpPager", pager},
      {"txtLID", lid},
      {"txtFID", fid},
      {"pindex", pindex},
      {"pcount", pcount},
      {"btnPSeguinte.x", "5"},
      {"btnPSeguinte.y", "6"},
  };
}

FormPairs next_history_page_pairs(std::string_view page_html) {
  return next_history_page_pairs(dom::Document::parse(page_html));
}

// Takes the rows and the next form from one parsed document. The form is left empty when there is
// no next page, so test has_next before posting it.
HistoryAnswer read_history_answer(std::string_view html) {
  const auto doc = dom::Document::parse(html);
  HistoryAnswer answer{read_history_page(doc, html), {}};
  if (answer.page.has_next) answer.next_page = next_history_page_pairs(doc);
  return answer;
}

// No value means the answer can be read. Any status from 200 to 299 passes; the body is not looked
// at here.
std::optional<CitiusError> check_history_answer(std::string_view final_url, std::uint16_t status) {
  if (status < 200 || status > 299) {
    return unexpected("h.aspx returned HTTP " + std::to_string(status) + " at " + std::string(final_url));
  }
  return std::nullopt;
}

// ---- act documents ----------------------------------------------------------------------
std::string_view act_list_field(ActList list) {
  return list == ActList::attachments ? "lstAnexos" : "ucActoView$ucDocumentosAto$ddlDocumentos";
}
std::string_view act_list_id(ActList list) {
  return list == ActList::attachments ? "lstAnexos" : "ucActoView_ucDocumentosAto_ddlDocumentos";
}
std::string_view act_list_options(ActList list) {
  return list == ActList::attachments
             ? "select#lstAnexos option, select[name='lstAnexos'] option"
             : "select#ucActoView_ucDocumentosAto_ddlDocumentos option, "
               "select[name='ucActoView$ucDocumentosAto$ddlDocumentos'] option";
}

// The link is appended as it stands: it was cut out of a page's own address, so encoding it again
// would turn a "%2B" into "%252B".
std::string movement_popup_path(std::string_view document_link) {
  return "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=" + std::string(document_link);
}
std::string act_document_path(std::string_view document_id) {
  return "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=" + std::string(document_id);
}

std::optional<SelectOption> select_option(const dom::Node& option) {
  auto value = option.attr("value");
  // An option without a value, or with an empty one, cannot be asked for in a postback, so it is
  // left out of the lists and of the counts the labels depend on.
  if (!value || value->empty()) return std::nullopt;
  return SelectOption{std::move(*value), collapse_whitespace(element_text(option)), option.has_attr("selected")};
}

std::vector<SelectOption> document_options(std::string_view html, std::string_view selector) {
  std::vector<SelectOption> out;
  const auto sel = dom::Selector::parse(selector);
  if (!sel) return out;
  const auto doc = dom::Document::parse(html);
  for (const auto& el : doc.select(*sel)) {
    if (auto o = select_option(el)) out.push_back(std::move(*o));
  }
  return out;
}

std::optional<std::string> selected_option_value(const dom::Document& page, std::string_view name,
                                                 std::string_view id) {
  for (char c : name) {
    // The name goes between single quotes in a selector; a quote, backslash or line break would
    // end or alter that string, so such a name finds nothing. The id is inserted unquoted and must
    // be a plain identifier.
    if (c == '\'' || c == '\\' || c == '\n' || c == '\r' || c == '\f') return std::nullopt;
  }
  const std::string n(name);
  const std::string i(id);
  if (const auto first = page.select_first("select[name='" + n + "'] option[selected], select#" + i +
                                           " option[selected]")) {
    auto v = first->attr("value");
    if (v && !v->empty()) return v;
  }
  // With no marked option, or a marked one whose value is empty, the first option that has a value
  // counts as shown, much as a browser shows the first entry. Options "", "A" and "B" with none
  // marked give "A".
  const auto all = dom::Selector::parse("select[name='" + n + "'] option, select#" + i + " option");
  if (!all) return std::nullopt;
  for (const auto& el : page.select(*all)) {
    auto v = el.attr("value");
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

std::optional<std::string> shown_option_value(std::string_view page_html, ActList list) {
  return selected_option_value(dom::Document::parse(page_html), act_list_field(list), act_list_id(list));
}

// Searches the raw text, so a link inside a script is found as well as one in an attribute. The
// first match is taken to be the document on show.
std::optional<std::string> first_acto_link(std::string_view html) {
  const auto* re = acto_link_re();
  if (re == nullptr) return std::nullopt;
  return re->first_group(html, 1);
}

// Names a document with no more than is needed to tell it apart. Three attachments of one document
// each use the attachment's label; one attachment with two documents uses the document's; two
// attachments with two documents give both, joined by a dash.
std::string join_labels(std::string_view attachment, std::string_view document, std::size_t attachment_count,
                        std::size_t document_count) {
  if (document_count <= 1) return std::string(attachment);
  if (attachment_count <= 1) return std::string(document);
  return std::string(attachment) + " \xE2\x80\x94 " + std::string(document);
}

FormPairs select_act_document_pairs(std::string_view page_html, std::string_view value, ActList target) {
  const auto doc = dom::Document::parse(page_html);
  const FormState st = form_state_of(doc);
  const ActList other = target == ActList::attachments ? ActList::documents : ActList::attachments;
  // A postback carries both lists, so the one not being changed must repeat its present choice;
  // sending it empty would ask for another state than the page shows.
  const std::string kept = selected_option_value(doc, act_list_field(other), act_list_id(other)).value_or("");
  const std::string attachments = target == ActList::attachments ? std::string(value) : kept;
  const std::string documents = target == ActList::documents ? std::string(value) : kept;
  return FormPairs{
      {"__EVENTTARGET", std::string(act_list_field(target))},
      {"__EVENTARGUMENT", ""},
      {"__LASTFOCUS", ""},
      {"__VIEWSTATE", st.viewstate},
      {"__VIEWSTATEGENERATOR", st.viewstate_generator},
      {"__EVENTVALIDATION", st.event_validation},
      {"lstAnexos", attachments},
      {"ucActoView$ucDocumentosAto$ddlDocumentos", documents},
  };
}

bool looks_like_html_page(std::string_view bytes) {
  std::string_view s = bytes;
  // A byte order mark and leading blanks are skipped first, since either could stand before the
  // markup. A PDF starts with "%PDF" and so fails the "<" test at once.
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  if (!s.starts_with("<")) return false;
  const std::string head = ascii_lower(s.substr(0, 1024));
  // An opening "<" is not enough, as XML has it too; one of these markers must also occur within
  // the first 1024 bytes, compared in lower case.
  for (std::string_view marker : {"<!doctype html", "<html", "<head", "<body", "<form"}) {
    if (head.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::optional<CitiusError> check_act_document_answer(std::string_view bytes, std::string_view final_url,
                                                     std::uint16_t status) {
  // Tested before the status, so the error page is reported as such whatever status it came with.
  // The bytes may be binary, hence the lossy conversion for a test that reads text.
  if (is_error_page(utf8_lossy(bytes), final_url)) return unexpected("ActoProcessual redirected to Erro.aspx");
  if (status < 200 || status > 299 || bytes.empty()) {
    return unexpected("ActoProcessual returned HTTP " + std::to_string(status) + " (" + std::to_string(bytes.size()) +
                      " bytes)");
  }
  // A lost session answers with the log-in page: that is no court document.
  if (looks_like_html_page(bytes)) return unexpected("ActoProcessual returned a web page instead of a document");
  return std::nullopt;
}

std::expected<PopupCheck, CitiusError> check_movement_popup_answer(std::string_view body, std::string_view final_url,
                                                                   std::uint16_t status) {
  // The error page means a movement without documents, not a failure, and is tested before the
  // status: an error page sent with status 500 still gives empty, while another page with 500 is
  // an error.
  if (is_error_page(body, final_url)) return PopupCheck::empty;
  if (status < 200 || status > 299) {
    return std::unexpected(
        unexpected("DocHistoricoPopup returned HTTP " + std::to_string(status) + " at " + std::string(final_url)));
  }
  return PopupCheck::read;
}

// Writes the bytes under a new name such as "citius-123-0-aB3xY9.pdf", for reference 123 and
// ordinal 0, and returns its path. On a write or close error the file is removed, so a returned
// path stands for a file written to its end.
std::expected<std::filesystem::path, CitiusError> save_document_attachment(std::string_view bytes,
                                                                           std::string_view reference,
                                                                           std::uint32_t ordinal,
                                                                           const std::filesystem::path& folder) {
  if (auto made = common::create_private_dirs(folder); !made)
    return std::unexpected(unexpected("failed to create attachments dir: " + common::os_error_text(made.error())));

  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr int kRetries = 1024;
  std::random_device rd;
  // Both ends are included: 0 to 61 covers the 62 letters and digits and leaves out the
  // terminating zero of the array.
  std::uniform_int_distribution<int> pick(0, 61);
  std::filesystem::path path;
  int fd = -1;
  for (int attempt = 0; attempt < kRetries && fd < 0; ++attempt) {
    std::string random(6, 'x');
    for (char& c : random) c = kAlphabet[pick(rd)];
    path = folder / ("citius-" + std::string(reference) + "-" + std::to_string(ordinal) + "-" + random + ".pdf");
    // O_EXCL makes the call fail if the name exists, so an earlier document is never overwritten;
    // that failure draws another name, any other ends the attempt at once. Mode 0600 keeps the
    // file to its owner.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(unexpected("failed to create temp file: " + common::os_error_text(errno)));
    }
  }
  if (fd < 0) return std::unexpected(unexpected("failed to create temp file: too many temporary files exist"));

  common::UniqueFd file(fd);
  if (auto w = common::write_all(file.get(), bytes); !w) {
    file.reset();
    ::unlink(path.c_str());
    return std::unexpected(unexpected("failed to write temp file: " + common::os_error_text(w.error()) + " at path " +
                                      path.string()));
  }
  // Closed explicitly because some file systems report a failed write only at close; leaving it to
  // the destructor would lose that error.
  if (auto c = file.close(); !c) {
    ::unlink(path.c_str());
    return std::unexpected(unexpected("failed to persist temp file: " + common::os_error_text(c.error())));
  }
  return path;
}

// ---- fetches ----------------------------------------------------------------------------
CitiusResult<FetchedPage> fetch_next_history_page(CitiusClient& client, std::string_view page_url,
                                                  const FormPairs& next_page) {
  return post_form(client, page_url, next_page);
}

// Collects entries page by page up to the first reference already known, which is itself left out.
// With rows 9, 8, 7 and 7 known, the result is 9 and 8, and no later page is requested. An empty
// set reads on to the end.
CitiusResult<std::vector<HistoryEntry>> fetch_history(CitiusClient& client, std::string_view id,
                                                      std::string_view uno,
                                                      const std::set<std::string>& known_references) {
  auto first = get_page(client, history_path(id, uno));
  if (!first) return std::unexpected(first.error());
  if (auto err = check_history_answer(first->url, first->status)) return std::unexpected(*err);
  std::string url = std::move(first->url);
  std::string body = std::move(first->body);
  std::vector<HistoryEntry> entries;
  for (std::size_t pages = 1;; ++pages) {
    // Each answer is parsed once: its rows, and the form its next-page postback sends.
    HistoryAnswer answer = read_history_answer(body);
    for (auto& e : answer.page.entries) {
      if (!known_references.empty() && known_references.contains(e.reference)) return entries;
      entries.push_back(std::move(e));
    }
    // The count starts at 1 for the page already fetched, so no more than kMaxHistoryPages are
    // read; on reaching the limit, the entries gathered so far are returned as a success.
    if (!answer.page.has_next || pages >= kMaxHistoryPages) return entries;
    auto next = fetch_next_history_page(client, url, answer.next_page);
    if (!next) return std::unexpected(next.error());
    // The next postback goes to the address this answer came from, together with the form read
    // from its body, so both are replaced together.
    url = std::move(next->url);
    body = std::move(next->body);
  }
}

CitiusResult<std::string> select_act_document(CitiusClient& client, std::string_view page_url,
                                              std::string_view page_html, std::string_view value, ActList target) {
  auto answer = post_form(client, page_url, select_act_document_pairs(page_html, value, target));
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

CitiusResult<std::filesystem::path> download_act_document(CitiusClient& client, std::string_view document_id,
                                                          std::string_view reference,
                                                          const std::filesystem::path& folder, std::uint32_t ordinal) {
  auto answer = get_bytes(client, act_document_path(document_id));
  if (!answer) return std::unexpected(answer.error());
  // Judged before anything is written: an error page, a log-in page or an empty answer leaves no
  // file in the folder.
  if (auto err = check_act_document_answer(answer->body, answer->url, answer->status)) return std::unexpected(*err);
  return save_document_attachment(answer->body, reference, ordinal, folder);
}

namespace {

// Downloads the document the page shows and records it; a failed download is passed over.
void save_shown_document(DocumentContext& ctx, std::string name) {
  const auto id = first_acto_link(ctx.page_html);
  if (!id) return;
  auto path = download_act_document(ctx.client, *id, ctx.reference, ctx.folder, ctx.ordinal);
  if (!path) return;
  ctx.saved.push_back(SavedDocument{std::move(name), std::move(*path), ctx.ordinal});
  // Advances only after a successful save, so the saved documents are numbered without gaps: if
  // the second of three downloads fails, the other two have ordinals 0 and 1.
  ++ctx.ordinal;
}

// Makes the page show `value` in `list`. The choice is judged on the page as it is now, not
// on the list as first read: after earlier postbacks a preselected option is no longer
// the one on show. Answers false when the portal answered with its error page.
CitiusResult<bool> show_option(DocumentContext& ctx, const SelectOption& option, ActList list) {
  // Spares a request when the option is already on show, as the first one often is. A page with no
  // usable option gives no value, which equals no option and so leads to the postback.
  if (shown_option_value(ctx.page_html, list) == option.value) return true;
  auto html = select_act_document(ctx.client, ctx.page_url, ctx.page_html, option.value, list);
  if (!html) return std::unexpected(html.error());
  ctx.page_html = std::move(*html);
  return !is_error_page(ctx.page_html, ctx.page_url);
}

}  // namespace

CitiusResult<void> fetch_act_documents(DocumentContext& ctx, std::string_view attachment_label,
                                       std::size_t attachment_count) {
  // Read once, before the loop, because showing an option replaces the page these came from. No
  // list at all means the popup shows a single document, saved under the attachment's own label.
  const auto options = document_options(ctx.page_html, act_list_options(ActList::documents));
  if (options.empty()) {
    save_shown_document(ctx, std::string(attachment_label));
    return {};
  }
  for (const auto& option : options) {
    auto shown = show_option(ctx, option, ActList::documents);
    if (!shown) return std::unexpected(shown.error());
    // The portal's error page ends this attachment's documents without an error, so what was saved
    // before it is kept; a failed request, in contrast, is passed up.
    if (!*shown) return {};
    save_shown_document(ctx, join_labels(attachment_label, option.text, attachment_count, options.size()));
  }
  return {};
}

CitiusResult<std::vector<SavedDocument>> fetch_movement_documents(CitiusClient& client, std::string_view document_link,
                                                                  std::string_view reference,
                                                                  const std::filesystem::path& folder) {
  auto popup = get_page(client, movement_popup_path(document_link));
  if (!popup) return std::unexpected(popup.error());
  auto check = check_movement_popup_answer(popup->body, popup->url, popup->status);
  if (!check) return std::unexpected(check.error());
  if (*check == PopupCheck::empty) return std::vector<SavedDocument>{};
  // One context serves the whole movement, so ordinals run on across attachments: two attachments
  // of two documents each give 0 to 3. Postbacks go to the popup's final address, after any
  // redirect.
  DocumentContext ctx{client, std::move(popup->url), std::move(popup->body), std::string(reference), folder, 0, {}};
  const auto attachments = document_options(ctx.page_html, act_list_options(ActList::attachments));
  if (attachments.empty()) {
    // Without an attachment list the count is given as 1, so several documents are named by their
    // own labels and a single one is called "Documento".
    auto r = fetch_act_documents(ctx, "Documento", 1);
    if (!r) return std::unexpected(r.error());
    return std::move(ctx.saved);
  }
  for (const auto& attachment : attachments) {
    // The attachment must be on show before its documents are listed, since the document list is
    // read from the page that this postback returns.
    auto shown = show_option(ctx, attachment, ActList::attachments);
    if (!shown) return std::unexpected(shown.error());
    if (!*shown) break;
    auto r = fetch_act_documents(ctx, attachment.text, attachments.size());
    if (!r) return std::unexpected(r.error());
  }
  // The explicit move is needed: a member of a local object is not moved by itself on return, and
  // the list would be copied.
  return std::move(ctx.saved);
}

}  // namespace app_lib::citius
