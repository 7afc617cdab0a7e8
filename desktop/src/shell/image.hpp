// Images that pages make and icons use: RGBA pixels, decoded from PNG and ICO by gdk-pixbuf.
// Any thread: nothing here touches widgets.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/gobject_ptr.hpp"
#include "base/result.hpp"
#include "shell/webview_window.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace shell {

// Larger images are refused before any pixel is allocated: 4096 x 4096 RGBA is 64 MiB.
inline constexpr std::uint64_t k_max_image_side = 4096;
// Encoded input above this size is refused unread.
inline constexpr std::size_t k_max_encoded_image = 16 * 1024 * 1024;

// An image of width x height from rgba (rows top to bottom). Fails when a side is 0 or above
// k_max_image_side, or when rgba is not width * height * 4 bytes.
Result<RgbaImage> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint64_t width, std::uint64_t height);

// Asked for the bytes of RGBA that a decoded image will take, before they are allocated where
// the format tells its size first (PNG); its failure ends the decoding and is returned as it is.
using PixelAdmission = std::function<Result<void>(std::uint64_t rgba_bytes)>;

// Decodes a PNG or ICO image. Fails with a clear line on other formats and undecodable bytes.
Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, const PixelAdmission& admit = nullptr);

// Reads and decodes the PNG or ICO file at path, which must be absolute and lead (through any
// links) to a regular file of at most k_max_encoded_image bytes; anything else fails at once,
// "cannot read the image <path>: Not a regular file" or "...: File too large". Blocks only
// while a regular file is read.
Result<RgbaImage> load_image_file(const std::string& path, const PixelAdmission& admit = nullptr);

// A new pixbuf (RGBA, 8 bits) with the image's pixels; every pixbuf made from an image comes
// from here. The image's pixels must match its size.
GObjectPtr<GdkPixbuf> image_pixbuf(const RgbaImage& image);
// The same without a copy: the pixbuf takes the pixels over.
GObjectPtr<GdkPixbuf> image_pixbuf(RgbaImage&& image);

// Writes the image as a PNG file.
Result<void> save_png(const RgbaImage& image, const std::string& path);

}  // namespace shell
