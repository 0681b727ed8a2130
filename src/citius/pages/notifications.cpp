/*
 * Turns the portal's unread notifications page into records. A fetch passes its page to the answer
 * reader, which turns away a status outside 200 to 299 before the body is parsed. Parsing is
 * driven by the reference spans: a span's id, less its suffix, is the prefix from which the ids of
 * the row's other fields are built and looked up in the whole document. The process number is
 * found by its place in the table instead. Nothing is kept between calls.
 */
#include "citius/pages/notifications.hpp"

#include "citius/pages/html.hpp"
#include "common/json.hpp"

namespace quorvane::citius {

void to_json(common::Json& j, const Notification& n) {
  j = common::Json::object();
  j["origem"] = n.origem;
  j["dataElaboracao"] = n.dataElaboracao;
  j["acto"] = n.acto;
  j["tribunal"] = n.tribunal;
  j["unOrg"] = n.unOrg;
  j["processo"] = n.processo;
  j["especie"] = n.especie;
  j["referencia"] = n.referencia;
}

namespace {

std::optional<dom::Node> element_by_exact_id(const dom::Document& doc, std::string_view id) {
  const auto sel = attr_equals_selector("", "id", id);
  if (!sel) return std::nullopt;
  return doc.select_first(*sel);
}

// The first non-empty cell after the cell that holds the unit element.
std::string processo_of(const dom::Document& doc, std::string_view prefix) {
  // The unit element must sit directly in its "td"; with another element between them the result
  // is "". The search then goes rightwards from that cell.
  const auto unit = element_by_exact_id(doc, std::string(prefix) + "_DescricaoUnidadeOrganica");
  if (!unit) return {};
  const auto cell = unit->parent();
  if (!cell || !cell->is_element() || cell->name() != "td") return {};
  for (auto sib = cell->next_sibling(); sib; sib = sib->next_sibling()) {
    if (!sib->is_element() || sib->name() != "td") continue;
    std::string t = element_text(*sib);
    if (!t.empty()) return collapse_whitespace(t);
  }
  return {};
}

}  // namespace

std::optional<std::string> text_of_element_id(const dom::Document& doc, std::string_view id) {
  const auto el = element_by_exact_id(doc, id);
  if (!el) return std::nullopt;
  return element_text(*el);
}

std::vector<Notification> parse_unread_notifications(std::string_view body) {
  const auto doc = dom::Document::parse(body);
  std::vector<Notification> out;
  static constexpr std::string_view kSuffix = "_IdDoc";
  // The suffix in this selector and kSuffix must stay the same, since the prefix is cut by the
  // length of kSuffix. An id "r0_IdDoc" gives "r0", and the act is then read from "r0_NomeActo".
  for (const auto& span : doc.select("span[id$='_IdDoc']")) {
    const std::string id = span.attr("id").value_or("");
    const std::string prefix = id.size() >= kSuffix.size() ? id.substr(0, id.size() - kSuffix.size()) : std::string();
    const std::string reference = element_text(span);
    if (reference.empty()) continue;
    auto field = [&](std::string_view suffix) {
      return text_of_element_id(doc, prefix + std::string(suffix)).value_or("");
    };
    Notification n;
    n.origem = field("_lblOrigem");
    n.dataElaboracao = field("_DataElaboracao");
    n.acto = field("_NomeActo");
    n.tribunal = field("_NomeTribunal");
    n.unOrg = field("_DescricaoUnidadeOrganica");
    n.especie = field("_DescricaoEspecie");
    n.processo = processo_of(doc, prefix);
    // The reference and the process number are collapsed; the other fields keep their white space
    // as element_text gives it.
    n.referencia = collapse_whitespace(reference);
    out.push_back(std::move(n));
  }
  return out;
}

std::expected<std::vector<Notification>, CitiusError> read_unread_notifications_answer(std::string_view body,
                                                                                      std::string_view final_url,
                                                                                      std::uint16_t status) {
  // Checked before parsing, because an error page without reference spans would otherwise read as
  // an empty list, just like having no unread notifications.
  if (status < 200 || status > 299) {
    return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse, "NotCitIndex.aspx returned HTTP " +
                                                                  std::to_string(status) + " at " +
                                                                  std::string(final_url)));
  }
  return parse_unread_notifications(body);
}

CitiusResult<std::vector<Notification>> fetch_unread_notifications(CitiusClient& client) {
  auto page = get_page(client, kUnreadNotificationsPath);
  if (!page) return std::unexpected(page.error());
  return read_unread_notifications_answer(page->body, page->url, page->status);
}

}  // namespace quorvane::citius
