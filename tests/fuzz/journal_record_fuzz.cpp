// The reader of write-journal records: whatever it accepts is written back (under this
// program's format version) and read again to the same record; a record of another version
// is never read as a job.
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/writing/write_back.hpp"
#include "desktop_sync/provider/writing/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

using namespace quorvane::desktop_sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto job = decode_job(text);
  if (!job) {
    if (parse_job(text)) __builtin_trap();
    if (job.error().why == JobUnread::Why::UnknownVersion && job.error().version.empty()) __builtin_trap();
    return 0;
  }
  auto bytes = serialize_job(*job);
  if (!bytes) return 0;  // a path that is not text is refused when written
  if (!bytes->starts_with(R"({"version":1,)")) __builtin_trap();
  auto again = decode_job(*bytes);
  if (!again || !(*again == *job)) __builtin_trap();
  return 0;
}
