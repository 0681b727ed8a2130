// The JPEG scan count that bounds a decode, against the JPEG library's own reading of the
// same bytes: wherever the library reaches a scan, the count has counted it, so no file
// the pre-check lets through asks the decoder for more scans than were counted. A file
// the pre-check calls damaged never reaches the decoder.
#include "shell/desktop/image.hpp"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <jpeglib.h>

using namespace quorvane;

namespace {
struct ErrorExit {
  jpeg_error_mgr mgr;
  std::jmp_buf at;
};

[[noreturn]] void leave(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorExit*>(info->err)->at, 1); }
void quiet(j_common_ptr, int) {}

// Small pictures only: the library's scans cost it a pass over the picture each.
constexpr unsigned long kMostSamples = 256 * 256 * 4;

// Scans the library reaches, stopping once it passes `ceiling`.
std::size_t library_scans(const std::uint8_t* data, std::size_t size, std::size_t ceiling) {
  jpeg_decompress_struct info{};
  ErrorExit error{};
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = leave;
  error.mgr.emit_message = quiet;
  volatile std::size_t scans = 0;
  if (setjmp(error.at) == 0) {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
      scans = 1;  // the header is read up to the first scan
      const unsigned long samples =
          static_cast<unsigned long>(info.image_width) * info.image_height * static_cast<unsigned long>(info.num_components);
      if (samples <= kMostSamples) {
        info.buffered_image = TRUE;  // take the input in, decode nothing out
        if (jpeg_start_decompress(&info)) {
          for (int r = 0; scans <= ceiling;) {
            r = jpeg_consume_input(&info);
            if (r == JPEG_REACHED_EOI || r == JPEG_SUSPENDED) break;
            if (r == JPEG_REACHED_SOS) scans = scans + 1;
          }
        }
      }
    }
  }
  jpeg_destroy_decompress(&info);
  return scans;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.starts_with("\xff\xd8\xff")) return 0;
  const shell::JpegMarkers markers = shell::jpeg_markers(bytes);
  if (markers.damaged) {
    if (shell::precheck_image(bytes)) std::abort();  // refused before any decoding
    return 0;
  }
  if (library_scans(data, size, markers.scans) > markers.scans) std::abort();
  return 0;
}
