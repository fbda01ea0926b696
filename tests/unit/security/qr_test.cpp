#include "security/qr.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <qrencode.h>

namespace quillora::security {
namespace {

const std::string kUri =
    "otpauth://totp/Quillora:ana%40example.com?algorithm=SHA1&digits=6&issuer=Quillora&"
    "period=30&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

std::uint32_t BigEndian(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  }
  return v;
}

struct Gray {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
  bool Dark(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)] < 128; }
};

Gray Decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Gray out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return out;
  }
  image.format = PNG_FORMAT_GRAY;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return out;
  }
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

TEST(QrCodePngTest, IsA180PixelPng) {
  auto png = QrCodePng(kUri, 180);
  ASSERT_TRUE(png) << png.error().Message();
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(BigEndian(*png, 16), 180u);
  EXPECT_EQ(BigEndian(*png, 20), 180u);
}

// The picture must be the QR symbol itself: find the top-left finder pattern to learn where the
// symbol starts and how large a module is, then compare every module with the encoder's matrix.
TEST(QrCodePngTest, ShowsTheSymbolWithAQuietZone) {
  const Gray image = Decode(QrCodePng(kUri, 180).value());
  ASSERT_EQ(image.width, 180);
  ASSERT_EQ(image.height, 180);

  int origin = 0;
  while (origin < 180 && !image.Dark(origin, origin)) {
    ++origin;
  }
  int run = 0;
  while (origin + run < 180 && image.Dark(origin + run, origin)) {
    ++run;
  }
  ASSERT_EQ(run % 7, 0);  // the finder pattern's top edge is seven dark modules
  const int scale = run / 7;
  ASSERT_GE(scale, 1);
  EXPECT_GE(origin, 4 * scale);

  QRcode* code = QRcode_encodeString(kUri.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(code, nullptr);
  const int width = code->width;
  EXPECT_LE(origin + width * scale + 4 * scale, 180);
  int mismatches = 0;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool dark = (code->data[y * width + x] & 1) != 0;
      mismatches +=
          image.Dark(origin + x * scale + scale / 2, origin + y * scale + scale / 2) != dark;
    }
  }
  QRcode_free(code);
  EXPECT_EQ(mismatches, 0);

  // Nothing dark outside the symbol.
  for (int y = 0; y < 180; ++y) {
    for (int x = 0; x < 180; ++x) {
      const bool inside =
          x >= origin && x < origin + width * scale && y >= origin && y < origin + width * scale;
      if (!inside) {
        ASSERT_FALSE(image.Dark(x, y)) << x << "," << y;
      }
    }
  }
}

TEST(QrCodePngTest, FailsWhenTheCodeCannotFit) {
  EXPECT_FALSE(QrCodePng(kUri, 40));
  EXPECT_FALSE(QrCodePng(kUri, 0));
  EXPECT_FALSE(QrCodePng(std::string(4000, 'x'), 180));
}

}  // namespace
}  // namespace quillora::security
