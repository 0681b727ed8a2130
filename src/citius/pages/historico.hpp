#pragma once
// The case history (h.aspx: movements in pages turned by a postback) and the documents of
// one act (DocHistoricoPopup.aspx: attachments list, documents drop-down, the document
// link and the download written as a PDF file).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client.hpp"
#include "citius/pages/dom.hpp"
#include "citius/pages/html.hpp"

namespace quorvane::citius {

// ---- history ----------------------------------------------------------------------------
struct HistoryEntry {
  std::string reference;  // ASCII digits, never empty
  std::optional<std::string> occurred_at;
  std::string name;
  std::optional<std::string> destination;
  std::optional<std::string> party_name;
  std::optional<std::string> quality;
  std::optional<std::string> document_link;  // the "w" value of the act popup link
};

struct HistoryPage {
  std::vector<HistoryEntry> entries;
  bool has_next = false;
};

// Pages of one history followed at most: a portal that announced a further page on
// every answer would otherwise be followed without end.
inline constexpr std::size_t kMaxHistoryPages = 500;

// "/habilus/myhabilus/h.aspx?ID={id}&UNO={uno}", values percent-encoded.
std::string history_path(std::string_view id, std::string_view uno);

HistoryPage parse_history_page(std::string_view html);
// Trimmed; absent for an absent or blank text.
std::optional<std::string> cell_text(const std::optional<std::string>& text);
// The twelve pairs of the next-page postback, from the page currently shown.
FormPairs next_history_page_pairs(std::string_view page_html);
FormPairs next_history_page_pairs(const dom::Document& page);
// One answer of the history walk, parsed once: what parse_history_page reads of it, the
// pairs of the postback that asks for the further page it announces, whether it holds the
// history table at all, and the number of the page it shows (its "pindex" field, or else
// its pager's "Página n / m"), when it tells one. `unreadable` says why a page was not read
// (its rows are then none).
struct HistoryAnswer {
  HistoryPage page;
  FormPairs next_page;  // empty without a further page
  bool has_table = false;
  std::optional<std::uint32_t> page_number;
  std::optional<std::string> unreadable;
};
// A page of at least `batches_from` bytes is read in pieces, none of them a tree of the
// whole page: its history table a batch of rows at a time, cut where a row starts as the
// browser's tokenizer finds it (not inside a comment, a script, a nested table, a quoted
// value), and the rest of the page in pieces cut where a tag starts; every piece is parsed
// as a page of its own, so memory stays within a few times the page's size whatever its
// markup. A single row of more than kMaxHistoryRowNodes tags and comments is not read.
inline constexpr std::size_t kHistoryBatchesFrom = std::size_t{4} << 20;
inline constexpr std::size_t kMaxHistoryRowNodes = 65536;
HistoryAnswer read_history_answer(std::string_view html, std::size_t batches_from = kHistoryBatchesFrom);
// The first history page: the error for a status outside 200 to 299.
std::optional<CitiusError> check_history_answer(std::string_view final_url, std::uint16_t status);
// A next-page answer (page `index`, from 2) is a history page of the same process, or the
// error that ends the walk: a status outside 200 to 299, the portal's error page, an answer
// from another address than the page posted to, or a page without the history table.
std::optional<CitiusError> check_next_history_answer(std::string_view posted_to, std::string_view final_url,
                                                     std::uint16_t status, std::string_view body,
                                                     const HistoryAnswer& answer, std::size_t index);

// The rows of one history, newest first, and whether the walk stopped at its page bound with
// the portal still offering a further page (the older movements were not read).
struct HistoryWalk {
  std::vector<HistoryEntry> entries;
  bool reached_page_cap = false;
};

// ---- act documents ----------------------------------------------------------------------
struct SelectOption {
  std::string value;  // never empty
  std::string text;
  bool selected = false;
};

// Where a document sits in its act, as the popup names it: the option value of its
// attachment in the attachments list and of the document in the documents drop-down (""
// where the popup has no such list). This, not its label, is the document's identity from
// run to run: the portal labels many attachments alike ("Anexo", "Documento").
struct DocumentPlace {
  std::string attachment;
  std::string document;
  auto operator<=>(const DocumentPlace&) const = default;
};

struct SavedDocument {
  std::string name;
  std::filesystem::path path;
  std::uint32_t ordinal = 0;
  DocumentPlace place{};
};

// The two lists of the act popup.
enum class ActList { attachments, documents };
std::string_view act_list_field(ActList list);     // "lstAnexos" / "ucActoView$ucDocumentosAto$ddlDocumentos"
std::string_view act_list_id(ActList list);        // "lstAnexos" / "ucActoView_ucDocumentosAto_ddlDocumentos"
std::string_view act_list_options(ActList list);   // the options selector of the list

std::string movement_popup_path(std::string_view document_link);
std::string act_document_path(std::string_view document_id);

std::vector<SelectOption> document_options(std::string_view html, std::string_view selector);
std::optional<SelectOption> select_option(const dom::Node& option);
std::optional<std::string> selected_option_value(const dom::Document& page, std::string_view name,
                                                 std::string_view id);
// The value the page shows as chosen in `list`.
std::optional<std::string> shown_option_value(std::string_view page_html, ActList list);
std::optional<std::string> first_acto_link(std::string_view html);
std::string join_labels(std::string_view attachment, std::string_view document, std::size_t attachment_count,
                        std::size_t document_count);
// The eight pairs that choose `value` in `target`; the other list keeps what it shows.
FormPairs select_act_document_pairs(std::string_view page_html, std::string_view value, ActList target);

// An answer that is a web page (a lost session's log-in form, an error page) and not a
// document.
bool looks_like_html_page(std::string_view bytes);

// Where a PDF's header ("%PDF-") starts, as readers look for it: within the first
// kPdfHeaderWithin bytes, after anything but the start of a web page.
inline constexpr std::size_t kPdfHeaderWithin = 1024;
std::optional<std::size_t> pdf_header_at(std::string_view head);

// Bytes [offset, offset + n) of a body (fewer at its end).
using PdfReadAt = std::function<std::string(std::uint64_t offset, std::size_t n)>;
// Whether a body whose transfer did not tell its end is a whole PDF by its own account: its
// last "%%EOF" lies within the last kPdfEndWithin bytes and no further revision starts after
// it, and the last "startxref" before that marker points into the body at a cross-reference
// (a table or a stream) whose trailer names the document's /Root. Reads a bounded part of
// the body (its end, and a few KiB at the cross-reference).
inline constexpr std::size_t kPdfEndWithin = std::size_t{1} << 20;
bool pdf_cross_reference_whole(const PdfReadAt& read, std::uint64_t size, std::size_t header_at);
bool pdf_cross_reference_whole(std::string_view body);

// What a document download brought: its status, final URL and declared type, and of its body
// the size, whether it is a PDF and a whole one (by the transfer's framing, or when the
// connection's close ended it, by the PDF's own cross-reference), and, when it is no PDF,
// its start as far as it was kept.
struct DocumentAnswer {
  std::uint16_t status = 0;
  std::string_view url;
  std::string_view content_type;
  std::uint64_t size = 0;
  bool pdf = false;
  bool pdf_complete = false;
  bool framed = true;
  std::string_view held;
};
// The checks of a downloaded document: the error page, a status outside 200 to 299, an
// empty body, a web page or anything else that is not a PDF, a PDF cut short.
std::optional<CitiusError> check_act_document_answer(const DocumentAnswer& answer);
// The same for a body held whole, framed or not.
std::optional<CitiusError> check_act_document_answer(std::string_view bytes, std::string_view final_url,
                                                     std::uint16_t status, bool framed = true);
// The popup: nothing to read (error page: empty list, no error) or the error for a status
// outside 200 to 299.
enum class PopupCheck { read, empty };
std::expected<PopupCheck, CitiusError> check_movement_popup_answer(std::string_view body, std::string_view final_url,
                                                                   std::uint16_t status);

// Where a movement's documents go: the folder (made when missing), and a note of each
// document made before it takes its final name there, so that a later run can tell the
// files an interrupted one left behind. A failed note leaves that document out.
struct DocumentTarget {
  std::filesystem::path folder;
  std::function<CitiusResult<void>(std::string_view reference, const std::filesystem::path& file,
                                   std::uint32_t ordinal, std::string_view name)>
      note;
  // A walk for documents still owed: when set, only the documents at these places are
  // fetched, each with its ordinal; otherwise ordinals count on from first_ordinal.
  std::optional<std::map<DocumentPlace, std::uint32_t>> only{};
  std::uint32_t first_ordinal = 0;
};

// "citius-{reference}-{ordinal}-{six random}.pdf"; a reference longer than
// kMaxNameReference characters gives only its first ones, so that every name fits the file
// system's limit.
inline constexpr std::size_t kMaxNameReference = 64;
std::string document_file_name(std::string_view reference, std::uint32_t ordinal, std::string_view random6);

// Writes the bytes as a new file "citius-{reference}-{ordinal}-{six random}.pdf" in the
// folder (created when missing) and returns its path: through a temporary file in that
// folder, flushed and then given its name, so the name never holds part of a document.
std::expected<std::filesystem::path, CitiusError> save_document_attachment(std::string_view bytes,
                                                                           std::string_view reference,
                                                                           std::uint32_t ordinal,
                                                                           const std::filesystem::path& folder);

// ---- fetches (the caller holds the portal lock) ----
// The movements of one process in listing order (page 1 first), up to the first known
// reference; a row listed again on a later page is taken once. A next-page answer that is not
// a history page of the same process, or that does not advance (its rows all read before,
// or no rows and the same page number), fails the walk: what was read is not returned.
CitiusResult<HistoryWalk> fetch_history(CitiusClient& client, std::string_view id, std::string_view uno,
                                        const std::set<std::string>& known_references,
                                        std::size_t max_pages = kMaxHistoryPages);
// Presses the next-page button of the page shown, with the pairs read from it
// (HistoryAnswer::next_page).
CitiusResult<FetchedPage> fetch_next_history_page(CitiusClient& client, std::string_view page_url,
                                                  const FormPairs& next_page);

// A document of a movement that was not saved, and why.
struct LeftOutDocument {
  std::string name;
  std::string cause;
  DocumentPlace place{};
};
struct MovementDocuments {
  std::vector<SavedDocument> saved;
  std::vector<LeftOutDocument> left_out;
  bool popup_unread = false;  // the popup was the error page: none of its documents was seen
};

// The working record of one movement's documents.
struct DocumentContext {
  CitiusClient& client;
  std::string page_url;   // the popup as first fetched: the target of every postback
  std::string page_html;  // the popup as last received
  std::string reference;
  const DocumentTarget& target;
  std::uint32_t ordinal = 0;
  std::vector<SavedDocument> saved;
  std::vector<LeftOutDocument> left_out;
  std::string attachment{};  // the option value of the attachment on show ("" without a list)
};

// Every document of every attachment of one movement, written to the target's folder. A
// document that cannot be had is left out with its cause; a lost session that cannot be
// had again, or a failed postback, fails the whole walk, and the files it wrote are removed.
CitiusResult<MovementDocuments> fetch_movement_documents(CitiusClient& client, std::string_view document_link,
                                                         std::string_view reference, const DocumentTarget& target);
CitiusResult<MovementDocuments> fetch_movement_documents(CitiusClient& client, std::string_view document_link,
                                                         std::string_view reference,
                                                         const std::filesystem::path& folder);
CitiusResult<void> fetch_act_documents(DocumentContext& ctx, std::string_view attachment_label,
                                       std::size_t attachment_count);
// Chooses `value` in `target`; the answer's body.
CitiusResult<std::string> select_act_document(CitiusClient& client, std::string_view page_url,
                                              std::string_view page_html, std::string_view value, ActList target);
// Streams one document into a temporary file of the target's folder, judging its first
// bytes (a PDF, or a page held up to a bound for the checks) and its end, and gives it its
// final name once it is whole and flushed. Memory does not grow with the document.
CitiusResult<std::filesystem::path> download_act_document(CitiusClient& client, std::string_view document_id,
                                                          std::string_view reference, const DocumentTarget& target,
                                                          std::uint32_t ordinal, std::string_view name = {});

}  // namespace quorvane::citius
