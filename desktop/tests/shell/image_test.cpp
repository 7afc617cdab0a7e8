#include "shell/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/fifo_watchdog.hpp"

namespace {

namespace fs = std::filesystem;

// 2 x 2 pixels, each channel distinct, alpha varied but never 0 (PNG and ICO keep them exact).
std::vector<std::uint8_t> sample_rgba() {
  return {0x10, 0x20, 0x30, 0xff, 0x40, 0x50, 0x60, 0x80, 0x70, 0x80, 0x90, 0x01, 0xa0, 0xb0, 0xc0, 0xfe};
}

std::vector<std::uint8_t> png_of(const shell::RgbaImage& image) {
  // Keeps the pixbuf alive through the save; the raw pointer below only borrows it.
  const auto owned = shell::image_pixbuf(image);
  GdkPixbuf* pixbuf = owned.get();
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  g_free(buffer);
  return bytes;
}

// Little-endian, lowest byte first, as BMP and ICO want: 40 becomes 28 00 00 00 in hex.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// An ICO as icon editors write it: one 32-bit BMP entry, rows bottom up in BGRA, then the
// all-zero AND mask.
std::vector<std::uint8_t> ico_of(const std::vector<std::uint8_t>& rgba, int side) {
  std::vector<std::uint8_t> bmp;
  put32(bmp, 40);
  put32(bmp, side);
  // An icon's BMP header counts the colour rows and the mask rows together, so a side of 2 is
  // written as a height of 4.
  put32(bmp, side * 2);
  put16(bmp, 1);
  put16(bmp, 32);
  // Compression, image size, two resolutions and two colour counts, all zero. These 24 bytes after
  // the first 16 make up the 40 announced at the start.
  for (int i = 0; i < 6; ++i) put32(bmp, 0);
  for (int row = side - 1; row >= 0; --row) {
    for (int col = 0; col < side; ++col) {
      const auto* p = &rgba[(row * side + col) * 4];
      bmp.insert(bmp.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  // The mask has one bit per pixel, so a padded row takes 4 bytes for a side of up to 32; a side
  // of 2 gives 8 bytes.
  bmp.insert(bmp.end(), std::size_t(side) * 4, 0);  // mask rows padded to 32 bits
  // The file header (reserved, type 1 for icon, one image), then the start of that image's entry:
  // width, height, colour count, reserved.
  std::vector<std::uint8_t> ico = {0, 0, 1, 0, 1, 0, static_cast<std::uint8_t>(side), static_cast<std::uint8_t>(side), 0, 0};
  put16(ico, 1);
  put16(ico, 32);
  // For a side of 2 this is 40 header bytes, 16 of pixels and 8 of mask, 64 in all.
  put32(ico, static_cast<std::uint32_t>(bmp.size()));
  // The BMP's offset in the file: 6 bytes of file header and one 16-byte entry.
  put32(ico, 22);
  ico.insert(ico.end(), bmp.begin(), bmp.end());
  return ico;
}

TEST(Image, RgbaPngAndIcoKeepPixelsAndSize) {
  auto image = shell::image_from_rgba(sample_rgba(), 2, 2);
  ASSERT_TRUE(image) << image.error().message;
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {{"png", png_of(*image)}, {"ico", ico_of(sample_rgba(), 2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = shell::decode_image(c.bytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->width, 2u);
    EXPECT_EQ(decoded->height, 2u);
    EXPECT_EQ(decoded->rgba, sample_rgba());
  }

  // Opaque formats come back with full alpha.
  GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 1);
  gdk_pixbuf_fill(rgb, 0x11223300);
  gchar* buffer = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(rgb, &buffer, &size, "png", nullptr, nullptr));
  auto opaque = shell::decode_image(std::vector<std::uint8_t>(buffer, buffer + size));
  g_free(buffer);
  g_object_unref(rgb);
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->rgba, (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0xff, 0x11, 0x22, 0x33, 0xff, 0x11, 0x22, 0x33, 0xff}));

  // The longest side allowed, either way round and decoded.
  for (const auto& [width, height] : {std::pair{4096u, 1u}, std::pair{1u, 4096u}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    auto longest = shell::image_from_rgba(std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0x7f), width, height);
    ASSERT_TRUE(longest) << longest.error().message;
    auto decoded = shell::decode_image(png_of(*longest));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->width, width);
  }
}

TEST(Image, RefusesBadSizesAndBytes) {
  std::vector<std::uint8_t> huge_png = png_of(*shell::image_from_rgba(sample_rgba(), 2, 2));
  huge_png[16] = 0;  // IHDR width 0x00??0002 -> 5000 wide
  huge_png[17] = 0;
  huge_png[18] = 0x13;
  huge_png[19] = 0x88;
  std::vector<std::uint8_t> cut_png = png_of(*shell::image_from_rgba(sample_rgba(), 2, 2));
  cut_png.resize(40);
  const struct {
    const char* what;
    shell::Result<shell::RgbaImage> result;
    std::string message;
  } cases[] = {
      {"short rgba", shell::image_from_rgba(std::vector<std::uint8_t>(15), 2, 2),
       "the image has 15 bytes of RGBA, but 2 x 2 pixels need 16"},
      {"zero side", shell::image_from_rgba({}, 0, 4), "the image is 0 x 4 pixels; each side must be between 1 and 4096"},
      // width * height * 4 would wrap in 64 bits without the side check
      {"4097 wide", shell::image_from_rgba(std::vector<std::uint8_t>(4097 * 4), 4097, 1),
       "the image is 4097 x 1 pixels; each side must be between 1 and 4096"},
      {"4097 high", shell::image_from_rgba(std::vector<std::uint8_t>(4097 * 4), 1, 4097),
       "the image is 1 x 4097 pixels; each side must be between 1 and 4096"},
      {"enormous sides", shell::image_from_rgba({}, 1ull << 40, 1ull << 40),
       "the image is 1099511627776 x 1099511627776 pixels; each side must be between 1 and 4096"},
      {"garbage", shell::decode_image(std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a'}),
       "the bytes are not a PNG or ICO image"},
      {"empty", shell::decode_image({}), "the bytes are not a PNG or ICO image"},
      {"huge png", shell::decode_image(huge_png), "the image is 5000 x 2 pixels; each side must be between 1 and 4096"},
      {"relative path", shell::load_image_file("icons/icon.png"), "the image path must be absolute: icons/icon.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message, c.message);
  }

  auto cut = shell::decode_image(cut_png);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message.rfind("the PNG image cannot be decoded: ", 0), 0u) << cut.error().message;
}

TEST(Image, LoadsFilesByAbsolutePath) {
  char pattern[] = "/tmp/image-test-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const auto png = png_of(*shell::image_from_rgba(sample_rgba(), 2, 2));
  std::ofstream(dir / "icon.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  std::ofstream(dir / "notes.png") << "not an image";

  auto loaded = shell::load_image_file((dir / "icon.png").string());
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->rgba, sample_rgba());

  auto missing = shell::load_image_file((dir / "none.png").string());
  ASSERT_FALSE(missing);
  const std::string prefix = "cannot read the image " + (dir / "none.png").string() + ": ";
  EXPECT_EQ(missing.error().message.rfind(prefix, 0), 0u) << missing.error().message;
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos) << missing.error().message;
  auto garbage = shell::load_image_file((dir / "notes.png").string());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message, (dir / "notes.png").string() + ": the bytes are not a PNG or ICO image");
  fs::create_symlink(dir / "icon.png", dir / "link.png");
  auto linked = shell::load_image_file((dir / "link.png").string());
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(linked->rgba, sample_rgba());
  fs::remove_all(dir);
}

TEST(Image, FileThatIsNoRegularFileOrTooLargeFailsAtOnce) {
  char pattern[] = "/tmp/image-test-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo.png", dir / "fifo-link.png");
  // Sparse: its size is what counts, not what it holds.
  std::ofstream(dir / "huge.png").close();
  fs::resize_file(dir / "huge.png", shell::k_max_encoded_image + 1);
  const test_support::FifoWatchdog watchdog(dir / "fifo.png");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {(dir / "fifo.png").string(), "Not a regular file"},
      {(dir / "fifo-link.png").string(), "Not a regular file"},
      {"/dev/zero", "Not a regular file"},
      {dir.string(), "Is a directory"},
      {(dir / "huge.png").string(), "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = shell::load_image_file(c.path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "cannot read the image " + c.path + ": " + c.message);
  }
  // A file of the kernel's: regular, of no size until read, and no image.
  auto status = shell::load_image_file("/proc/self/status");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "/proc/self/status: the bytes are not a PNG or ICO image");
  fs::remove_all(dir);
}

}  // namespace
