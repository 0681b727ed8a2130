// A command body through the bounded reader and every kind of argument decoding.
#include "app/args.hpp"
#include "common/strict_json.hpp"
#include "shell/bridge/channel_json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

// Text that parses within the channel limits becomes a JSON body, and anything else is kept as raw
// bytes, so both forms of body reach Args. Each key is then read as each argument type whatever
// its value is, so mismatched types are tried too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = common::parse_json(text, shell::kChannelLimits);
  shell::CallBody body;
  if (parsed) {
    body.json = std::make_shared<const common::Json>(std::move(*parsed));
  } else {
    body.is_bytes = true;
    body.bytes = std::string(text);
  }
  quorvane::Args args("fuzz_command", body);
  for (const char* key : {"a", "accountId", "seconds", "identity", "options", "suggestions", "folderIds", "document"}) {
    (void)args.text(key);
    (void)args.opt_text(key);
    (void)args.boolean(key);
    (void)args.integer(key);
    (void)args.opt_integer(key);
    (void)args.texts(key);
    (void)args.pairs(key);
    (void)args.uuid(key);
    (void)args.recovery_identity(key);
    (void)args.sync_options(key);
  }
  // A bytes body leaves json unset, so only a parsed body has a value to describe.
  if (!body.is_bytes) (void)quorvane::decode::describe(body.value());
  return 0;
}
