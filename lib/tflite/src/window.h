// Output size and leading padding of a sliding window along one dimension
// (SAME puts the odd extra pad at the end).
#pragma once

namespace corvane::tflite {

class OpContext;

struct Window {
  int out = 0;
  int pad_before = 0;
};

bool ComputeWindow(OpContext& ctx, int padding, int in, int kernel, int stride, int dilation, Window* w);

}  // namespace corvane::tflite
