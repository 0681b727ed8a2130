#include "shell/desktop/image.hpp"

#include "common/atomic_file.hpp"
#include "common/gobject.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <cstring>

namespace quorvane::shell {

namespace {
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

std::string bad_size(std::uint64_t width, std::uint64_t height) {
  return "image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels is too large (at most " +
         std::to_string(kMaxImageSide) + " a side and " + std::to_string(kMaxImagePixels) + " pixels)";
}

bool size_ok(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

bool is_jpeg(std::string_view b) { return b.starts_with("\xff\xd8\xff"); }
bool is_gif(std::string_view b) { return b.starts_with("GIF87a") || b.starts_with("GIF89a"); }

// The loader for the formats taken, chosen by the file's own signature: no other loader
// ever sees outside bytes. BMP and ICO are not taken: their loaders size buffers from
// header fields before any image size is known (a header can ask for 4 GiB).
const char* loader_type(std::string_view b) {
  if (b.starts_with(kPngSignature)) return "png";
  if (is_jpeg(b)) return "jpeg";
  if (is_gif(b)) return "gif";
  return nullptr;
}

struct LoaderGuard {
  GdkPixbufLoader* loader = nullptr;
  ~LoaderGuard() {
    if (loader) {
      gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
    }
  }
};

struct SizeCheck {
  bool too_large = false;
  int width = 0, height = 0;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  check->width = width;
  check->height = height;
  if (width < 0 || height < 0 || !size_ok(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
    check->too_large = true;
    // A zero size makes the loaders stop before they allocate the pixels.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

std::uint8_t at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

std::uint32_t be32(std::string_view b, std::size_t i) {
  return (std::uint32_t{at(b, i)} << 24) | (std::uint32_t{at(b, i + 1)} << 16) | (std::uint32_t{at(b, i + 2)} << 8) |
         at(b, i + 3);
}
}  // namespace

// Counts the SOS markers. Like the JPEG library's reader: bytes that are not a marker are
// skipped up to the next 0xFF, fill bytes (0xFF 0xFF) and stuffed zeros (0xFF 0x00) are no
// marker, RSTn, SOI and TEM have no length, every other marker's segment is skipped by
// its length, and EOI ends the image. A length below 2 cannot be skipped as the library
// skips it (it reads on after the two length bytes, so markers hidden behind it would go
// uncounted): the file is damaged, and the walk stops there.
JpegMarkers jpeg_markers(std::string_view b) {
  JpegMarkers out;
  std::size_t i = 2;  // after SOI
  while (i + 1 < b.size()) {
    if (at(b, i) != 0xff || at(b, i + 1) == 0x00 || at(b, i + 1) == 0xff) {
      ++i;
      continue;
    }
    const std::uint8_t marker = at(b, i + 1);
    i += 2;
    if (marker == 0xd9) break;                                                        // EOI
    if ((marker >= 0xd0 && marker <= 0xd8) || marker == 0x01) continue;                // RSTn, SOI, TEM
    if (i + 2 > b.size()) break;
    const std::size_t length = (static_cast<std::size_t>(at(b, i)) << 8) | at(b, i + 1);
    if (length < 2) {
      out.damaged = true;
      break;
    }
    if (marker == 0xda) ++out.scans;
    i += length;  // then, after an SOS, the scan's coded data up to the next marker
  }
  return out;
}

std::string png_pixel_chunks(std::string_view b) {
  if (!b.starts_with(kPngSignature)) return std::string(b);
  std::string out(kPngSignature);
  std::size_t i = kPngSignature.size();
  while (i + 8 <= b.size()) {
    const std::uint32_t length = be32(b, i);
    if (length > 0x7fffffffu) break;  // no such chunk: the decoder stops here too
    const std::string_view type = b.substr(i + 4, 4);
    const std::size_t end = std::min(b.size(), i + 12 + std::size_t{length});
    // A critical chunk's type begins with a capital letter.
    const bool critical = (static_cast<unsigned char>(type[0]) & 0x20) == 0;
    if (critical || type == "tRNS") out.append(b.substr(i, end - i));
    if (type == "IEND") break;
    i = end;
  }
  return out;
}

namespace {
// Skips a GIF's data sub-blocks from i; the position after the terminator, or the end.
std::size_t skip_sub_blocks(std::string_view b, std::size_t i, bool& whole) {
  whole = false;
  while (i < b.size()) {
    const std::size_t n = at(b, i++);
    if (n == 0) {
      whole = true;
      return i;
    }
    i += n;
  }
  return b.size();
}

std::size_t color_table_bytes(std::uint8_t flags) {
  return (flags & 0x80) ? 3u * (std::size_t{1} << ((flags & 7) + 1)) : 0;
}

// Counts the image descriptors, walking the blocks as the GIF decoder does: extensions
// and images with their sub-blocks, any other byte skipped, the trailer ends the file.
void walk_gif(std::string_view b, ImageLayout& out) {
  if (b.size() < 13) return;
  std::size_t i = 13 + color_table_bytes(at(b, 10));
  while (i < b.size()) {
    const std::uint8_t block = at(b, i);
    if (block == 0x3b) break;  // trailer
    if (block == 0x21) {       // extension: label, then sub-blocks
      bool whole = false;
      i = skip_sub_blocks(b, i + 2, whole);
      continue;
    }
    if (block != 0x2c) {
      ++i;
      continue;
    }
    if (i + 10 > b.size()) break;
    ++out.gif_frames;
    if (out.gif_frames > kMaxGifFrames) break;
    i += 10 + color_table_bytes(at(b, i + 9));
    i += 1;  // the LZW code size
    bool whole = false;
    i = skip_sub_blocks(b, i, whole);
    if (out.gif_frames == 1 && whole) out.gif_first_frame_end = i;
  }
}

std::string gerror_text(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}
}  // namespace

ImageLayout image_layout(std::string_view bytes) {
  ImageLayout out;
  if (is_jpeg(bytes)) {
    const JpegMarkers markers = jpeg_markers(bytes);
    out.jpeg_scans = markers.scans;
    out.jpeg_damaged = markers.damaged;
  }
  else if (is_gif(bytes)) walk_gif(bytes, out);
  return out;
}

std::expected<ImageLayout, std::string> precheck_image(std::string_view bytes) {
  ImageLayout layout = image_layout(bytes);
  auto refused = [](std::size_t limit, const char* what) {
    return std::unexpected("image of more than " + std::to_string(limit) + " " + what + " is refused (at most " +
                           std::to_string(limit) + ")");
  };
  if (layout.jpeg_damaged) return std::unexpected(std::string("damaged JPEG file: a segment's length is below 2"));
  if (layout.jpeg_scans > kMaxJpegScans) return refused(kMaxJpegScans, "JPEG scans");
  if (layout.gif_frames > kMaxGifFrames) return refused(kMaxGifFrames, "GIF frames");
  return layout;
}

std::expected<Image, std::string> image_from_rgba(std::string rgba, std::uint64_t width, std::uint64_t height) {
  if (!size_ok(width, height)) {
    if (width == 0 || height == 0) return std::unexpected(std::string("image width and height must be at least 1"));
    return std::unexpected(bad_size(width, height));
  }
  if (rgba.size() != width * height * 4)
    return std::unexpected("RGBA data of " + std::to_string(rgba.size()) + " bytes does not match " +
                           std::to_string(width) + " x " + std::to_string(height) + " pixels (" +
                           std::to_string(width * height * 4) + " bytes)");
  return Image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), std::move(rgba)};
}

std::expected<Image, std::string> decode_image(std::string_view bytes) {
  if (bytes.size() > kMaxImageFileBytes)
    return std::unexpected("image file of " + std::to_string(bytes.size()) + " bytes is too large (at most " +
                           std::to_string(kMaxImageFileBytes) + ")");
  const char* type = loader_type(bytes);
  if (!type) return std::unexpected(std::string("unsupported image format (PNG, JPEG or GIF expected)"));
  auto layout = precheck_image(bytes);
  if (!layout) return std::unexpected(layout.error());
  // Only the first frame of a GIF is taken: the decoder is given no other, and the
  // trailer after it.
  std::string first_frame;
  if (layout->gif_first_frame_end && *layout->gif_first_frame_end < bytes.size()) {
    first_frame.assign(bytes.substr(0, *layout->gif_first_frame_end));
    first_frame += '\x3b';
    bytes = first_frame;
  }
  // Of a PNG only what makes its pixels is decoded.
  std::string pixel_chunks;
  if (std::string_view(type) == "png") {
    pixel_chunks = png_pixel_chunks(bytes);
    bytes = pixel_chunks;
  }
  LoaderGuard guard;
  GError* error = nullptr;
  guard.loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (!guard.loader) return std::unexpected("failed to decode image: " + gerror_text(error, "no loader"));
  SizeCheck check;
  g_signal_connect(guard.loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);
  // Small writes: a header that announces too large an image stops the feed early.
  constexpr std::size_t kChunk = 4096;
  bool failed = false;
  for (std::size_t off = 0; off < bytes.size() && !check.too_large; off += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - off);
    if (!gdk_pixbuf_loader_write(guard.loader, reinterpret_cast<const guchar*>(bytes.data() + off), n, &error)) {
      failed = true;
      break;
    }
  }
  if (check.too_large) {
    if (error) g_error_free(error);
    return std::unexpected(bad_size(static_cast<std::uint64_t>(std::max(check.width, 0)),
                                    static_cast<std::uint64_t>(std::max(check.height, 0))));
  }
  if (failed) return std::unexpected("failed to decode image: " + gerror_text(error, "invalid data"));
  GdkPixbufLoader* loader = guard.loader;
  guard.loader = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader, &error);
  // Closed already: only the reference is left to drop.
  const common::GObjectPtr<GdkPixbufLoader> unref(loader);
  if (!closed) return std::unexpected("failed to decode image: " + gerror_text(error, "truncated data"));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) return std::unexpected(std::string("failed to decode image: no picture in the data"));
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  if (w <= 0 || h <= 0 || !size_ok(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)))
    return std::unexpected(bad_size(static_cast<std::uint64_t>(std::max(w, 0)), static_cast<std::uint64_t>(std::max(h, 0))));
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return std::unexpected(std::string("failed to decode image: unsupported pixel layout"));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (channels != (alpha ? 4 : 3)) return std::unexpected(std::string("failed to decode image: unsupported pixel layout"));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  Image image;
  image.width = static_cast<std::uint32_t>(w);
  image.height = static_cast<std::uint32_t>(h);
  image.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  char* out = image.rgba.data();
  for (int y = 0; y < h; ++y) {
    const guchar* row = px + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const guchar* p = row + static_cast<std::size_t>(x) * channels;
      *out++ = static_cast<char>(p[0]);
      *out++ = static_cast<char>(p[1]);
      *out++ = static_cast<char>(p[2]);
      *out++ = static_cast<char>(alpha ? p[3] : 0xff);
    }
  }
  return image;
}

GdkPixbuf* pixbuf_of(const Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                           static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  return p;
}

std::expected<std::string, std::string> encode_png(const Image& image) {
  GdkPixbuf* pixbuf = pixbuf_of(image);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) return std::unexpected("failed to encode icon: " + gerror_text(error, "PNG encoder failed"));
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

}  // namespace quorvane::shell
