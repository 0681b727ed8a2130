// The reader of the stored desktop-sync session.
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/provider/callbacks.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/desktop_entries.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/open_item.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/registration.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "desktop_sync/provider/stored_session.hpp"
#include "desktop_sync/provider/writing/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

using namespace quorvane::desktop_sync;

// Checks that what the reader accepts survives a round trip: the parsed session is serialized,
// parsed again and compared with the first. Input that the reader refuses ends the run early, with
// nothing to compare.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto session = parse_stored_session(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!session) return 0;
  auto again = parse_stored_session(serialize_session(*session));
  // The second parse must succeed before its value is compared; the trap ends the process, so the
  // fuzzer keeps the input that caused it.
  if (!again || !(*again == *session)) __builtin_trap();
  return 0;
}
