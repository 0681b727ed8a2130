/*
 * Finds processes on the portal by opening the Processos page and walking its tree of courts,
 * sections and processes. Span ids read from one level go into the form that asks for the next, so
 * the levels can only be read from the top down. A search first posts the page's own form, with
 * the hidden values of the page just read, and walks the courts in the answer until a label
 * matches. The full listing skips that post and walks the courts of the opened page itself. A
 * failed request or session check ends either walk with an error, and what was gathered until then
 * is dropped.
 */
#include "citius/pages/processos.hpp"

#include "citius/pages/login_page.hpp"

namespace quorvane::citius {

namespace {
constexpr std::string_view kFormPrefix = "ctl00$ctl00$Conteudo$cpHabilus$";

std::string field(std::string_view name) { return std::string(kFormPrefix) + std::string(name); }

}  // namespace

std::vector<TreeNode> parse_tree_spans(std::string_view html, std::string_view cls) {
  std::vector<TreeNode> out;
  const auto sel = dom::Selector::parse("span." + std::string(cls));
  // A class name that makes no valid selector gives an empty list, the same answer as a fragment
  // without such spans.
  if (!sel) return out;
  const auto doc = dom::Document::parse_fragment(html);
  for (const auto& span : doc.select(*sel)) {
    const auto raw = span.attr("id");
    // The id is what the next request is built from, so a span without one is dropped instead of
    // failing the whole level.
    if (!raw) continue;
    std::string id = percent_decode(trim(*raw));
    if (id.empty()) continue;
    out.push_back(TreeNode{std::move(id), element_text(span)});
  }
  return out;
}

std::string case_number_of_label(std::string_view label) {
  const std::string t = trim(label);
  // The separator needs its blanks: "12/20.1-A - Silva" gives "12/20.1-A", and the hyphen inside
  // the number does not cut it.
  const auto dash = t.find(" - ");
  const std::string part = trim(dash == std::string::npos ? std::string_view(t) : std::string_view(t).substr(0, dash));
  return part.empty() ? t : part;
}

// Only the label is cut at " - ". The wanted value is compared whole, so it must be the bare
// number: "12/20 - Silva" does not match the label "12/20 - Silva".
bool case_number_matches(std::string_view label, std::string_view wanted) {
  const std::string n = case_number_of_label(label);
  const std::string w = trim(wanted);
  return common::ascii_iequal(n, w);
}

// These defaults stand in for an absent input only. One that is present with an empty value keeps
// the empty value.
std::string form_default_false(const std::optional<std::string>& v) { return v.value_or("False"); }
std::string form_default_one(const std::optional<std::string>& v) { return v.value_or("1"); }
std::string form_default_zero(const std::optional<std::string>& v) { return v.value_or("0"); }

// Mixes two kinds of value: the state and cache fields go back as the page gave them, while the
// fields that describe the search itself are fixed here, apart from the number.
FormPairs process_search_pairs(const dom::Document& page, const FormState& state, std::string_view number) {
  // Page values, read in the order the form lists them.
  const std::string chk_pm_cache = form_default_false(input_value(page, field("chkPMCache")));
  const std::string chk_m_cache = form_default_false(input_value(page, field("chkMCache")));
  const std::string rdb_opt_cache = form_default_one(input_value(page, field("rdbOptCache")));
  const std::string txt_find_cache = input_value(page, field("txtFindCache")).value_or("");
  const std::string sh = form_default_zero(input_value(page, field("sh")));
  const std::string idn = form_default_zero(input_value(page, field("IDN")));
  const std::string uno = form_default_zero(input_value(page, field("UnO")));
  // The event target stays empty because the postback comes from the image button, which a browser
  // submits as a pair of click coordinates, btnGet.x and btnGet.y.
  return FormPairs{
      {"appPath", "/habilus"},
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", state.viewstate},
      {"__VIEWSTATEGENERATOR", state.viewstate_generator},
      {"__EVENTVALIDATION", state.event_validation},
      {field("chkPMCache"), chk_pm_cache},
      {field("chkM"), "on"},
      {field("chkMCache"), chk_m_cache},
      {field("rdbOpt"), "1"},
      {field("rdbOptCache"), rdb_opt_cache},
      {field("txtFindCache"), txt_find_cache},
      {field("txtFind"), std::string(number)},
      {field("btnGet.x"), "15"},
      {field("btnGet.y"), "19"},
      {field("sh"), sh},
      {field("IDN"), idn},
      {field("UnO"), uno},
  };
}

// The presence of `search`, not its content, sets chkM: a present but empty string sends "True"
// with an empty text.
FormPairs court_level_pairs(std::string_view court_id, const std::optional<std::string>& search) {
  return FormPairs{
      {"type", "court"},
      {"court", std::string(court_id)},
      {"text", search.value_or("")},
      {"chkPM", "False"},
      {"chkM", search ? "True" : "False"},
      {"searchOption", "1"},
  };
}

// The filter is sent again beside the parent court, so the walk must pass the same `search` here
// as at the court level.
FormPairs section_level_pairs(std::string_view court_id, std::string_view section_id,
                              const std::optional<std::string>& search) {
  return FormPairs{
      {"type", "section"},
      {"court", std::string(court_id)},
      {"section", std::string(section_id)},
      {"text", search.value_or("")},
      {"chkPM", "False"},
      {"chkM", search ? "True" : "False"},
      {"searchOption", "1"},
  };
}

std::optional<CitiusError> check_processos_page(std::string_view body, std::string_view final_url) {
  // Either sign is enough: the login page in the body, or a final URL that leads to it. The URL is
  // lowered first, so "Login.aspx" is caught too.
  if (is_login_page(body) || ascii_lower(final_url).find("login.aspx") != std::string::npos) {
    return new_citius_error(CitiusErrorCode::InvalidCredentials, "session expired while opening Processos");
  }
  return std::nullopt;
}

std::optional<CitiusError> check_search_answer(std::string_view body) {
  if (is_login_page(body)) return new_citius_error(CitiusErrorCode::InvalidCredentials, "session expired during process search");
  return std::nullopt;
}

std::expected<std::string, CitiusError> read_tree_elements_answer(std::string body, std::string_view final_url,
                                                                  std::uint16_t status) {
  if (status < 200 || status > 299) {
    return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse, "TreeElements.ashx returned HTTP " +
                                                                  std::to_string(status) + " at " +
                                                                  std::string(final_url)));
  }
  return body;
}

CitiusResult<std::string> post_tree_elements(CitiusClient& client, const FormPairs& pairs) {
  auto page = post_for_fragment(client, kTreeElementsPath, pairs);
  if (!page) return std::unexpected(page.error());
  // Only the body is moved out; the URL and status are separate members and stay readable for the
  // error text.
  return read_tree_elements_answer(std::move(page->body), page->url, page->status);
}

namespace {

CitiusResult<FetchedPage> open_processos(CitiusClient& client) {
  auto page = get_page(client, kProcessosPath, "session expired while opening Processos");
  if (!page) return std::unexpected(page.error());
  if (auto err = check_processos_page(page->body, page->url)) return std::unexpected(*err);
  return page;
}

// Walks courts, then sections, then processes; `visit` answers true to stop the walk.
template <class Visit>
CitiusResult<bool> walk_tree(CitiusClient& client, std::string_view courts_html, const std::optional<std::string>& search,
                             Visit&& visit) {
  // Costs one request per court and one per section: two courts of three sections each take 2 + 6
  // = 8. Each level is asked for only when reached, so an early stop saves the rest.
  for (const auto& court : parse_tree_spans(courts_html, "court")) {
    auto sections = post_tree_elements(client, court_level_pairs(court.id, search));
    if (!sections) return std::unexpected(sections.error());
    for (const auto& section : parse_tree_spans(*sections, "section")) {
      auto processes = post_tree_elements(client, section_level_pairs(court.id, section.id, search));
      if (!processes) return std::unexpected(processes.error());
      for (const auto& process : parse_tree_spans(*processes, "process")) {
        // The section's id becomes the process's `unit_id`. Returning here leaves all three loops
        // at once.
        if (visit(ProcessRef{process.id, section.id, process.text})) return true;
      }
    }
  }
  return false;
}

}  // namespace

CitiusResult<std::optional<ProcessRef>> find_process(CitiusClient& client, std::string_view number) {
  auto page = open_processos(client);
  if (!page) return std::unexpected(page.error());
  const auto doc = dom::Document::parse(page->body);
  const FormState state = form_state_of(doc);
  // Checked before posting, since the postback has to carry the page's view state.
  if (state.viewstate.empty()) {
    return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse, "myhabilus.aspx missing __VIEWSTATE"));
  }
  auto answer =
      post_form(client, kProcessosPath, process_search_pairs(doc, state, number), "session expired during process search");
  if (!answer) return std::unexpected(answer.error());
  if (auto err = check_search_answer(answer->body)) return std::unexpected(*err);
  std::optional<ProcessRef> found;
  auto walked = walk_tree(client, answer->body, std::string(number), [&](ProcessRef ref) {
    // The tree was already asked for this number, but the label still has to equal it; the first
    // match in tree order wins.
    if (!case_number_matches(ref.label, number)) return false;
    found = std::move(ref);
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  // Still empty when the walk reached its end without a match, which callers must tell apart from
  // an error.
  return found;
}

CitiusResult<std::vector<ProcessRef>> list_active_processes(CitiusClient& client) {
  auto page = open_processos(client);
  if (!page) return std::unexpected(page.error());
  std::vector<ProcessRef> all;
  auto walked = walk_tree(client, page->body, std::nullopt, [&](ProcessRef ref) {
    all.push_back(std::move(ref));
    // Never stops the walk, so each process is collected.
    return false;
  });
  if (!walked) return std::unexpected(walked.error());
  return all;
}

}  // namespace quorvane::citius
