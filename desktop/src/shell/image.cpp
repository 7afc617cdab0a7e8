/*
 * Turns raw RGBA, PNG and ICO input into RgbaImage values, and those into pixbufs and PNG files.
 * load_image_file reads a file under a size cap and passes its bytes to decode_image, which picks
 * the format by the leading bytes, checks the sides and asks the caller's admission. Decoded
 * pixels leave through from_pixbuf as tightly packed RGBA rows, the layout that image_pixbuf and
 * save_png count on.
 */
#include "shell/image.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.hpp"

namespace shell {
namespace {

constexpr std::uint8_t k_png_magic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint8_t k_ico_magic[] = {0, 0, 1, 0};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Each byte is widened before it is shifted, so the top one cannot run into the sign bit of an
// int. The bytes 00 00 01 00 give 256.
std::uint32_t big_endian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Takes 64-bit sides so that unchecked values can be passed in. After success, width * height * 4
// is at most 67108864 and cannot overflow.
Result<void> check_sides(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0 || width > k_max_image_side || height > k_max_image_side) {
    return fail("the image is " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels; each side must be between 1 and " + std::to_string(k_max_image_side));
  }
  return {};
}

RgbaImage from_pixbuf(GdkPixbuf* decoded) {
  // A pixbuf with alpha is only retained; one without is copied with an opaque alpha channel
  // added. Either way the loop below finds four bytes per pixel.
  const auto owned = gdk_pixbuf_get_has_alpha(decoded)
                         ? GObjectPtr<GdkPixbuf>::retain(decoded)
                         : GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  GdkPixbuf* pixbuf = owned.get();
  RgbaImage image;
  image.width = static_cast<unsigned>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<unsigned>(gdk_pixbuf_get_height(pixbuf));
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  // Copied row by row, because a pixbuf's stride may be wider than width * 4, while the result has
  // no padding between rows.
  for (unsigned row = 0; row < image.height; ++row) {
    std::memcpy(image.rgba.data() + std::size_t{row} * image.width * 4, pixels + std::size_t(stride) * row,
                std::size_t{image.width} * 4);
  }
  return image;
}

}  // namespace

Result<RgbaImage> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint64_t width, std::uint64_t height) {
  // The sides come first: with huge arguments the product below could wrap around and match a
  // small buffer.
  if (auto sides = check_sides(width, height); !sides) return sides.error();
  const std::uint64_t expected = width * height * 4;
  if (rgba.size() != expected) {
    return fail("the image has " + std::to_string(rgba.size()) + " bytes of RGBA, but " + std::to_string(width) +
                " x " + std::to_string(height) + " pixels need " + std::to_string(expected));
  }
  return RgbaImage{static_cast<unsigned>(width), static_cast<unsigned>(height), std::move(rgba)};
}

Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, const PixelAdmission& admit) {
  const char* type = nullptr;
  bool admitted = false;
  if (starts_with(bytes, k_png_magic)) {
    type = "png";
    // IHDR comes first: its sides are checked before the decoder allocates anything.
    if (bytes.size() >= 24) {
      const std::uint64_t width = big_endian(bytes.data() + 16);
      const std::uint64_t height = big_endian(bytes.data() + 20);
      if (auto sides = check_sides(width, height); !sides) return sides.error();
      if (admit) {
        if (auto room = admit(width * height * 4); !room) return room.error();
        admitted = true;
      }
    }
  } else if (starts_with(bytes, k_ico_magic)) {
    type = "ico";  // entries are at most 256 pixels a side
  } else {
    return fail("the bytes are not a PNG or ICO image");
  }
  if (bytes.size() > k_max_encoded_image) return fail("the image is larger than 16 MiB");
  GError* error = nullptr;
  const auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type(type, &error));
  if (!loader) return take_error(error).context("cannot decode images");
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
  // A loader must be closed even after a failed write. The error is passed only if the write
  // succeeded, since a GError that is already set must not be set again.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  if (!written || !closed) {
    return take_error(error).context(std::string("the ") + (type[0] == 'p' ? "PNG" : "ICO") +
                                     " image cannot be decoded");
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return fail("the image cannot be decoded: no pixels");
  const std::uint64_t width = gdk_pixbuf_get_width(pixbuf);
  const std::uint64_t height = gdk_pixbuf_get_height(pixbuf);
  // The decoded size is checked for both formats; for an ICO this is the first time it is known.
  if (auto sides = check_sides(width, height); !sides) return sides.error();
  // The caller is asked at most once per image: a PNG admitted by its header is not counted again.
  if (admit && !admitted) {
    if (auto room = admit(width * height * 4); !room) return room.error();
  }
  return from_pixbuf(pixbuf);
}

Result<RgbaImage> load_image_file(const std::string& path, const PixelAdmission& admit) {
  if (!g_path_is_absolute(path.c_str())) return fail("the image path must be absolute: " + path);
  // Links are followed; what they lead to must be a regular file. A FIFO or a device is refused
  // at once instead of blocking the caller until something writes to it.
  const Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return errno_error(errno).context("cannot read the image " + path);
  auto bytes = read_regular_file(file.get(), k_max_encoded_image);
  if (!bytes) return bytes.error().context("cannot read the image " + path);
  auto image = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), admit);
  if (!image) return image.error().context(path);
  return image;
}

// Copies the pixels into a temporary for the overload below, so the caller's image stays as it
// was.
GObjectPtr<GdkPixbuf> image_pixbuf(const RgbaImage& image) { return image_pixbuf(RgbaImage(image)); }

GObjectPtr<GdkPixbuf> image_pixbuf(RgbaImage&& image) {
  // The vector moves to the heap so that the GBytes can own it: its free function deletes the
  // vector once the last reference to the bytes is gone.
  auto* pixels = new std::vector<std::uint8_t>(std::move(image.rgba));
  const GBytesPtr bytes(g_bytes_new_with_free_func(pixels->data(), pixels->size(), [](gpointer data) {
    delete static_cast<std::vector<std::uint8_t>*>(data);
  }, pixels));
  return GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                static_cast<int>(image.width),
                                                                static_cast<int>(image.height),
                                                                static_cast<int>(image.width * 4)));
}

Result<void> save_png(const RgbaImage& image, const std::string& path) {
  // The pixbuf will read height rows of width * 4 bytes, so a 2 x 3 image must bring exactly 24
  // bytes.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return fail("the image's pixels do not match its size");
  }
  GError* error = nullptr;
  if (!gdk_pixbuf_save(image_pixbuf(image).get(), path.c_str(), "png", &error, nullptr)) {
    return take_error(error).context("failed to write the image " + path);
  }
  return {};
}

}  // namespace shell
