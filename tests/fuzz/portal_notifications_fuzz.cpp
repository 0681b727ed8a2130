// The portal's page of unread notifications.
#include "citius/pages/notifications.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Any bytes may come, zeros included, so the length is taken from size and not from a
  // terminator.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvane::citius::parse_unread_notifications(text);
  return 0;
}
