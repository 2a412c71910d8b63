/*
 * Copies a source buffer into a contiguous output by walking a StridedView. Output elements come
 * out in row-major order, and each is read at the offset plus the sum of coordinate times stride.
 * StridedCopy treats elements as unsigned integers of their width, so one walk serves every type.
 * A view planned at preparation is flattened into the node's plan by StoreView and rebuilt by
 * LoadView when EvalPlannedView copies input 0 to output 0.
 */
#include "strided_copy.h"

#include <cstring>

#include "kernel.h"

namespace corvane::tflite {
namespace {

template <typename T>
void Walk(const T* in, T* out, const StridedView& v) {
  // Rank 0 reads a single element at the offset alone.
  if (v.rank == 0) {
    out[0] = in[v.offset];
    return;
  }
  int64_t count = 1;
  for (int k = 0; k < v.rank; ++k) count *= v.dims[k];
  // Any zero dimension leaves the output empty.
  if (count == 0) return;
  int64_t coord[kMaxCopyRank] = {};
  int64_t src = v.offset;
  const int last = v.rank - 1;
  int64_t o = 0;
  while (o < count) {
    // One innermost row per pass, stepping the source by the last stride.
    for (int64_t i = 0; i < v.dims[last]; ++i) out[o++] = in[src + i * v.strides[last]];
    int k = last - 1;
    // Odometer carry: the next-outer coordinate is stepped, and on wrap its whole run of strides
    // is undone before carrying further. Dims {2,3} with strides {1,2} read 0,2,4 and then 1,3,5.
    for (; k >= 0; --k) {
      src += v.strides[k];
      if (++coord[k] < v.dims[k]) break;
      src -= coord[k] * v.strides[k];
      coord[k] = 0;
    }
    // k below zero means every coordinate wrapped, so all count elements are written.
    if (k < 0) break;
  }
}

}  // namespace

void ContiguousStrides(const std::vector<int32_t>& dims, int64_t* strides) {
  int64_t stride = 1;
  // Dims {2,3,4} give strides {12,4,1}.
  for (int k = static_cast<int>(dims.size()) - 1; k >= 0; --k) {
    strides[k] = stride;
    stride *= dims[k];
  }
}

void StridedCopy(const void* in, void* out, std::size_t element_size, const StridedView& view) {
  switch (element_size) {
    case 1: Walk(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), view); break;
    case 2: Walk(static_cast<const uint16_t*>(in), static_cast<uint16_t*>(out), view); break;
    case 4: Walk(static_cast<const uint32_t*>(in), static_cast<uint32_t*>(out), view); break;
    default: Walk(static_cast<const uint64_t*>(in), static_cast<uint64_t*>(out), view); break;
  }
}

void StoreView(const StridedView& view, std::vector<int64_t>* plan) {
  // Layout is rank, offset, kMaxCopyRank dims, then kMaxCopyRank strides, which is 18 values in
  // all.
  plan->assign(2 + 2 * kMaxCopyRank, 0);
  (*plan)[0] = view.rank;
  (*plan)[1] = view.offset;
  for (int k = 0; k < kMaxCopyRank; ++k) {
    (*plan)[2 + k] = view.dims[k];
    (*plan)[2 + kMaxCopyRank + k] = view.strides[k];
  }
}

StridedView LoadView(const std::vector<int64_t>& plan) {
  StridedView v;
  v.rank = static_cast<int>(plan[0]);
  v.offset = plan[1];
  for (int k = 0; k < kMaxCopyRank; ++k) {
    v.dims[k] = plan[2 + k];
    v.strides[k] = plan[2 + kMaxCopyRank + k];
  }
  return v;
}

bool EvalPlannedView(OpContext& ctx) {
  StridedCopy(ctx.Input(0).data, ctx.Output(0).data, ElementSize(ctx.Output(0).type), LoadView(ctx.node().plan));
  return true;
}

}  // namespace corvane::tflite
