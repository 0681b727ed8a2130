// The marker walks that bound an image file's decoding work before it is decoded (JPEG
// scans and damaged lengths, GIF frames and the end of the first frame), over any bytes: they must stay inside
// the input and agree with the refusal.
#include "shell/desktop/image.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const shell::ImageLayout layout = shell::image_layout(bytes);
  if (layout.gif_first_frame_end && *layout.gif_first_frame_end > size) std::abort();
  const bool refused = !shell::precheck_image(bytes);
  if (refused != (layout.jpeg_damaged || layout.jpeg_scans > shell::kMaxJpegScans ||
                  layout.gif_frames > shell::kMaxGifFrames))
    std::abort();
  return 0;
}
