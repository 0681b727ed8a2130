// The UID sets a server reports as gone (QRESYNC's VANISHED, read by libetpan into pieces
// first:last, "*" as 0): turned into ordered ranges and asked whether a stored message is
// still held. The input is read as pairs of 32-bit numbers, then one UID to ask about.
#include "email/imap/fetch.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Pieces = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  auto word = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, data + at, sizeof v);
    return v;
  };
  Pieces pieces;
  std::size_t at = 0;
  for (; at + 8 <= size && pieces.size() < 4096; at += 8) pieces.emplace_back(word(at), word(at + 4));
  const std::uint32_t asked = at + 4 <= size ? word(at) : 1;
  const auto ranges = quorvane::email::imap_uid_ranges(pieces);
  if (!ranges) __builtin_trap();  // far below the bound
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    const auto [first, last] = (*ranges)[i];
    if (first == 0 || first > last) __builtin_trap();
    if (i > 0 && (*ranges)[i - 1].second >= first - 1) __builtin_trap();  // ordered, apart
  }
  // The answer agrees with the pieces themselves.
  bool gone = false;
  for (auto [first, last] : pieces) {
    if (first == 0) first = UINT32_MAX;
    if (last == 0) last = UINT32_MAX;
    if (first > last) std::swap(first, last);
    if (asked >= first && asked <= last) gone = true;
  }
  const quorvane::email::FolderPresence presence{"INBOX", 9, {}, true, *ranges};
  const bool held = quorvane::email::imap_folder_holds(presence, quorvane::email::ImapMessageId{"INBOX", 9, asked});
  if (held == gone) __builtin_trap();
  return 0;
}
