#pragma once
// Images for menu and tray icons: straight RGBA pixels, 8 bits a channel, rows top to
// bottom without padding. Outside image files are decoded by GdkPixbuf within fixed bounds.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace quorvane::shell {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // width * height * 4 bytes
};

// Largest image taken: an icon needs far less, and the RGBA travels as JSON numbers.
inline constexpr std::uint32_t kMaxImageSide = 4096;
inline constexpr std::uint64_t kMaxImagePixels = 4096ull * 1024;  // 16 MiB of RGBA
// Largest encoded file read or decoded.
inline constexpr std::size_t kMaxImageFileBytes = 16u << 20;

// Most scans of a JPEG file and frames of a GIF file taken. A progressive JPEG's decoder
// goes over the whole picture for each scan, and the GIF decoder over every frame: the
// cost is the file's to choose, so it is counted from the markers before decoding.
inline constexpr std::size_t kMaxJpegScans = 100;
inline constexpr std::size_t kMaxGifFrames = 1000;

// What the markers of an image file say, read without decoding (a JPEG's segments, a GIF's
// blocks), the way the decoders walk them.
struct ImageLayout {
  std::size_t jpeg_scans = 0;
  bool jpeg_damaged = false;
  std::size_t gif_frames = 0;
  // GIF: the bytes through the end of the first frame's data, when it is whole.
  std::optional<std::size_t> gif_first_frame_end;
};
ImageLayout image_layout(std::string_view bytes);
// Of a PNG file, the chunks that make its pixels (IHDR, PLTE, tRNS, IDAT, IEND and any
// other critical chunk), whole and in order after the signature; every other ancillary
// chunk (text, colour profiles, ...) is left out. A text chunk may inflate to far more
// than its file holds and the decoder would keep it all: without them what decoding costs
// follows the pixels. A damaged chunk ends the walk; a cut last chunk is kept as it is,
// for the decoder to refuse.
std::string png_pixel_chunks(std::string_view bytes);
// A JPEG file's markers as the decoder reads them: SOS markers counted, and whether a
// segment's length was below 2 (no such segment exists in a whole file; the decoder reads
// past it as if the length were right, the walk cannot).
struct JpegMarkers {
  std::size_t scans = 0;
  bool damaged = false;
};
JpegMarkers jpeg_markers(std::string_view bytes);
// Refuses a file whose markers ask for more work than the bounds above; error "image of
// more than N JPEG scans is refused (at most N)" or the same of GIF frames; and a JPEG
// with a segment length below 2: "damaged JPEG file: a segment's length is below 2".
std::expected<ImageLayout, std::string> precheck_image(std::string_view bytes);

// Checks the dimensions and the length of the pixels.
std::expected<Image, std::string> image_from_rgba(std::string rgba, std::uint64_t width, std::uint64_t height);
// Decodes a PNG, JPEG or GIF (first frame) file's bytes. Other formats, and
// images beyond the bounds, are refused before their pixels are decoded.
std::expected<Image, std::string> decode_image(std::string_view bytes);
// PNG file bytes of an image (for tray hosts, which take icon files).
std::expected<std::string, std::string> encode_png(const Image& image);

// The image as a new GdkPixbuf; the caller owns the reference.
GdkPixbuf* pixbuf_of(const Image& image);

}  // namespace quorvane::shell
