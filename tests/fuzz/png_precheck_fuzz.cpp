// The PNG pre-check that hands the decoder only the chunks that make the pixels, over any
// bytes: what it keeps is the signature and whole chunks of the input, in their order,
// critical ones and tRNS alone, never more than was given, and keeping them again changes
// nothing.
#include "shell/desktop/image.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quorvane;

namespace {
constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";

std::uint32_t be32(std::string_view b, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + k])); };
  return (at(0) << 24) | (at(1) << 16) | (at(2) << 8) | at(3);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(kSignature);
  input.append(reinterpret_cast<const char*>(data), size);
  const std::string kept = shell::png_pixel_chunks(input);
  if (kept.size() > input.size() || !std::string_view(kept).starts_with(kSignature)) std::abort();
  // Each chunk kept is one of the input's, found at or after where the last one ended.
  std::size_t in_at = kSignature.size();
  for (std::size_t i = kSignature.size(); i < kept.size();) {
    if (i + 8 > kept.size()) std::abort();
    const std::string_view type = std::string_view(kept).substr(i + 4, 4);
    const bool critical = (static_cast<unsigned char>(type[0]) & 0x20) == 0;
    if (!critical && type != "tRNS") std::abort();
    const std::size_t end = std::min(kept.size(), i + 12 + std::size_t{be32(kept, i)});
    const std::string_view chunk = std::string_view(kept).substr(i, end - i);
    const std::size_t found = input.find(chunk, in_at);
    if (found == std::string::npos) std::abort();
    in_at = found + chunk.size();
    i = end;
  }
  if (shell::png_pixel_chunks(kept) != kept) std::abort();
  // Any other bytes are handed on as they are.
  const std::string_view other(reinterpret_cast<const char*>(data), size);
  if (!other.starts_with(kSignature) && shell::png_pixel_chunks(other) != other) std::abort();
  return 0;
}
