// A message's HTML body read for its text, and a text body shown as HTML: neither ends the
// process on any bytes, and the HTML made from text keeps within its bound.
#include "email/mime/html.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvane::email::html_to_text(text);
  bool cut = false;
  const std::string html = quorvane::email::text_to_html(text, 4096, cut);
  if (html.size() > 4096) __builtin_trap();
  return 0;
}
