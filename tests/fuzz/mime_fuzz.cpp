// A raw message through the MIME parser.
#include "email/mime/mime.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

// Gives the same bytes to two independent readers and drops both results, so only a crash or hang
// shows a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvane::email::parse_raw_message(text);
  (void)quorvane::email::message_ids(text);
  return 0;
}
