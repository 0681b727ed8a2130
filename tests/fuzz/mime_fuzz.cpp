// A raw message through the MIME parser.
#include "email/mime.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)app_lib::email::parse_raw_message(text);
  (void)app_lib::email::message_ids(text);
  return 0;
}
