// A stored mailbox secret as the credential store hands it back.
#include "email/secrets.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto secret = quorvane::email::deserialize_email_secret(text)) {
    // What was read is written back and read again alike.
    auto again = quorvane::email::serialize_email_secret(*secret);
    if (again && !quorvane::email::deserialize_email_secret(*again)) __builtin_trap();
  }
  return 0;
}
