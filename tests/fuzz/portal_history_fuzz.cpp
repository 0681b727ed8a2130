// The portal's case history pages and a movement's act documents.
#include "citius/pages/historico.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = quorvane::citius;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)c::parse_history_page(text);
  // Kept because the next-page check below takes this reading together with the text it came from,
  // so both describe one answer.
  const auto answer = c::read_history_answer(text);
  (void)c::read_history_answer(text, 0);  // in pieces, whatever its size
  (void)c::check_next_history_answer("https://h/habilus/myhabilus/h.aspx?ID=1&UNO=2",
                                     "https://h/habilus/myhabilus/h.aspx?ID=1&UNO=2", 200, text, answer, 2);
  (void)c::next_history_page_pairs(text);
  (void)c::first_acto_link(text);
  (void)c::looks_like_html_page(text);
  // The same bytes go through both lists, since the option and selection helpers take the list as
  // an argument; the value "1" is asked for whether or not the page offers it.
  for (auto list : {c::ActList::attachments, c::ActList::documents}) {
    (void)c::document_options(text, c::act_list_options(list));
    (void)c::shown_option_value(text, list);
    (void)c::select_act_document_pairs(text, "1", list);
  }
  return 0;
}
