#pragma once
// The portal's unread notifications page: its reader and the record of one row.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client.hpp"
#include "citius/pages/dom.hpp"
#include "common/json_fwd.hpp"

namespace quorvane::citius {

inline constexpr std::string_view kUnreadNotificationsPath =
    "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0";

// One unread notification; a value the page does not show is "".
struct Notification {
  std::string origem;
  std::string dataElaboracao;
  std::string acto;
  std::string tribunal;
  std::string unOrg;
  std::string processo;
  std::string especie;
  std::string referencia;
};

// The eight keys, in this order, each a string.
void to_json(common::Json& j, const Notification& n);

// The rows of the notifications page in page order; a row without a reference is skipped.
std::vector<Notification> parse_unread_notifications(std::string_view body);

// element_text of the first element whose id is exactly `id`; absent when there is none or
// no selector can be built from the id. Not collapsed.
std::optional<std::string> text_of_element_id(const dom::Document& doc, std::string_view id);

// What the fetched notifications page gives: the records, or the error for a status
// outside 200 to 299.
std::expected<std::vector<Notification>, CitiusError> read_unread_notifications_answer(std::string_view body,
                                                                                      std::string_view final_url,
                                                                                      std::uint16_t status);

// The notifications page of the logged-in session (the caller holds the portal lock).
CitiusResult<std::vector<Notification>> fetch_unread_notifications(CitiusClient& client);

}  // namespace quorvane::citius
