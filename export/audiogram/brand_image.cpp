/*
 * Loads the brand PNG and accepts it only as a 512 x 512 white mark on a transparent background,
 * returning the decoded surface owned by a ScopedImage. The size in the PNG header is read first
 * so a wrongly sized image is refused before decoding; the decoded size is checked again because
 * the header check applies only when the file starts with a PNG signature and IHDR chunk. The mark
 * check draws the image onto a fresh ARGB32 surface and inspects its premultiplied pixels.
 */
#include "export/audiogram/brand_image.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export/audiogram/big_endian.h"
#include "export/audiogram/failure.h"

namespace audiogram {
namespace {

constexpr int kBrandSize = 512;

// Closes the file on leaving scope, including when fail throws.
struct ScopedFile {
  FILE* file;
  ~ScopedFile() {
    if (file) fclose(file);
  }
};

cairo_status_t readFromFile(void* closure, unsigned char* data, unsigned int length) {
  // Cairo's stream reader wants exactly length bytes; a short read reports an error and ends the
  // decode.
  return fread(data, 1, length, static_cast<FILE*>(closure)) == length ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_READ_ERROR;
}

// The size from a PNG header, so that an image of the wrong size is refused
// without decoding (and allocating) all of it.
bool pngHeaderSize(FILE* file, uint32_t* width, uint32_t* height) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // An 8-byte signature, a 4-byte chunk length, "IHDR" at offset 12, then width at 16 and height
  // at 20.
  unsigned char header[24];
  bool ok = fread(header, 1, sizeof header, file) == sizeof header && memcmp(header, kSignature, 8) == 0 &&
            memcmp(header + 12, "IHDR", 4) == 0;
  // Rewound in every case, so the decoder starts at byte 0.
  rewind(file);
  if (!ok) return false;
  *width = readBigEndian(header + 16, 4);
  *height = readBigEndian(header + 20, 4);
  return true;
}

bool isWhiteMarkOnTransparent(cairo_surface_t* image) {
  // Drawing onto a fresh ARGB32 surface gives a known pixel layout whatever format the decoded
  // surface has.
  cairo_surface_t* bitmap = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kBrandSize, kBrandSize);
  if (cairo_surface_status(bitmap) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(bitmap);
    fail("Could not inspect the brand resource");
  }
  cairo_t* context = cairo_create(bitmap);
  cairo_set_source_surface(context, image, 0, 0);
  cairo_paint(context);
  cairo_destroy(context);
  cairo_surface_flush(bitmap);

  // Premultiplied pixels, one 32-bit word each: alpha in the top byte.
  const unsigned char* data = cairo_image_surface_get_data(bitmap);
  int stride = cairo_image_surface_get_stride(bitmap);
  auto pixel = [&](int x, int y) {
    uint32_t word;
    memcpy(&word, data + static_cast<std::ptrdiff_t>(y) * stride + x * 4, 4);
    return word;
  };
  bool ok = true;
  // All four corners must be fully transparent.
  for (auto [x, y] : {std::pair{0, 0}, {kBrandSize - 1, 0}, {0, kBrandSize - 1}, {kBrandSize - 1, kBrandSize - 1}}) {
    ok = ok && (pixel(x, y) >> 24) == 0;
  }
  int markPixels = 0;
  for (int y = 0; ok && y < kBrandSize; ++y) {
    for (int x = 0; x < kBrandSize; ++x) {
      uint32_t word = pixel(x, y);
      int alpha = static_cast<int>(word >> 24);
      // Pixels with alpha 16 or less count as background and are not checked.
      if (alpha <= 16) continue;
      ++markPixels;
      for (int shift : {16, 8, 0}) {
        int component = static_cast<int>((word >> shift) & 0xFF);
        // Premultiplied white has each colour equal to its alpha, within 8; at alpha 128 a
        // component of 100 differs by 28 and fails.
        if (std::abs(component - alpha) > 8) ok = false;
      }
    }
  }
  cairo_surface_destroy(bitmap);
  // At least 1000 mark pixels are required, so a nearly empty image is refused.
  return ok && markPixels >= 1000;
}

}  // namespace

ScopedImage::~ScopedImage() {
  if (surface_) cairo_surface_destroy(surface_);
}

ScopedImage& ScopedImage::operator=(ScopedImage&& other) noexcept {
  if (this != &other) {
    // Releases the surface held now before taking the other's.
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = other.surface_;
    other.surface_ = nullptr;
  }
  return *this;
}

ScopedImage checkBrandImage(const std::string& path) {
  // The "e" mode flag opens the file close-on-exec under glibc.
  ScopedFile file{fopen(path.c_str(), "rbe")};
  if (!file.file) fail("Could not open the brand resource");
  uint32_t headerWidth = 0;
  uint32_t headerHeight = 0;
  // A file without a recognisable PNG header passes here, and decoding decides.
  if (pngHeaderSize(file.file, &headerWidth, &headerHeight) &&
      (headerWidth != kBrandSize || headerHeight != kBrandSize)) {
    fail("The brand resource must be a 512 by 512 image");
  }
  ScopedImage image(cairo_image_surface_create_from_png_stream(readFromFile, file.file));
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) fail("Could not decode the brand resource");
  // The decoded size is checked as well, since the header check is skipped for a non-matching
  // header.
  if (cairo_image_surface_get_width(image.get()) != kBrandSize ||
      cairo_image_surface_get_height(image.get()) != kBrandSize) {
    fail("The brand resource must be a 512 by 512 image");
  }
  if (!isWhiteMarkOnTransparent(image.get())) {
    fail("The brand resource must be a white mark on a transparent background");
  }
  return image;
}

}  // namespace audiogram
