// Numpy-style broadcasting of up to six dimensions.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace corvane::tflite {

inline constexpr int kMaxBroadcastRank = 6;

// False when the shapes do not broadcast or exceed the supported rank.
bool BroadcastShape(const std::vector<int32_t>& a, const std::vector<int32_t>& b, std::vector<int32_t>* out);

// Element strides of `in` seen through the broadcast shape `out` (padded on
// the left to six dimensions; 0 where `in` repeats).
void BroadcastStrides(const std::vector<int32_t>& in, const std::vector<int32_t>& out,
                      int64_t strides[kMaxBroadcastRank]);
void PaddedDims(const std::vector<int32_t>& dims, int64_t padded[kMaxBroadcastRank]);

// Calls fn(out_index, input_indices) for every element of `out` in order.
template <std::size_t N, typename Fn>
void ForEachBroadcast(const std::vector<int32_t>& out, const std::array<const std::vector<int32_t>*, N>& ins, Fn&& fn) {
  int64_t d[kMaxBroadcastRank];
  PaddedDims(out, d);
  int64_t s[N][kMaxBroadcastRank];
  for (std::size_t j = 0; j < N; ++j) BroadcastStrides(*ins[j], out, s[j]);
  int64_t o = 0;
  std::array<int64_t, N> idx;
  for (int64_t i0 = 0; i0 < d[0]; ++i0)
    for (int64_t i1 = 0; i1 < d[1]; ++i1)
      for (int64_t i2 = 0; i2 < d[2]; ++i2)
        for (int64_t i3 = 0; i3 < d[3]; ++i3)
          for (int64_t i4 = 0; i4 < d[4]; ++i4) {
            std::array<int64_t, N> base;
            for (std::size_t j = 0; j < N; ++j) {
              base[j] = i0 * s[j][0] + i1 * s[j][1] + i2 * s[j][2] + i3 * s[j][3] + i4 * s[j][4];
            }
            for (int64_t i5 = 0; i5 < d[5]; ++i5) {
              for (std::size_t j = 0; j < N; ++j) idx[j] = base[j] + i5 * s[j][5];
              fn(o++, idx);
            }
          }
}

}  // namespace corvane::tflite
