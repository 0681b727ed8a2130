/*
 * Formats, generates and parses UUIDs. Parsing strips a brace pair or URN prefix, then checks
 * characters, hyphen count and group lengths in that order, so the first failing check decides the
 * error text. Only input that passes is converted to bytes.
 */
#include "common/text/uuid.hpp"

#include "common/text/hex.hpp"

#include <openssl/rand.h>

#include <vector>

namespace quorvane::common {

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

Uuid Uuid::random_v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), 16) != 1) {
    // The system random source failing is not recoverable for identifiers.
    std::abort();
  }
  // The high half becomes version 4: 0xff turns into 0x4f.
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
  // The top two bits become binary 10, the variant: 0xff turns into 0xbf.
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  std::string_view inner = text;
  std::size_t offset = 0;  // byte position of inner within text
  // The size test comes first because front and back need a non-empty view. An unpaired brace
  // stays in and is refused as an invalid character.
  if (inner.size() >= 2 && inner.front() == '{' && inner.back() == '}') {
    inner = inner.substr(1, inner.size() - 2);
    offset = 1;
  } else if (inner.starts_with("urn:uuid:")) {
    inner = inner.substr(9);
    offset = 9;
  }
  // Needs exactly 32 hex digits in inner once hyphens are dropped; it checks nothing itself, so
  // call it only after the length checks.
  auto fits = [&](Uuid& out) {
    std::string digits;
    for (char c : inner)
      if (c != '-') digits.push_back(c);
    for (std::size_t i = 0; i < 16; ++i)
      out.bytes[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  };
  // Reason 1: a character that is neither a hex digit nor '-'.
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (hex_value(c) < 0 && c != '-') {
      // Report the whole character (a UTF-8 sequence may be several bytes).
      std::size_t len = 1;
      unsigned char lead = static_cast<unsigned char>(c);
      if (lead >= 0xf0) len = 4;
      else if (lead >= 0xe0) len = 3;
      else if (lead >= 0xc0) len = 2;
      // A sequence cut off by the end of inner is reported as far as it goes.
      len = std::min(len, inner.size() - i);
      return std::unexpected("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                             "[0-9a-fA-F-], found `" + std::string(inner.substr(i, len)) + "` at " +
                             std::to_string(offset + i + 1));
    }
  }
  // Braced and URN forms must be hyphenated: 32 bare digits in braces fail below with one group
  // found.
  const bool decorated = offset != 0;
  std::size_t dashes = 0;
  for (char c : inner)
    if (c == '-') ++dashes;
  if (!decorated && dashes == 0) {
    if (text.size() == 32) {
      Uuid u;
      fits(u);
      return u;
    }
    return std::unexpected("invalid length: expected length 32 for simple format, found " +
                           std::to_string(text.size()));
  }
  if (dashes != 4) {
    return std::unexpected("invalid group count: expected 5, found " + std::to_string(dashes + 1));
  }
  static constexpr std::size_t expected_len[5] = {8, 4, 4, 4, 12};
  std::size_t len = 0;
  std::vector<std::size_t> lens;
  for (char c : inner) {
    if (c == '-') {
      lens.push_back(len);
      len = 0;
    } else {
      ++len;
    }
  }
  // The last group has no hyphen after it. Four hyphens thus give five lengths, which keeps
  // lens[i] in range.
  lens.push_back(len);
  for (std::size_t i = 0; i < 5; ++i) {
    if (lens[i] != expected_len[i]) {
      return std::unexpected("invalid group length in group " + std::to_string(i) + ": expected " +
                             std::to_string(expected_len[i]) + ", found " + std::to_string(lens[i]));
    }
  }
  Uuid u;
  fits(u);
  return u;
}
}  // namespace quorvane::common
