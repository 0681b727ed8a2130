#pragma once
// The case history (h.aspx: movements in pages turned by a postback) and the documents of
// one act (DocHistoricoPopup.aspx: attachments list, documents drop-down, the document
// link and the download written as a PDF file).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client.hpp"
#include "citius/dom.hpp"
#include "citius/html.hpp"

namespace app_lib::citius {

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
// One answer of the history walk, parsed once: what parse_history_page reads of it and,
// when it announces a further page, the pairs of the postback that asks for it.
struct HistoryAnswer {
  HistoryPage page;
  FormPairs next_page;  // empty without a further page
};
HistoryAnswer read_history_answer(std::string_view html);
// The first history page: the error for a status outside 200 to 299.
std::optional<CitiusError> check_history_answer(std::string_view final_url, std::uint16_t status);

// ---- act documents ----------------------------------------------------------------------
struct SelectOption {
  std::string value;  // never empty
  std::string text;
  bool selected = false;
};

struct SavedDocument {
  std::string name;
  std::filesystem::path path;
  std::uint32_t ordinal = 0;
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
// The checks of a downloaded document: the error page, an HTML page, a status outside
// 200 to 299, an empty body.
std::optional<CitiusError> check_act_document_answer(std::string_view bytes, std::string_view final_url,
                                                     std::uint16_t status);
// The popup: nothing to read (error page: empty list, no error) or the error for a status
// outside 200 to 299.
enum class PopupCheck { read, empty };
std::expected<PopupCheck, CitiusError> check_movement_popup_answer(std::string_view body, std::string_view final_url,
                                                                   std::uint16_t status);

// Writes the bytes as a new file "citius-{reference}-{ordinal}-{six random}.pdf" in the
// folder (created when missing) and returns its path.
std::expected<std::filesystem::path, CitiusError> save_document_attachment(std::string_view bytes,
                                                                           std::string_view reference,
                                                                           std::uint32_t ordinal,
                                                                           const std::filesystem::path& folder);

// ---- fetches (the caller holds the portal lock) ----
// The movements of one process in listing order (page 1 first), up to the first known
// reference.
CitiusResult<std::vector<HistoryEntry>> fetch_history(CitiusClient& client, std::string_view id,
                                                      std::string_view uno,
                                                      const std::set<std::string>& known_references);
// Presses the next-page button of the page shown, with the pairs read from it
// (HistoryAnswer::next_page).
CitiusResult<FetchedPage> fetch_next_history_page(CitiusClient& client, std::string_view page_url,
                                                  const FormPairs& next_page);

// The working record of one movement's documents.
struct DocumentContext {
  CitiusClient& client;
  std::string page_url;   // the popup as first fetched: the target of every postback
  std::string page_html;  // the popup as last received
  std::string reference;
  std::filesystem::path folder;
  std::uint32_t ordinal = 0;
  std::vector<SavedDocument> saved;
};

// Every document of every attachment of one movement, written to `folder`.
CitiusResult<std::vector<SavedDocument>> fetch_movement_documents(CitiusClient& client, std::string_view document_link,
                                                                  std::string_view reference,
                                                                  const std::filesystem::path& folder);
CitiusResult<void> fetch_act_documents(DocumentContext& ctx, std::string_view attachment_label,
                                       std::size_t attachment_count);
// Chooses `value` in `target`; the answer's body.
CitiusResult<std::string> select_act_document(CitiusClient& client, std::string_view page_url,
                                              std::string_view page_html, std::string_view value, ActList target);
CitiusResult<std::filesystem::path> download_act_document(CitiusClient& client, std::string_view document_id,
                                                          std::string_view reference,
                                                          const std::filesystem::path& folder, std::uint32_t ordinal);

}  // namespace app_lib::citius
