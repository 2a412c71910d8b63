// Copies of tensors seen through strides: transposes, slices, broadcasts
// and block rearrangements are all one strided walk over the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::tflite {

class OpContext;

inline constexpr int kMaxCopyRank = 8;

struct StridedView {
  int rank = 0;
  int64_t dims[kMaxCopyRank] = {};
  int64_t strides[kMaxCopyRank] = {};  // in elements of the source; may be 0 or negative
  int64_t offset = 0;
};

// Contiguous row-major strides of `dims`.
void ContiguousStrides(const std::vector<int32_t>& dims, int64_t* strides);

// out[i] = in[offset + sum(coord_k * strides_k)] in output order.
void StridedCopy(const void* in, void* out, std::size_t element_size, const StridedView& view);

// A view kept in a node's plan between preparation and running.
void StoreView(const StridedView& view, std::vector<int64_t>* plan);
StridedView LoadView(const std::vector<int64_t>& plan);

// Kernel body of the operators whose preparation planned a view of input 0.
bool EvalPlannedView(OpContext& ctx);

}  // namespace corvane::tflite
