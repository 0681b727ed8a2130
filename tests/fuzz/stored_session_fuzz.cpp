// The reader of the stored desktop-sync session.
#include "desktop_sync/api_records.hpp"
#include "desktop_sync/windows.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace app_lib::desktop_sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto session = parse_stored_session(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!session) return 0;
  auto again = parse_stored_session(serialize_session(*session));
  if (!again || !(*again == *session)) __builtin_trap();
  return 0;
}
