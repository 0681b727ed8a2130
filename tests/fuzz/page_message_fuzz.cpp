// One message of the window's channel, read against a fixed invocation key.
#include "shell/bridge/webkit.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key(64, 'a');
  // The fuzzer's text after a correct head, so the reader behind the key check is reached.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)shell::parse_page_message(text, key);
  (void)shell::parse_page_message("{\"key\":\"" + key + "\"" + std::string(text), key);
  return 0;
}
