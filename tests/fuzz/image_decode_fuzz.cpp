// Image files the web interface hands the image service (from_bytes, from_path), decoded
// within the size bounds; a decoded image goes back out as a PNG, as the tray writes it.
#include "shell/desktop/image.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto image = shell::decode_image(bytes);
  if (image && image->width * image->height <= 64 * 64) (void)shell::encode_png(*image);
  return 0;
}
