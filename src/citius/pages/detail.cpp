/*
 * Fetches the case header page, dp.aspx, and reads court, section, species, value and filing date
 * from labels found by their element ids. fetch_case_header gets the page, read_case_header_answer
 * rejects error pages and bad statuses, and parse_case_header reads the rest. A failed request or
 * a bad answer is a CitiusError, while a page that declines to show the case is a normal outcome,
 * CaseHeaderRefusal.
 */
#include "citius/pages/detail.hpp"

#include "citius/pages/html.hpp"
#include "common/text/text.hpp"

namespace quorvane::citius {

// Both values are encoded so that a character such as "&" in them cannot start another parameter.
std::string case_header_path(std::string_view id, std::string_view uno) {
  return "/habilus/myhabilus/dp.aspx?ID=" + encode_query_value(id) + "&UNO=" + encode_query_value(uno);
}

// A missing element and a blank one both give nothing, so callers need only one test. The id goes
// into the selector unescaped and must be valid there as it stands.
std::optional<std::string> text_by_id(const dom::Document& doc, std::string_view id) {
  const auto sel = dom::Selector::parse(common::concat("#", id));
  if (!sel) return std::nullopt;
  const auto el = doc.select_first(*sel);
  if (!el) return std::nullopt;
  std::string t = collapse_whitespace(element_text(*el));
  if (t.empty()) return std::nullopt;
  return t;
}

namespace {
// sign? (digits ("." digits*)? | "." digits) (("e"|"E") sign? digits)?
bool is_decimal_number(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && is_ascii_digit(t[i])) ++i;
    return i - start;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::size_t int_digits = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t frac_digits = digits();
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}
}  // namespace

// A comma marks Portuguese notation: dots are then thousands separators and are dropped, and the
// comma becomes the decimal point. "30.000,01" gives "30000.01", while "30000.01" has no comma and
// passes unchanged. "1,2,3" becomes "1.2.3" and is refused.
std::optional<std::string> normalise_action_value(std::string_view text) {
  std::string t = remove_whitespace(text);
  if (t.find(',') != std::string::npos) {
    std::string out;
    for (char c : t) {
      if (c == '.') continue;
      out.push_back(c == ',' ? '.' : c);
    }
    t = std::move(out);
  }
  bool any_digit = false;
  for (char c : t) any_digit = any_digit || is_ascii_digit(c);
  if (t.empty() || !any_digit || !is_decimal_number(t)) return std::nullopt;
  return t;
}

CaseHeaderOutcome parse_case_header(std::string_view body) {
  const auto doc = dom::Document::parse(body);
  // Read first, so the portal's own message wins over the missing fields it would cause. An empty
  // label does not count as a refusal.
  if (auto err = text_by_id(doc, "lblError")) return CaseHeaderRefusal{*err};
  CaseHeader h;
  h.court = text_by_id(doc, "lblTribunal");
  const auto number = text_by_id(doc, "lblNProcesso");
  // One of the two is enough to accept the page. The number serves only this test and is not
  // stored in the header.
  if (!h.court && !number) return CaseHeaderRefusal{"case header missing tribunal and process number"};
  h.court_section = text_by_id(doc, "lblUnOrganica");
  h.species = text_by_id(doc, "lblEsp");
  if (auto v = text_by_id(doc, "lblVal")) h.action_value = normalise_action_value(*v);
  if (auto d = text_by_id(doc, "lblDA")) h.filed_at = pt_date_to_iso(*d);
  return h;
}

std::expected<CaseHeaderOutcome, CitiusError> read_case_header_answer(std::string_view body,
                                                                       std::string_view final_url,
                                                                       std::uint16_t status) {
  // Comes before the status test, so an error page is reported as such even when it arrives with a
  // 200.
  if (is_error_page(body, final_url)) {
    return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse, "dp.aspx redirected to error at " + std::string(final_url)));
  }
  if (status < 200 || status > 299) {
    return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse, "dp.aspx returned HTTP " + std::to_string(status) +
                                                                  " at " + std::string(final_url)));
  }
  return parse_case_header(body);
}

CitiusResult<CaseHeaderOutcome> fetch_case_header(CitiusClient& client, std::string_view id, std::string_view uno) {
  auto page = get_page(client, case_header_path(id, uno));
  if (!page) return std::unexpected(page.error());
  return read_case_header_answer(page->body, page->url, page->status);
}

}  // namespace quorvane::citius
