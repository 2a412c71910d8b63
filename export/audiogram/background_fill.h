#pragma once

#include <cstdint>

#include "export/audiogram/json_readers.h"

namespace audiogram {

// Fills an opaque BGRA frame (premultiplied, little-endian words) with the
// diagonal gradient from start (top-left) to end (bottom-right) and, over it,
// the white radial glow at (centreX, centreY) top-down: alpha 0.1 at the
// centre falling linearly to 0 at the radius. The same as painting the two
// gradients, in one pass a compiler can vectorise.
void fillGradientWithGlow(unsigned char* pixels, int stride, int width, int height, const Color& start,
                          const Color& end, double centreX, double centreY, double radius);

}  // namespace audiogram
