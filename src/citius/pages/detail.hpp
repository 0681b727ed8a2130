#pragma once
// The case header page (dp.aspx): court, section, species, value of the action and
// filing date of one process.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "citius/client.hpp"
#include "citius/pages/dom.hpp"

namespace quorvane::citius {

struct CaseHeader {
  std::optional<std::string> court;
  std::optional<std::string> court_section;
  std::optional<std::string> species;
  std::optional<std::string> action_value;
  std::optional<std::string> filed_at;
};

// The portal (or this reader) declines the page; the text says why.
struct CaseHeaderRefusal {
  std::string reason;
};

using CaseHeaderOutcome = std::variant<CaseHeader, CaseHeaderRefusal>;

// "/habilus/myhabilus/dp.aspx?ID={id}&UNO={uno}", both values percent-encoded.
std::string case_header_path(std::string_view id, std::string_view uno);

CaseHeaderOutcome parse_case_header(std::string_view body);
// collapse_whitespace of the element_text of the first element matching "#{id}";
// absent when there is none, it is empty, or no selector can be built from the id.
std::optional<std::string> text_by_id(const dom::Document& doc, std::string_view id);
// "1.234,56" to "1234.56"; absent when the text is no plain decimal number.
std::optional<std::string> normalise_action_value(std::string_view text);

// What the fetched header page gives: the error page and a status outside 200 to 299 are
// errors (the error page first); otherwise the page is read.
std::expected<CaseHeaderOutcome, CitiusError> read_case_header_answer(std::string_view body,
                                                                       std::string_view final_url,
                                                                       std::uint16_t status);

// The header page of one process (`id` and `uno` as found in the tree, not encoded).
CitiusResult<CaseHeaderOutcome> fetch_case_header(CitiusClient& client, std::string_view id, std::string_view uno);

}  // namespace quorvane::citius
