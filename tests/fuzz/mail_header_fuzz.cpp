// The mail header readers of our own: RFC 2047 encoded words, the Date header, and the
// charset repair they share. Input: one header value.
#include "email/mime/mime.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorvane;

namespace {
// Valid UTF-8 as the mail cache reads it back (NUL allowed).
bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int64_t>(s.size());
  for (std::int64_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  if (!valid_utf8(quorvane::email::decode_header_text(value))) std::abort();
  if (auto date = quorvane::email::render_header_date(value); date && date->size() < 20) std::abort();
  if (!valid_utf8(quorvane::email::text_to_utf8(value, "utf-8"))) std::abort();
  if (!valid_utf8(quorvane::email::text_to_utf8(value, "iso-2022-jp"))) std::abort();
  return 0;
}
