#include "citius/pages/historico.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <unordered_set>

#include "citius/pages/markup_scan.hpp"
#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/os_error.hpp"
#include "common/text/regex.hpp"
#include "common/seams.hpp"

namespace quorvane::citius {

namespace {

std::optional<common::Regex> compiled(const char* pattern) {
  // Fixed patterns: a failure to compile shows in the tests, and then nothing matches.
  auto r = common::Regex::compile(pattern);
  if (!r) return std::nullopt;
  return std::move(*r);
}

const common::Regex* doc_popup_link_re() {
  static const std::optional<common::Regex> re = compiled(R"(DocHistoricoPopup\.aspx\?w=([^'"&)]+))");
  return re ? &*re : nullptr;
}
const common::Regex* pager_re() {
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
  return "/habilus/myhabilus/h.aspx?ID=" + encode_query_value(id) + "&UNO=" + encode_query_value(uno);
}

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
  if (tables.size() == 1) return tables.front().groups("tr", "td");
  std::vector<dom::NodeGroup> rows;
  for (const auto& row : doc.select("#dgHist tr")) rows.push_back({row, row.elements_named("td")});
  return rows;
}

// The kept rows of one document's history table, appended to `out`.
void read_history_rows(const dom::Document& doc, std::vector<HistoryEntry>& out) {
  const auto rows = history_rows(doc);
  // Read in pieces, the rows come a batch at a time: room grows by halves, not by batches.
  if (out.capacity() < out.size() + rows.size()) out.reserve(std::max(out.size() + rows.size(), out.capacity() * 3 / 2));
  for (const auto& [row, cells] : rows) {
    if (cells.size() < 4) continue;
    auto collapsed = [&](std::size_t i) { return collapsed_text(cells[i]); };
    const std::string date = collapsed(0);
    if (ascii_lower(date) == "data") continue;
    std::string reference = collapsed(1);
    if (!is_ascii_digits(reference)) continue;
    HistoryEntry e;
    e.reference = std::move(reference);
    if (const auto* re = doc_popup_link_re()) e.document_link = re->first_group(cells[2].outer_html(), 1);
    e.name = collapsed(3);
    if (cells.size() >= 5) e.destination = cell_text(collapsed(4));
    if (cells.size() >= 6) e.party_name = cell_text(collapsed(5));
    if (cells.size() >= 7) e.quality = cell_text(collapsed(6));
    e.occurred_at = pt_date_to_iso(date);
    out.push_back(std::move(e));
  }
}

bool read_has_next(const dom::Document& doc, std::string_view html, const InputFields& inputs) {
  if (html.find("btnPSeguinte") == std::string_view::npos) return false;
  // "#btnPSeguinte, input[name='btnPSeguinte']" matches something.
  if (!doc.elements_with_id("btnPSeguinte").empty() || inputs.has("btnPSeguinte")) return true;
  if (const auto root = doc.root(); root && pager_re() != nullptr) {
    const auto m = pager_re()->first_match(root->text());
    return m && pager_number((*m)[1]) < pager_number((*m)[2]);
  }
  return false;
}

HistoryPage read_history_page(const dom::Document& doc, std::string_view html, const InputFields& inputs) {
  HistoryPage page;
  read_history_rows(doc, page.entries);
  page.has_next = read_has_next(doc, html, inputs);
  return page;
}

// The number of the page shown: its "pindex" field, or else the first number of its pager.
std::optional<std::uint32_t> shown_page_number(const dom::Document& doc, std::string_view html,
                                               const InputFields& inputs) {
  if (const auto index = inputs.value("pindex"); index && is_ascii_digits(*index) && index->size() <= 9) {
    return static_cast<std::uint32_t>(std::stoul(*index));
  }
  if (html.find("P\xC3\xA1gina") == std::string_view::npos || pager_re() == nullptr) return std::nullopt;
  const auto root = doc.root();
  if (!root) return std::nullopt;
  const auto m = pager_re()->first_match(root->text());
  if (!m) return std::nullopt;
  return pager_number((*m)[1]);
}

FormPairs next_history_page_pairs(const InputFields& inputs) {
  const FormState st = form_state_of(inputs);
  const std::string pager = inputs.value("DrpPager").value_or("20");
  const std::string lid = inputs.value("txtLID").value_or("");
  const std::string fid = inputs.value("txtFID").value_or("");
  const std::string pindex = inputs.value("pindex").value_or("0");
  const std::string pcount = inputs.value("pcount").value_or(pager);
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

}  // namespace

HistoryPage parse_history_page(std::string_view html) {
  const auto doc = dom::Document::parse(html);
  return read_history_page(doc, html, InputFields(doc));
}

FormPairs next_history_page_pairs(const dom::Document& doc) { return next_history_page_pairs(InputFields(doc)); }

FormPairs next_history_page_pairs(std::string_view page_html) {
  return next_history_page_pairs(dom::Document::parse(page_html));
}

namespace {

// A large page read in pieces. The scanner follows the tokenizer through the page; a
// history table (a table of that id) is cut before the rows it opens itself (not those of a
// table nested in a cell, of a template, or of svg), a batch of rows at a time,
// and each batch is read as a page of its own: the table's own open tag, its rows, its end.
// What lies around the tables is read in pieces cut before a start tag. Rows,
// inputs (the first value of a name wins, in page order), the next-page button and the
// pager are gathered over the pieces in order.
constexpr std::size_t kPieceNodes = 8192;
constexpr std::size_t kPieceBytes = std::size_t{512} << 10;

class PieceReader {
 public:
  PieceReader(std::string_view html, std::string_view doctype)
      : html_(html), doctype_(doctype), pager_wanted_(html.find("P\xC3\xA1gina") != std::string_view::npos) {}

  // Bytes [from, to) of the page, read as a page (after the page's doctype when the piece
  // does not open the page), wrapped in `open` and `close`.
  void read(std::size_t from, std::size_t to, std::string_view open = {}, std::string_view close = {}) {
    std::string text;
    text.reserve((from > 0 ? doctype_.size() : 0) + open.size() + (to - from) + close.size());
    if (from > 0) text += doctype_;
    text += open;
    text += html_.substr(from, to - from);
    text += close;
    const auto doc = dom::Document::parse(text);
    read_history_rows(doc, answer_.page.entries);
    inputs_.add(doc);
    if (!doc.elements_with_id("dgHist").empty()) answer_.has_table = true;
    if (!doc.elements_with_id("btnPSeguinte").empty()) next_button_ = true;
    if (pager_wanted_ && !pager_ && pager_re() != nullptr) {
      if (const auto root = doc.root()) {
        if (auto m = pager_re()->first_match(root->text())) pager_ = std::pair{pager_number((*m)[1]), pager_number((*m)[2])};
      }
    }
  }

  void reserve(std::size_t rows) { answer_.page.entries.reserve(rows); }

  HistoryAnswer finish() && {
    if (html_.find("btnPSeguinte") != std::string_view::npos) {
      answer_.page.has_next = next_button_ || inputs_.has("btnPSeguinte") || (pager_ && pager_->first < pager_->second);
    }
    if (answer_.page.has_next) answer_.next_page = next_history_page_pairs(inputs_);
    if (const auto index = inputs_.value("pindex"); index && is_ascii_digits(*index) && index->size() <= 9) {
      answer_.page_number = static_cast<std::uint32_t>(std::stoul(*index));
    } else if (pager_) {
      answer_.page_number = pager_->first;
    }
    return std::move(answer_);
  }

 private:
  std::string_view html_;
  std::string_view doctype_;
  bool pager_wanted_;
  HistoryAnswer answer_;
  InputFields inputs_;
  bool next_button_ = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pager_;
};

// The cut of a page into pieces: `rest(from, to)` for a piece around the history tables,
// `batch(from, to, open, left_open)` for a batch of a table's rows (`open` its open tag;
// `left_open` when the page's end ends it), `row()` at each row a table opens itself.
// False when a row holds more than kMaxHistoryRowNodes tags and comments.
template <class Rest, class Batch, class Row>
bool cut_history_page(std::string_view html, Rest&& rest, Batch&& batch, Row&& row) {
  MarkupScanner scan(html);
  MarkupScanner::Tag tag;
  enum class Where { outside, inside } where = Where::outside;
  std::size_t tags = 0;
  auto nodes = [&] { return tags + scan.declarations(); };
  std::size_t piece_from = 0, piece_nodes = 0;
  // Inside a table: its open tag, the batch at hand, where the row at hand began, the
  // tables open (the history table first) and whether each is in a cell, templates open.
  std::string_view open;
  std::size_t batch_from = 0, batch_nodes = 0, row_nodes = 0;
  std::vector<bool> in_cell;
  std::size_t templates = 0;
  bool too_large = false;
  auto rest_piece = [&](std::size_t to) {
    if (to > piece_from) rest(scan.doctype(), piece_from, to);
    piece_from = to;
    piece_nodes = nodes();
  };
  auto batch_piece = [&](std::size_t to) {
    batch(scan.doctype(), batch_from, to, open, to == html.size());
    batch_from = to;
    batch_nodes = nodes();
  };
  auto row_ends = [&] {
    if (nodes() - row_nodes > kMaxHistoryRowNodes) too_large = true;
    row_nodes = nodes();
  };
  // Outside a history table: a piece ends before a start tag once it is large enough, and
  // a history table starts.
  auto outside = [&] {
    if (tag.closing) return;
    if (nodes() - piece_nodes >= kPieceNodes || tag.begin - piece_from >= kPieceBytes) rest_piece(tag.begin);
    if (tag.foreign || tag.name != "table" || tag.id != "dgHist") return;
    rest_piece(tag.begin);
    where = Where::inside;
    open = html.substr(tag.begin, tag.end - tag.begin);
    batch_from = tag.end;
    batch_nodes = row_nodes = nodes();
    in_cell.assign(1, false);
    templates = 0;
  };
  while (!too_large && scan.next(tag)) {
    ++tags;
    if (where == Where::outside) {
      outside();
      continue;
    }
    if (tag.foreign) continue;
    if (tag.name == "template") {
      if (!tag.closing) {
        ++templates;
      } else if (templates > 0) {
        --templates;
      }
      continue;
    }
    if (templates > 0) continue;
    const std::string_view name = tag.name;
    bool ends = false;
    if (!tag.closing) {
      if (name == "tr") {
        if (in_cell.size() == 1) {
          row_ends();
          row();
          if (nodes() - batch_nodes >= kPieceNodes || tag.begin - batch_from >= kPieceBytes) batch_piece(tag.begin);
        }
        in_cell.back() = false;
      } else if (name == "td" || name == "th") {
        in_cell.back() = true;
      } else if (name == "tbody" || name == "thead" || name == "tfoot" || name == "caption" || name == "colgroup" ||
                 name == "col") {
        in_cell.back() = false;
      } else if (name == "table") {
        if (in_cell.back()) {
          in_cell.push_back(false);
        } else if (in_cell.size() == 1) {
          ends = true;  // a table where no cell is open closes the history table
        } else {
          in_cell.back() = false;  // closes the nested table; the new one opens in the same cell
        }
      }
    } else if (name == "table") {
      in_cell.pop_back();
      ends = in_cell.empty();
    } else if (name == "td" || name == "th" || name == "tr" || name == "tbody" || name == "thead" || name == "tfoot") {
      in_cell.back() = false;
    }
    if (ends) {
      row_ends();
      batch_piece(tag.begin);
      where = Where::outside;
      piece_from = tag.begin;
      piece_nodes = nodes();
      outside();  // the table that closed it may be one
    }
  }
  if (!too_large && where == Where::inside) row_ends();
  if (too_large) return false;
  if (where == Where::inside) {
    batch_piece(html.size());
  } else {
    rest_piece(html.size());
  }
  return true;
}

HistoryAnswer read_history_answer_in_pieces(std::string_view html) {
  // A first pass counts the rows, so that their room is made once.
  std::size_t rows = 0;
  const bool readable = cut_history_page(
      html, [](std::string_view, std::size_t, std::size_t) {},
      [](std::string_view, std::size_t, std::size_t, std::string_view, bool) {}, [&] { ++rows; });
  if (!readable) {
    HistoryAnswer refused;
    refused.has_table = true;
    refused.unreadable = "a history row of more than " + std::to_string(kMaxHistoryRowNodes) + " tags";
    return refused;
  }
  std::optional<PieceReader> reader;
  auto reading = [&](std::string_view doctype) -> PieceReader& {
    if (!reader) {
      reader.emplace(html, doctype);
      reader->reserve(rows);
    }
    return *reader;
  };
  cut_history_page(
      html, [&](std::string_view doctype, std::size_t from, std::size_t to) { reading(doctype).read(from, to); },
      [&](std::string_view doctype, std::size_t from, std::size_t to, std::string_view open, bool left_open) {
        reading(doctype).read(from, to, open, left_open ? "" : "</table>");
      },
      [] {});
  return std::move(reading({})).finish();
}

}  // namespace

HistoryAnswer read_history_answer(std::string_view html, std::size_t batches_from) {
  if (html.size() >= batches_from) return read_history_answer_in_pieces(html);
  const auto doc = dom::Document::parse(html);
  const InputFields inputs(doc);
  HistoryAnswer answer{read_history_page(doc, html, inputs), {}, !doc.elements_with_id("dgHist").empty(), {}, {}};
  if (answer.page.has_next) answer.next_page = next_history_page_pairs(inputs);
  answer.page_number = shown_page_number(doc, html, inputs);
  return answer;
}

std::optional<CitiusError> check_history_answer(std::string_view final_url, std::uint16_t status) {
  if (status < 200 || status > 299) {
    return unexpected("h.aspx returned HTTP " + std::to_string(status) + " at " + std::string(final_url));
  }
  return std::nullopt;
}

std::optional<CitiusError> check_next_history_answer(std::string_view posted_to, std::string_view final_url,
                                                     std::uint16_t status, std::string_view body,
                                                     const HistoryAnswer& answer, std::size_t index) {
  if (auto err = check_history_answer(final_url, status)) return err;
  const std::string where = " at " + std::string(final_url);
  if (is_error_page(body, final_url)) return unexpected("h.aspx redirected to error" + where);
  const std::string page = "history page " + std::to_string(index);
  if (final_url != posted_to) return unexpected(page + " was answered from another address" + where);
  if (!answer.has_table) return unexpected(page + " is not a history page" + where);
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

std::string movement_popup_path(std::string_view document_link) {
  return "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=" + std::string(document_link);
}
std::string act_document_path(std::string_view document_id) {
  return "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=" + std::string(document_id);
}

std::optional<SelectOption> select_option(const dom::Node& option) {
  auto value = option.attr("value");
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
    if (c == '\'' || c == '\\' || c == '\n' || c == '\r' || c == '\f') return std::nullopt;
  }
  const std::string n(name);
  const std::string i(id);
  if (const auto first = page.select_first("select[name='" + n + "'] option[selected], select#" + i +
                                           " option[selected]")) {
    auto v = first->attr("value");
    if (v && !v->empty()) return v;
  }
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

std::optional<std::string> first_acto_link(std::string_view html) {
  const auto* re = acto_link_re();
  if (re == nullptr) return std::nullopt;
  return re->first_group(html, 1);
}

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
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  if (!s.starts_with("<")) return false;
  const std::string head = ascii_lower(s.substr(0, 1024));
  for (std::string_view marker : {"<!doctype html", "<html", "<head", "<body", "<form"}) {
    if (head.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::size_t> pdf_header_at(std::string_view head) {
  const auto at = head.substr(0, kPdfHeaderWithin + 4).find("%PDF-");
  if (at == std::string_view::npos || at >= kPdfHeaderWithin) return std::nullopt;
  // A page that only mentions the marker is a page.
  if (looks_like_html_page(head.substr(0, at))) return std::nullopt;
  return at;
}

namespace {

bool pdf_space(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::size_t skip_pdf_space(std::string_view s, std::size_t i) {
  while (i < s.size() && pdf_space(s[i])) ++i;
  return i;
}

std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  return i;
}

// "{n} {g} obj" at i (after white space).
bool object_header_at(std::string_view s, std::size_t i) {
  i = skip_pdf_space(s, i);
  std::size_t j = skip_digits(s, i);
  if (j == i || j >= s.size() || !pdf_space(s[j])) return false;
  i = skip_pdf_space(s, j);
  j = skip_digits(s, i);
  if (j == i || j >= s.size() || !pdf_space(s[j])) return false;
  i = skip_pdf_space(s, j);
  return s.substr(i).starts_with("obj");
}

// Bytes after the last end marker that start a further revision: the body was cut inside it.
bool starts_a_revision(std::string_view after) {
  if (after.find("startxref") != std::string_view::npos || after.find("trailer") != std::string_view::npos)
    return true;
  for (std::size_t at = after.find("obj"); at != std::string_view::npos; at = after.find("obj", at + 3)) {
    // Walk back over "{n} {g} " before it.
    std::size_t i = at;
    while (i > 0 && pdf_space(after[i - 1])) --i;
    const std::size_t g_end = i;
    while (i > 0 && is_ascii_digit(after[i - 1])) --i;
    if (i == g_end || i == 0 || !pdf_space(after[i - 1])) continue;
    while (i > 0 && pdf_space(after[i - 1])) --i;
    const std::size_t n_end = i;
    while (i > 0 && is_ascii_digit(after[i - 1])) --i;
    if (i != n_end) return true;
  }
  return false;
}

}  // namespace

namespace {

// Whether the first "trailer" after `at` has a dictionary that names /Root. The table's
// entries hold digits, blanks and line ends only, so the first such keyword after the table
// is its trailer; the table is read through in pieces, however long it is.
bool trailer_after_names_root(const PdfReadAt& read, std::uint64_t at, std::uint64_t size) {
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::string_view kTrailer = "trailer";
  std::string carry;  // the end of the piece before, where the keyword may start
  for (std::uint64_t offset = at; offset < size;) {
    const std::string piece = read(offset, kPiece);
    if (piece.empty()) return false;
    const std::string window = carry + piece;
    const std::uint64_t window_at = offset - carry.size();
    if (const auto found = window.find(kTrailer); found != std::string::npos) {
      const std::string dict = read(window_at + found + kTrailer.size(), 4096);
      // The dictionary, up to the "startxref" that follows it.
      return std::string_view(dict).substr(0, dict.find("startxref")).find("/Root") != std::string_view::npos;
    }
    offset += piece.size();
    carry = window.substr(window.size() - std::min(window.size(), kTrailer.size() - 1));
  }
  return false;
}

}  // namespace

bool pdf_cross_reference_whole(const PdfReadAt& read, std::uint64_t size, std::size_t header_at) {
  const std::uint64_t tail_start = size > kPdfEndWithin ? size - kPdfEndWithin : 0;
  const std::string tail = read(tail_start, static_cast<std::size_t>(size - tail_start));
  const auto eof = tail.rfind("%%EOF");
  if (eof == std::string::npos) return false;
  if (starts_a_revision(std::string_view(tail).substr(eof + 5))) return false;
  // The cross-reference's offset, written just before the marker.
  const auto sx = tail.rfind("startxref", eof);
  if (sx == std::string::npos || eof - sx > 1024) return false;
  std::size_t i = skip_pdf_space(tail, sx + 9);
  const std::size_t j = skip_digits(tail, i);
  if (j == i || j - i > 19) return false;
  const std::uint64_t offset = std::stoull(tail.substr(i, j - i));
  // Offsets count from the file's start, or, for a body with bytes before its header, from
  // the header: readers take either.
  std::vector<std::uint64_t> candidates{offset};
  if (header_at > 0) candidates.push_back(offset + header_at);
  for (const std::uint64_t at : candidates) {
    if (at >= size) continue;
    const std::string head = read(at, 4096);
    const std::size_t k = skip_pdf_space(head, 0);
    if (std::string_view(head).substr(k).starts_with("xref")) {
      // A table: its own trailer is the first one after it. That is the last one in the
      // file only when no other section follows this one; in a linearized file the offset
      // names the first page's table near the start, and the trailer at the end is another's.
      if (trailer_after_names_root(read, at, size)) return true;
    } else if (object_header_at(head, 0)) {
      // A stream: its dictionary comes before its data.
      const auto data = head.find("stream");
      if (std::string_view(head).substr(0, data).find("/Root") != std::string_view::npos) return true;
    }
  }
  return false;
}

bool pdf_cross_reference_whole(std::string_view body) {
  const auto header = pdf_header_at(body);
  return pdf_cross_reference_whole(
      [body](std::uint64_t offset, std::size_t n) {
        return offset >= body.size() ? std::string() : std::string(body.substr(static_cast<std::size_t>(offset), n));
      },
      body.size(), header.value_or(0));
}

std::optional<CitiusError> check_act_document_answer(const DocumentAnswer& a) {
  if (is_error_page(a.pdf ? std::string_view() : a.held, a.url)) {
    return unexpected("ActoProcessual redirected to Erro.aspx");
  }
  if (a.status < 200 || a.status > 299 || a.size == 0) {
    return unexpected("ActoProcessual returned HTTP " + std::to_string(a.status) + " (" + std::to_string(a.size) +
                      " bytes)");
  }
  if (!a.pdf) {
    // A lost session's log-in form, an error page: no court document.
    if (looks_like_html_page(a.held)) return unexpected("ActoProcessual returned a web page instead of a document");
    std::string declared = a.content_type.empty() ? std::string() : " (" + utf8_lossy(a.content_type) + ")";
    return unexpected("ActoProcessual returned something other than a PDF document" + declared);
  }
  if (!a.pdf_complete) {
    // Only an answer that ended with its connection is judged by its content.
    return unexpected("ActoProcessual returned a PDF document cut short (" + std::to_string(a.size) +
                      " bytes, its cross-reference does not end it)");
  }
  return std::nullopt;
}

std::optional<CitiusError> check_act_document_answer(std::string_view bytes, std::string_view final_url,
                                                     std::uint16_t status, bool framed) {
  DocumentAnswer a;
  a.status = status;
  a.url = final_url;
  a.size = bytes.size();
  a.framed = framed;
  a.pdf = pdf_header_at(bytes).has_value();
  a.pdf_complete = a.pdf && (framed || pdf_cross_reference_whole(bytes));
  a.held = a.pdf ? std::string_view() : bytes;
  return check_act_document_answer(a);
}

std::expected<PopupCheck, CitiusError> check_movement_popup_answer(std::string_view body, std::string_view final_url,
                                                                   std::uint16_t status) {
  if (is_error_page(body, final_url)) return PopupCheck::empty;
  if (status < 200 || status > 299) {
    return std::unexpected(
        unexpected("DocHistoricoPopup returned HTTP " + std::to_string(status) + " at " + std::string(final_url)));
  }
  return PopupCheck::read;
}

std::string document_file_name(std::string_view reference, std::uint32_t ordinal, std::string_view random6) {
  return "citius-" + std::string(reference.substr(0, kMaxNameReference)) + "-" + std::to_string(ordinal) + "-" +
         std::string(random6) + ".pdf";
}

namespace {

std::string random_name_part() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0, 61);
  std::string random(6, 'x');
  for (char& c : random) c = kAlphabet[pick(rd)];
  return random;
}

// Gives a file its name without replacing one that exists. Error: errno (EEXIST when taken).
std::expected<void, int> rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
  // A file system without the flag: a new link fails the same way when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  ::unlink(from.c_str());
  return {};
}

// A temporary file in the documents folder, removed when it is not kept.
class TempDocument {
 public:
  static std::expected<TempDocument, CitiusError> create(const std::filesystem::path& folder) {
    if (auto made = common::create_private_dirs(folder); !made)
      return std::unexpected(unexpected("failed to create attachments dir: " + common::os_error_text(made.error())));
    auto made = common::create_temp_file(folder);
    if (!made) {
      return std::unexpected(unexpected(
          "failed to create temp file: " +
          (made.error() == EEXIST ? std::string(common::kTooManyTemporaryFiles) : common::os_error_text(made.error()))));
    }
    return TempDocument(std::move(made->first), std::move(made->second));
  }
  TempDocument(TempDocument&& o) noexcept : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})) {}
  TempDocument& operator=(TempDocument&&) = delete;
  ~TempDocument() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Flushed and closed, noted, then named: the final name only ever holds a whole document.
  std::expected<std::filesystem::path, CitiusError> keep(std::string_view reference, std::uint32_t ordinal,
                                                         const DocumentTarget& target, std::string_view label = {}) {
    if (::fsync(fd_.get()) != 0) {
      return std::unexpected(unexpected("failed to write temp file: " + common::os_error_text(errno) + " at path " +
                                        path_.string()));
    }
    if (auto c = fd_.close(); !c)
      return std::unexpected(unexpected("failed to persist temp file: " + common::os_error_text(c.error())));
    common::durable_step("document written");
    for (int attempt = 0; attempt < 64; ++attempt) {
      const auto name = target.folder / document_file_name(reference, ordinal, random_name_part());
      if (target.note) {
        if (auto noted = target.note(reference, name, ordinal, label); !noted) return std::unexpected(noted.error());
        common::durable_step("document noted");
      }
      auto renamed = rename_new(path_, name);
      if (!renamed && renamed.error() == EEXIST) continue;
      if (!renamed)
        return std::unexpected(unexpected("failed to persist temp file: " + common::os_error_text(renamed.error())));
      path_.clear();
      if (auto synced = common::sync_folder(target.folder); !synced) {
        ::unlink(name.c_str());
        return std::unexpected(unexpected("failed to persist temp file: " + common::os_error_text(synced.error())));
      }
      common::durable_step("document kept");
      return name;
    }
    return std::unexpected(unexpected("failed to persist temp file: too many temporary files exist"));
  }

 private:
  TempDocument(common::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  common::UniqueFd fd_;
  std::filesystem::path path_;
};

// A document's body as it arrives: judged by its first bytes, a PDF goes straight to the
// temporary file; anything else is held up to a bound, for the log-in and error-page
// checks, and then the transfer stops.
class DocumentSink final : public BodySink {
 public:
  static constexpr std::size_t kHeldBytes = 256 * 1024;

  DocumentSink(const TempDocument& file, std::uint64_t max_bytes) : file_(file), max_(max_bytes) {}

  bool write(std::string_view bytes) override {
    if (error_) return false;  // the file could not be started over
    size_ += bytes.size();
    if (size_ > max_) {
      error_ = unexpected("ActoProcessual returned a document larger than " + std::to_string(max_) + " bytes");
      return false;
    }
    if (kind_ == Kind::undecided) {
      // Readers look for the header within the first KiB: hold that much before judging.
      const std::size_t take = std::min(bytes.size(), kDecideBytes - std::min(kDecideBytes, held_.size()));
      held_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (held_.size() >= kDecideBytes && !decide()) return false;
    }
    if (kind_ == Kind::pdf) return to_file(bytes);
    if (kind_ == Kind::other) {
      held_.append(bytes.substr(0, kHeldBytes - std::min(kHeldBytes, held_.size())));
      return held_.size() < kHeldBytes;  // enough to judge it by
    }
    return true;
  }

  void reset() override {
    kind_ = Kind::undecided;
    held_.clear();
    header_at_ = 0;
    size_ = 0;
    error_.reset();
    if (::ftruncate(file_.fd(), 0) != 0 || ::lseek(file_.fd(), 0, SEEK_SET) != 0) {
      error_ = unexpected("failed to write temp file: " + common::os_error_text(errno));
    }
  }

  std::string_view held() const override { return held_; }
  std::optional<CitiusError> stop_error() const override { return error_; }

  // A reset that failed, found before any byte arrives.
  const std::optional<CitiusError>& error() const { return error_; }

  // After the transfer: a body shorter than the judging span is judged now. Error: the file
  // could not take it.
  std::optional<CitiusError> finish() {
    if (kind_ == Kind::undecided) (void)decide();
    return error_;
  }

  DocumentAnswer answer(const AnswerHead& head) const {
    DocumentAnswer a;
    a.status = head.status;
    a.url = head.url;
    for (const auto& [k, v] : head.headers)
      if (k == "content-type") a.content_type = v;
    a.size = size_;
    a.framed = head.framed();
    a.pdf = kind_ == Kind::pdf;
    a.pdf_complete = a.pdf && !head.cut_short && (a.framed || whole_by_its_cross_reference());
    a.held = a.pdf ? std::string_view() : std::string_view(held_);
    return a;
  }

 private:
  static constexpr std::size_t kDecideBytes = kPdfHeaderWithin + 4;
  enum class Kind { undecided, pdf, other };

  bool decide() {
    if (const auto at = pdf_header_at(held_)) {
      kind_ = Kind::pdf;
      header_at_ = *at;
      const bool ok = to_file(held_);
      held_.clear();
      return ok;
    }
    kind_ = Kind::other;
    return true;
  }

  bool whole_by_its_cross_reference() const {
    const int fd = file_.fd();
    return pdf_cross_reference_whole(
        [fd](std::uint64_t offset, std::size_t n) {
          std::string out(n, '\0');
          std::size_t got = 0;
          while (got < n) {
            const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
          }
          out.resize(got);
          return out;
        },
        size_, header_at_);
  }

  bool to_file(std::string_view bytes) {
    if (auto w = common::write_all(file_.fd(), bytes); !w) {
      error_ = unexpected("failed to write temp file: " + common::os_error_text(w.error()) + " at path " +
                          file_.path().string());
      return false;
    }
    return true;
  }

  const TempDocument& file_;
  std::uint64_t max_;
  Kind kind_ = Kind::undecided;
  std::string held_;
  std::size_t header_at_ = 0;
  std::uint64_t size_ = 0;
  std::optional<CitiusError> error_;
};

}  // namespace

std::expected<std::filesystem::path, CitiusError> save_document_attachment(std::string_view bytes,
                                                                           std::string_view reference,
                                                                           std::uint32_t ordinal,
                                                                           const std::filesystem::path& folder) {
  auto file = TempDocument::create(folder);
  if (!file) return std::unexpected(file.error());
  if (auto w = common::write_all(file->fd(), bytes); !w) {
    return std::unexpected(unexpected("failed to write temp file: " + common::os_error_text(w.error()) + " at path " +
                                      file->path().string()));
  }
  return file->keep(reference, ordinal, DocumentTarget{folder, {}});
}

// ---- fetches ----------------------------------------------------------------------------
CitiusResult<FetchedPage> fetch_next_history_page(CitiusClient& client, std::string_view page_url,
                                                  const FormPairs& next_page) {
  return post_form(client, page_url, next_page);
}

CitiusResult<HistoryWalk> fetch_history(CitiusClient& client, std::string_view id, std::string_view uno,
                                        const std::set<std::string>& known_references, std::size_t max_pages) {
  auto first = get_page(client, history_path(id, uno));
  if (!first) return std::unexpected(first.error());
  if (auto err = check_history_answer(first->url, first->status)) return std::unexpected(*err);
  const std::string url = std::move(first->url);
  // The address each postback goes to as the client writes it, which is what an answer from
  // that same page reports as its own.
  const auto posted = absolute_url(client, url);
  const std::string& posted_to = posted ? *posted : url;
  HistoryAnswer answer = read_history_answer(first->body);
  if (answer.unreadable) return std::unexpected(unexpected("h.aspx page 1 was not read: it holds " + *answer.unreadable));
  HistoryWalk walk;
  std::unordered_set<std::string> listed;
  std::optional<std::uint32_t> previous_number;
  for (std::size_t pages = 1;; ++pages) {
    bool advanced = false;
    for (auto& e : answer.page.entries) {
      if (!known_references.empty() && known_references.contains(e.reference)) return walk;
      if (!listed.insert(e.reference).second) continue;  // shifted from the page before
      advanced = true;
      walk.entries.push_back(std::move(e));
    }
    if (pages > 1) {
      // The same rows again, or an empty page that shows the same number: the portal did
      // not turn the page, and following it would repeat it without end.
      const bool same_rows = !answer.page.entries.empty() && !advanced;
      const bool same_number = answer.page.entries.empty() && answer.page_number && previous_number &&
                               *answer.page_number == *previous_number;
      if (same_rows || same_number) {
        return std::unexpected(unexpected("history page " + std::to_string(pages) +
                                          " did not advance: the portal showed the same page again at " + url));
      }
    }
    previous_number = answer.page_number;
    if (!answer.page.has_next) return walk;
    if (pages >= max_pages) {
      walk.reached_page_cap = true;
      return walk;
    }
    auto next = fetch_next_history_page(client, url, answer.next_page);
    if (!next) return std::unexpected(next.error());
    // Each answer is parsed once: its rows, the form its own postback sends, its checks.
    HistoryAnswer following = read_history_answer(next->body);
    if (following.unreadable) {
      return std::unexpected(
          unexpected("h.aspx page " + std::to_string(pages + 1) + " was not read: it holds " + *following.unreadable));
    }
    if (auto err = check_next_history_answer(posted_to, next->url, next->status, next->body, following, pages + 1))
      return std::unexpected(*err);
    answer = std::move(following);
  }
}

CitiusResult<std::string> select_act_document(CitiusClient& client, std::string_view page_url,
                                              std::string_view page_html, std::string_view value, ActList target) {
  auto answer = post_form(client, page_url, select_act_document_pairs(page_html, value, target));
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

namespace {

// Whether two files hold the same first `size` bytes.
bool same_bytes(int a, int b, std::uint64_t size) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string x(kPiece, '\0'), y(kPiece, '\0');
  auto read_at = [](int fd, std::string& into, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, into.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  for (std::uint64_t offset = 0; offset < size; offset += kPiece) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - offset));
    if (!read_at(a, x, n, offset) || !read_at(b, y, n, offset)) return false;
    if (std::string_view(x).substr(0, n) != std::string_view(y).substr(0, n)) return false;
  }
  return true;
}

std::string_view header_of(const AnswerHead& head, std::string_view name) {
  for (const auto& [k, v] : head.headers)
    if (k == name) return v;
  return {};
}

// The complete length a Content-Range names ("bytes */{n}", "bytes {a}-{b}/{n}").
std::optional<std::uint64_t> content_range_total(std::string_view value) {
  const auto slash = value.rfind('/');
  if (!value.starts_with("bytes ") || slash == std::string_view::npos) return std::nullopt;
  std::string_view n = value.substr(slash + 1);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
  if (n.empty() || n.size() > 19 || !is_ascii_digits(n)) return std::nullopt;
  return std::stoull(std::string(n));
}

// A document that its connection's close ended reads as a whole PDF; so does one cut at an
// earlier "%%EOF" of its incremental updates, and bytes alone cannot tell the two apart. The
// portal is asked for the bytes past that end: a 416 naming that very length confirms it, a
// 206 shows it was cut; a portal that ignores ranges answers with the document again, and
// that answer is taken when its framing proves it whole (it replaces the first), and
// confirms the first when it brings the same bytes. Anything else confirms nothing.
CitiusResult<std::optional<TempDocument>> confirm_document_end(CitiusClient& client, std::string_view document_id,
                                                               const TempDocument& first, std::uint64_t size,
                                                               const std::filesystem::path& folder) {
  const std::string bytes = " (" + std::to_string(size) + " bytes";
  const CitiusError unconfirmed =
      unexpected("ActoProcessual returned a PDF document that its connection's close ended and the portal did not "
                 "confirm whole" + bytes + ")");
  auto file = TempDocument::create(folder);
  if (!file) return std::unexpected(file.error());
  DocumentSink sink(*file, client.options().max_document_bytes);
  auto head = read_into(client, act_document_path(document_id), sink, client.options().document_timeout, size);
  if (!head) return std::unexpected(head.error());
  if (head->status == 416) {
    if (content_range_total(header_of(*head, "content-range")) == size) return std::optional<TempDocument>();
    return std::unexpected(unconfirmed);
  }
  if (head->status == 206) return std::unexpected(unexpected("ActoProcessual returned a PDF document cut short" + bytes + "; the portal holds more)"));
  if (head->status != 200) return std::unexpected(unconfirmed);
  if (auto err = sink.finish()) return std::unexpected(*err);
  const DocumentAnswer again = sink.answer(*head);
  if (head->framed()) {
    if (check_act_document_answer(again)) return std::unexpected(unconfirmed);
    return std::optional<TempDocument>(std::move(*file));
  }
  if (head->close_ends_body && again.pdf && again.size == size && same_bytes(first.fd(), file->fd(), size))
    return std::optional<TempDocument>();
  return std::unexpected(unconfirmed);
}

}  // namespace

CitiusResult<std::filesystem::path> download_act_document(CitiusClient& client, std::string_view document_id,
                                                          std::string_view reference, const DocumentTarget& target,
                                                          std::uint32_t ordinal, std::string_view name) {
  auto file = TempDocument::create(target.folder);
  if (!file) return std::unexpected(file.error());
  DocumentSink sink(*file, client.options().max_document_bytes);
  auto head = read_into(client, act_document_path(document_id), sink, client.options().document_timeout);
  if (!head) return std::unexpected(head.error());
  if (auto err = sink.finish()) return std::unexpected(*err);
  const DocumentAnswer answer = sink.answer(*head);
  if (auto err = check_act_document_answer(answer)) return std::unexpected(*err);
  if (!head->framed()) {
    if (!head->close_ends_body) {
      return std::unexpected(network_error({"ActoProcessual's connection dropped after " + std::to_string(answer.size) +
                                            " bytes without ending the document (no TLS close_notify)"}));
    }
    auto second = confirm_document_end(client, document_id, *file, answer.size, target.folder);
    if (!second) return std::unexpected(second.error());
    if (*second) return (*second)->keep(reference, ordinal, target, name);
  }
  return file->keep(reference, ordinal, target, name);
}

namespace {

// The files a walk wrote, removed unless the walk ends well: a failed walk reports none of
// them, so none may stay behind.
class WrittenFiles {
 public:
  explicit WrittenFiles(std::vector<SavedDocument>& saved) : saved_(saved) {}
  ~WrittenFiles() {
    if (kept_) return;
    for (const auto& d : saved_) ::unlink(d.path.c_str());
  }
  void keep() { kept_ = true; }

 private:
  std::vector<SavedDocument>& saved_;
  bool kept_ = false;
};

// Downloads the document the page shows and records it, or records why it was left out. A
// lost session that could not be had again ends the walk.
CitiusResult<void> save_shown_document(DocumentContext& ctx, std::string name, const DocumentPlace& place,
                                       std::uint32_t ordinal) {
  const bool counted = !ctx.target.only;
  const auto id = first_acto_link(ctx.page_html);
  if (!id) {
    ctx.left_out.push_back({std::move(name), "the act shows no document link", place});
    return {};
  }
  auto path = download_act_document(ctx.client, *id, ctx.reference, ctx.target, ordinal, name);
  if (!path) {
    if (is_session_error(path.error())) {
      // Signed in again just now and still answered with the log-in page: the session is
      // good, the fault is this document's.
      if (!session_renewal_holds(ctx.client)) return std::unexpected(path.error());
      ctx.left_out.push_back(
          {std::move(name), "ActoProcessual answered with the log-in page after signing in again", place});
      return {};
    }
    ctx.left_out.push_back({std::move(name), path.error().message, place});
    return {};
  }
  ctx.saved.push_back(SavedDocument{std::move(name), std::move(*path), ordinal, place});
  if (counted) ++ctx.ordinal;
  return {};
}

// The ordinal a document is saved with, or none when this walk passes it over.
std::optional<std::uint32_t> wanted(const DocumentContext& ctx, const DocumentPlace& place) {
  if (!ctx.target.only) return ctx.ordinal;
  const auto it = ctx.target.only->find(place);
  if (it == ctx.target.only->end()) return std::nullopt;
  return it->second;
}

// Whether the walk wants any document of the attachment with this option value.
bool wants_attachment(const DocumentContext& ctx, std::string_view attachment) {
  if (!ctx.target.only) return true;
  const auto it = ctx.target.only->lower_bound(DocumentPlace{std::string(attachment), ""});
  return it != ctx.target.only->end() && it->first.attachment == attachment;
}

enum class Shown { yes, error_page, other };

// Makes the page show `value` in `list`. The choice is judged on the page as it is now, not
// on the list as first read: after earlier postbacks a preselected option is no longer
// the one on show. An answer that shows another choice than the one asked for (a portal
// that ignored the postback) would give another document's bytes under this one's name.
CitiusResult<Shown> show_option(DocumentContext& ctx, const SelectOption& option, ActList list) {
  if (shown_option_value(ctx.page_html, list) == option.value) return Shown::yes;
  auto html = select_act_document(ctx.client, ctx.page_url, ctx.page_html, option.value, list);
  if (!html) return std::unexpected(html.error());
  ctx.page_html = std::move(*html);
  if (is_error_page(ctx.page_html, ctx.page_url)) return Shown::error_page;
  return shown_option_value(ctx.page_html, list) == option.value ? Shown::yes : Shown::other;
}

}  // namespace

CitiusResult<void> fetch_act_documents(DocumentContext& ctx, std::string_view attachment_label,
                                       std::size_t attachment_count) {
  const auto options = document_options(ctx.page_html, act_list_options(ActList::documents));
  if (options.empty()) {
    const DocumentPlace place{ctx.attachment, ""};
    const auto ordinal = wanted(ctx, place);
    if (!ordinal) return {};
    return save_shown_document(ctx, std::string(attachment_label), place, *ordinal);
  }
  for (const auto& option : options) {
    const DocumentPlace place{ctx.attachment, option.value};
    const auto ordinal = wanted(ctx, place);
    if (!ordinal) continue;
    std::string name = join_labels(attachment_label, option.text, attachment_count, options.size());
    auto shown = show_option(ctx, option, ActList::documents);
    if (!shown) return std::unexpected(shown.error());
    if (*shown == Shown::error_page) return {};
    if (*shown == Shown::other) {
      ctx.left_out.push_back({std::move(name), "the portal did not show this document when asked for it", place});
      continue;
    }
    if (auto r = save_shown_document(ctx, std::move(name), place, *ordinal); !r) return r;
  }
  return {};
}

CitiusResult<MovementDocuments> fetch_movement_documents(CitiusClient& client, std::string_view document_link,
                                                         std::string_view reference, const DocumentTarget& target) {
  auto popup = get_page(client, movement_popup_path(document_link));
  if (!popup) return std::unexpected(popup.error());
  auto check = check_movement_popup_answer(popup->body, popup->url, popup->status);
  if (!check) return std::unexpected(check.error());
  if (*check == PopupCheck::empty) {
    return MovementDocuments{{}, {{"Documento", "the portal answered the act with its error page", {}}}, true};
  }
  DocumentContext ctx{client,           std::move(popup->url), std::move(popup->body), std::string(reference), target,
                      target.first_ordinal, {},                    {}};
  WrittenFiles written(ctx.saved);
  const auto attachments = document_options(ctx.page_html, act_list_options(ActList::attachments));
  if (attachments.empty()) {
    if (auto r = fetch_act_documents(ctx, "Documento", 1); !r) return std::unexpected(r.error());
  }
  for (const auto& attachment : attachments) {
    if (!wants_attachment(ctx, attachment.value)) continue;
    auto shown = show_option(ctx, attachment, ActList::attachments);
    if (!shown) return std::unexpected(shown.error());
    if (*shown == Shown::error_page) break;
    ctx.attachment = attachment.value;
    if (*shown == Shown::other) {
      ctx.left_out.push_back(
          {attachment.text, "the portal did not show this attachment when asked for it", {attachment.value, ""}});
      continue;
    }
    if (auto r = fetch_act_documents(ctx, attachment.text, attachments.size()); !r) return std::unexpected(r.error());
  }
  written.keep();
  return MovementDocuments{std::move(ctx.saved), std::move(ctx.left_out)};
}

CitiusResult<MovementDocuments> fetch_movement_documents(CitiusClient& client, std::string_view document_link,
                                                         std::string_view reference,
                                                         const std::filesystem::path& folder) {
  const DocumentTarget target{folder, {}};
  return fetch_movement_documents(client, document_link, reference, target);
}

}  // namespace quorvane::citius
