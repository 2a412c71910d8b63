#pragma once

#include <string>

#include <cairo.h>

namespace audiogram {

// The decoded 512 x 512 brand image, held for the whole render.
class ScopedImage {
 public:
  explicit ScopedImage(cairo_surface_t* surface = nullptr) : surface_(surface) {}
  ~ScopedImage();
  ScopedImage(ScopedImage&& other) noexcept : surface_(other.surface_) { other.surface_ = nullptr; }
  ScopedImage& operator=(ScopedImage&& other) noexcept;
  ScopedImage(const ScopedImage&) = delete;
  ScopedImage& operator=(const ScopedImage&) = delete;

  cairo_surface_t* get() const { return surface_; }

 private:
  cairo_surface_t* surface_;
};

// Decodes the brand image and checks that it is a 512 x 512 white mark on a
// transparent background.
ScopedImage checkBrandImage(const std::string& path);

}  // namespace audiogram
