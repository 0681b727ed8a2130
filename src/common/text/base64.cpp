/*
 * Turns bytes into base64 text and back through libsodium. The public functions only pick a
 * variant; the shared encode and decode size the buffer, call the library and cut the result to
 * its real length.
 */
#include "common/text/base64.hpp"

#include <sodium.h>

namespace quorvane::common {
namespace {
std::string encode(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
std::expected<std::string, std::string> decode(std::string_view text, int variant) {
  // Room for the longest result: 7 unpadded characters give 5 bytes, and 7 / 4 * 3 + 3 is 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can report success after stopping early, so the text counts as
  // decoded only if that pointer reached its end.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("invalid base64"));
  }
  out.resize(len);
  return out;
}
}  // namespace

std::string base64_encode(std::string_view b) { return encode(b, sodium_base64_VARIANT_ORIGINAL); }
std::expected<std::string, std::string> base64_decode(std::string_view t) {
  return decode(t, sodium_base64_VARIANT_ORIGINAL);
}
std::string base64url_encode(std::string_view b) { return encode(b, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }
std::expected<std::string, std::string> base64url_decode(std::string_view t) {
  return decode(t, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
}  // namespace quorvane::common
