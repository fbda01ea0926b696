/*
 * Turns text into a PNG of a QR code. QrCodePng has libqrencode build the module grid, picks a
 * whole-number scale, paints the dark modules into a one-bit bitmap and passes row pointers to
 * EncodePng. libpng hands its output to WriteToString, while a fatal error is recorded in the
 * PngSink and jumps back into EncodePng, whose false result becomes a failed Result.
 */
#include "security/qr.hpp"

#include <csetjmp>
#include <memory>
#include <vector>

#include <png.h>
#include <qrencode.h>

namespace quillora::security {

namespace {

constexpr int kQuietZoneModules = 4;

struct QrDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// One object serves as both libpng's error pointer and its I/O pointer; the string behind out
// belongs to the caller.
struct PngSink {
  std::string* out;
  const char* error = nullptr;
};

void WriteToString(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), length);
}

void FlushNothing(png_structp) {}

void OnPngError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  sink->error = message;
  // libpng requires that its error handler does not return.
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// Kept apart, with nothing in it that has a destructor, because libpng reports errors by
// longjmp back into this frame.
bool EncodePng(const std::vector<png_bytep>& rows, png_uint_32 size, PngSink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, OnPngError, OnPngWarning);
  if (png == nullptr) {
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // A later libpng failure resumes here with setjmp returning non-zero. Both png and info are set
  // before this point and not changed after it, so their values still hold and can be released.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, WriteToString, FlushNothing);
  png_set_IHDR(png, info, size, size, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> QrCodePng(std::string_view text, int sizePixels) {
  static constexpr char kWhat[] = "unable to encode QR code: ";
  if (sizePixels <= 0) {
    return Fail(std::string(kWhat) + "the image size must be positive");
  }
  const std::string input(text);
  // Version 0 lets the library take the smallest symbol that fits; the final 1 keeps letter case.
  std::unique_ptr<QRcode, QrDeleter> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) {
    return Fail(std::string(kWhat) + "the text does not fit in a QR code");
  }
  const int modules = code->width + 2 * kQuietZoneModules;
  const int scale = sizePixels / modules;
  if (scale < 1) {
    return Fail(std::string(kWhat) + std::to_string(modules) + " modules do not fit in " +
                std::to_string(sizePixels) + " pixels");
  }
  // For 21 modules in 200 pixels, the quiet zone makes 29, the scale is 6, the code is 126 pixels
  // wide and the offset is 37. Leftover pixels widen the margin, so it never falls below four
  // modules.
  const int offset = (sizePixels - scale * code->width) / 2;

  // One bit per pixel, 1 = white; rows start white and only dark modules are painted.
  const std::size_t rowBytes = (static_cast<std::size_t>(sizePixels) + 7) / 8;
  std::vector<png_byte> pixels(rowBytes * static_cast<std::size_t>(sizePixels), 0xff);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Bit 0 of each libqrencode byte is the module's colour; the others describe its role.
      if ((code->data[y * code->width + x] & 1) == 0) {
        continue;
      }
      for (int py = offset + y * scale; py < offset + (y + 1) * scale; ++py) {
        png_byte* row = pixels.data() + static_cast<std::size_t>(py) * rowBytes;
        for (int px = offset + x * scale; px < offset + (x + 1) * scale; ++px) {
          // The leftmost pixel is the top bit of its byte: px 10 clears 0x20 in row[1].
          row[px / 8] = static_cast<png_byte>(row[px / 8] & ~(0x80 >> (px % 8)));
        }
      }
    }
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(sizePixels));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = pixels.data() + i * rowBytes;
  }

  std::string png;
  PngSink sink{&png};
  if (!EncodePng(rows, static_cast<png_uint_32>(sizePixels), &sink)) {
    return Fail(std::string(kWhat) + (sink.error != nullptr ? sink.error : "PNG encoding failed"));
  }
  return png;
}

}  // namespace quillora::security
