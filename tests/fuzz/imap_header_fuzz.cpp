// The header section of a message as BODY[HEADER] answers it, read from the server's and
// the cache's bytes when a folder's UIDVALIDITY changed: bounded, a prefix of the message,
// ending where the first empty line ends, and the same digest whatever follows it.
#include "email/imap/fetch.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto header = quorvane::email::imap_header_section(raw);
  const std::string digest = quorvane::email::imap_header_digest(raw);
  if (!header) {
    if (!digest.empty()) __builtin_trap();
    return 0;
  }
  if (header->size() > quorvane::email::kMostHeaderBytes) __builtin_trap();
  if (header->data() != raw.data() || header->size() > raw.size()) __builtin_trap();
  if (digest.size() != 32) __builtin_trap();
  // What follows the section does not change it.
  if (header->size() < raw.size()) {
    const std::string other = std::string(*header) + "something else entirely\r\n";
    if (quorvane::email::imap_header_digest(other) != digest) __builtin_trap();
  }
  return 0;
}
