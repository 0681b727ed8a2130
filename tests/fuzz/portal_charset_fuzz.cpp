// A portal page's declared encoding and its decoding: the first byte picks the Content-Type
// the answer comes with; the text must come out as valid UTF-8.
#include "citius/pages/html.hpp"
#include "common/text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = quorvane::citius;
  if (size == 0) return 0;
  static constexpr std::string_view kTypes[] = {"", "text/html", "text/html; charset=windows-1252",
                                                "text/html; charset=\"ISO-8859-1\"", "text/html;charset=utf-8",
                                                "text/html; charset=shift_jis", "text/html; charset=nonesuch"};
  const std::string_view type = kTypes[data[0] % std::size(kTypes)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)c::declared_charset(type, body);
  const std::string text = c::page_text(body, type);
  if (common::utf8_lossy(text) != text) __builtin_trap();
  return 0;
}
