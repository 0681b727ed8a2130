#pragma once
// The Processos page: its search postback form, the tree service's fragments of spans
// (courts, sections, processes) and the rules that read a case number out of a label.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client.hpp"
#include "citius/pages/dom.hpp"
#include "citius/pages/html.hpp"

namespace quorvane::citius {

inline constexpr std::string_view kProcessosPath = "/habilus/myhabilus/myhabilus.aspx";
inline constexpr std::string_view kTreeElementsPath = "/habilus/Ajax/TreeElements.ashx";

// One node of the tree: its decoded id (never empty) and its trimmed text.
struct TreeNode {
  std::string id;
  std::string text;
};

// One process found in the tree: the ID and UNO values of the case pages, and its label.
struct ProcessRef {
  std::string id;
  std::string unit_id;
  std::string label;
};

// Spans of class `cls` in an HTML fragment (or a whole page), in document order.
std::vector<TreeNode> parse_tree_spans(std::string_view html, std::string_view cls);

// The part of a label before the first " - ", trimmed (the whole label when that is empty).
std::string case_number_of_label(std::string_view label);
// The label's case number equals the wanted number, trimmed, ignoring ASCII case.
bool case_number_matches(std::string_view label, std::string_view wanted);

std::string form_default_false(const std::optional<std::string>& v);
std::string form_default_one(const std::optional<std::string>& v);
std::string form_default_zero(const std::optional<std::string>& v);

// The 18 pairs of the search postback, from the GET answer of the Processos page.
FormPairs process_search_pairs(const dom::Document& page, const FormState& state, std::string_view number);

// Tree-service forms. `search` is the case number in a process search and absent in the
// walk of the whole tree (which sends an empty text and chkM False).
FormPairs court_level_pairs(std::string_view court_id, const std::optional<std::string>& search);
FormPairs section_level_pairs(std::string_view court_id, std::string_view section_id,
                              const std::optional<std::string>& search);

// The session checks of the walks: the Processos page and the search answer.
std::optional<CitiusError> check_processos_page(std::string_view body, std::string_view final_url);
std::optional<CitiusError> check_search_answer(std::string_view body);
// The answer of the tree service: its body, or the error for a status outside 200 to 299.
std::expected<std::string, CitiusError> read_tree_elements_answer(std::string body, std::string_view final_url,
                                                                  std::uint16_t status);

// ---- walks (the caller holds the portal lock for the whole walk) ----
// Posts a tree-service form; the answer's body.
CitiusResult<std::string> post_tree_elements(CitiusClient& client, const FormPairs& pairs);
// Searches the tree for the process whose label carries `number`; none is no error.
CitiusResult<std::optional<ProcessRef>> find_process(CitiusClient& client, std::string_view number);
// Every process of the unfiltered tree, in the order court, section, process.
CitiusResult<std::vector<ProcessRef>> list_active_processes(CitiusClient& client);

}  // namespace quorvane::citius
