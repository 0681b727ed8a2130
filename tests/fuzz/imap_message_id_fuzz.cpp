// The Message-ID a server's header block gives (BODY[HEADER.FIELDS (MESSAGE-ID)]), read
// when a folder's UIDVALIDITY changed: bounded, one token, and the same when read again
// from a block that holds only it.
#include "email/imap/fetch.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const std::string id = quorvane::email::imap_header_message_id(header);
  if (id.size() > 998) __builtin_trap();
  if (id.find_first_of(" \t\r\n") != std::string::npos) __builtin_trap();
  if (!id.empty() && quorvane::email::imap_header_message_id("Message-ID: " + id + "\r\n\r\n") != id) __builtin_trap();
  return 0;
}
