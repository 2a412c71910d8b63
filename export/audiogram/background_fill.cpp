/*
 * Paints a diagonal colour gradient with a white radial glow over it into a 32-bit pixel frame in
 * a single pass. The per-column terms (squared horizontal distance to the glow centre and the
 * column's share of the gradient position) are computed once, each row is built in a scratch
 * vector, and the row is then copied into the frame at its stride.
 */
#include "export/audiogram/background_fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace audiogram {

void fillGradientWithGlow(unsigned char* pixels, int stride, int width, int height, const Color& start,
                          const Color& end, double centreX, double centreY, double radius) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  // t = ((x, y) . (W, H)) / |(W, H)|^2 for pixel centres, from 0 at the
  // top-left corner to 1 at the bottom-right one.
  const float scale = 1.0f / (w * w + h * h);
  const float startRgb[3] = {static_cast<float>(start.red), static_cast<float>(start.green),
                             static_cast<float>(start.blue)};
  const float stepRgb[3] = {static_cast<float>(end.red - start.red), static_cast<float>(end.green - start.green),
                            static_cast<float>(end.blue - start.blue)};
  const float cx = static_cast<float>(centreX);
  const float cy = static_cast<float>(centreY);
  // Multiplying by the inverse avoids a division per pixel.
  const float inverseRadius = 1.0f / static_cast<float>(radius);
  std::vector<float> dx2(static_cast<size_t>(width));
  std::vector<float> tx(static_cast<size_t>(width));
  for (int x = 0; x < width; ++x) {
    float px = static_cast<float>(x) + 0.5f;
    dx2[static_cast<size_t>(x)] = (px - cx) * (px - cx);
    // The column's share of t is px * W / (W^2 + H^2); in a 100 x 100 frame, column 99 (centre
    // 99.5) gives 0.4975, and with row 99 added t is 0.995.
    tx[static_cast<size_t>(x)] = px * w * scale;
  }
  std::vector<int32_t> row(static_cast<size_t>(width));
  for (int y = 0; y < height; ++y) {
    float py = static_cast<float>(y) + 0.5f;
    float dy2 = (py - cy) * (py - cy);
    float ty = py * h * scale;
    for (int x = 0; x < width; ++x) {
      float t = tx[static_cast<size_t>(x)] + ty;
      // Clamped to [0, 1] so the colour never passes either end of the gradient.
      t = t > 0.0f ? t : 0.0f;
      t = t < 1.0f ? t : 1.0f;
      float distance = std::sqrt(dx2[static_cast<size_t>(x)] + dy2);
      float fall = 1.0f - distance * inverseRadius;
      // Glow alpha is 0.1 at the centre and falls to 0 at the radius or beyond; halfway to the
      // radius it is 0.05.
      float glow = 0.1f * (fall > 0.0f ? fall : 0.0f);
      float keep = 1.0f - glow;
      // White over the gradient: colour * (1 - glow) + glow, on 0-1 channels scaled to 0-255 with
      // rounding; a red of 0 under glow 0.1 gives 0.1 * 255 + 0.5, which truncates to 26.
      int32_t red = static_cast<int32_t>(((startRgb[0] + stepRgb[0] * t) * keep + glow) * 255.0f + 0.5f);
      int32_t green = static_cast<int32_t>(((startRgb[1] + stepRgb[1] * t) * keep + glow) * 255.0f + 0.5f);
      int32_t blue = static_cast<int32_t>(((startRgb[2] + stepRgb[2] * t) * keep + glow) * 255.0f + 0.5f);
      // Alpha 0xFF in the top byte, then red, green and blue; stored little-endian, the bytes read
      // B, G, R, A.
      row[static_cast<size_t>(x)] = static_cast<int32_t>(0xFF000000u) | (red << 16) | (green << 8) | blue;
    }
    // Only width * 4 bytes are written per row, so any padding up to the stride is left as it was.
    memcpy(pixels + static_cast<ptrdiff_t>(y) * stride, row.data(), row.size() * sizeof(int32_t));
  }
}

}  // namespace audiogram
