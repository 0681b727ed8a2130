// Any portal page: its form state, title and error-page check.
#include "citius/pages/html.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes have no terminating zero, so the view carries their length. Results are dropped: a
  // crash, a hang or an escaping exception is what fails a run.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvane::citius::parse_form_state(text);
  (void)quorvane::citius::page_title(text);
  (void)quorvane::citius::is_error_page(text, "https://www.citius.mj.pt/portal/");
  (void)quorvane::citius::pt_date_to_iso(text);
  return 0;
}
