// The portal's case list: the tree fragments and the checks of its answers.
#include "citius/pages/processos.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvane::citius::parse_tree_spans(text, "processo");
  (void)quorvane::citius::check_processos_page(text, "https://www.citius.mj.pt/portal/");
  (void)quorvane::citius::check_search_answer(text);
  (void)quorvane::citius::case_number_of_label(text);
  return 0;
}
