#pragma once
// Images for menu and tray icons: straight RGBA pixels, 8 bits a channel, rows top to
// bottom without padding. Outside image files are decoded by GdkPixbuf within fixed bounds.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace shell {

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

// Checks the dimensions and the length of the pixels.
std::expected<Image, std::string> image_from_rgba(std::string rgba, std::uint64_t width, std::uint64_t height);
// Decodes a PNG, JPEG or GIF (first frame) file's bytes. Other formats, and
// images beyond the bounds, are refused before their pixels are decoded.
std::expected<Image, std::string> decode_image(std::string_view bytes);
// Reads a regular file of at most kMaxImageFileBytes and decodes it.
std::expected<Image, std::string> read_image_file(const std::filesystem::path& path);
// PNG file bytes of an image (for tray hosts, which take icon files).
std::expected<std::string, std::string> encode_png(const Image& image);

// The image as a new GdkPixbuf; the caller owns the reference.
GdkPixbuf* pixbuf_of(const Image& image);

}  // namespace shell
