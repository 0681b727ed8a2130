// The portal's log-in page and what it says after a log-in.
#include "citius/pages/login_page.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvane::citius::is_login_page(text);
  (void)quorvane::citius::is_authenticated_landing(text, "https://www.citius.mj.pt/portal/");
  (void)quorvane::citius::parse_login_page(text);
  (void)quorvane::citius::extract_error_message(text);
  return 0;
}
