/*
 * Manages array descriptions and their storage. Each description is shared by its arrays, and when
 * the last owner goes it is emptied and kept for reuse. Data buffers come from the size-classed
 * block cache and go back to it when released. assign validates a shape and sets row-major
 * strides. make_arrays links the outputs of one primitive through weak sibling pointers and a
 * shared list of shapes and dtypes, so outputs() can rebuild a dropped output. Views share their
 * source's buffer, and make_row_contiguous replaces a strided layout with a dense copy.
 */
#include "mlx/array.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/buffer_cache.h"
#include "core/copy_collapsed.h"
#include "core/dispatch.h"
#include "core/fail.h"
#include "core/primitive.h"
#include "core/shape_arithmetic.h"
#include "core/spare_blocks.h"
#include "mlx/transforms.h"

namespace mlx::core {

namespace detail {

namespace {

struct Descriptions {
  static void free(void* p) { delete static_cast<ArrayDesc*>(p); }
};

// The deleter of every description: it is kept for the next array.
struct GiveBack {
  // Calling release first drops the inputs, data and primitive now, rather than holding them for
  // as long as the description sits unused.
  void operator()(ArrayDesc* d) const noexcept {
    d->release();
    Spares<Descriptions>::give(d);
  }
};

}  // namespace

// acquire_block rounds nbytes up to a size class and reports it in capacity. The deleter gives the
// block back with that capacity, and if building the Buffer throws, the block is returned instead
// of leaked.
std::shared_ptr<Buffer> allocate_buffer(size_t nbytes) {
  size_t capacity = 0;
  void* p = acquire_block(nbytes, &capacity);
  try {
    return std::allocate_shared<Buffer>(SpareAllocator<Buffer>{}, p, nbytes,
                                        [capacity](void* q) { release_block(q, capacity); });
  } catch (...) {
    release_block(p, capacity);
    throw;
  }
}

std::shared_ptr<ArrayDesc> make_desc(const Shape& shape, Dtype dtype) {
  // A description that was kept is reused when one is available. If assign rejects the shape, the
  // description goes back to the spares before the error propagates.
  auto* d = static_cast<ArrayDesc*>(Spares<Descriptions>::take());
  if (d == nullptr) {
    d = new ArrayDesc(shape, dtype);
  } else {
    try {
      d->assign(shape, dtype);
    } catch (...) {
      Spares<Descriptions>::give(d);
      throw;
    }
  }
  // On failure the constructor hands d to the deleter.
  return std::shared_ptr<ArrayDesc>(d, GiveBack{}, SpareAllocator<ArrayDesc>{});
}

ArrayDesc::ArrayDesc(const Shape& shape_, Dtype dtype_) : dtype(dtype_) { assign(shape_, dtype_); }

// Every dimension is checked before any member changes, so a throw leaves a reused description as
// it was. For example, shape {2,3,4} gives strides {12,4,1} and size 24, while {0,5} gives strides
// {5,1} and size 0.
void ArrayDesc::assign(const Shape& shape_, Dtype dtype_) {
  int64_t stride = 1;
  bool overflow = false;
  size_t n = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] < 0) {
      throw std::invalid_argument("[array] Shape dimensions must be non-negative.");
    }
    // The overflow flag stays set once raised, and the wrapped product is never used because the
    // function throws first.
    overflow = overflow || __builtin_mul_overflow(stride, int64_t{shape_[i]}, &stride);
    n *= static_cast<size_t>(shape_[i]);
  }
  // Even an empty array's strides must be representable.
  if (overflow) {
    throw std::invalid_argument("[array] Shape is too large.");
  }
  // Room for the ranks most arrays have, so a kept description serves
  // the next array without growing.
  constexpr size_t kTypicalAxes = 8;
  shape.reserve(kTypicalAxes);
  strides.reserve(kTypicalAxes);
  shape.assign(shape_.begin(), shape_.end());
  // Strides are recomputed here, and the check above has ruled out overflow.
  strides.resize(shape.size());
  stride = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= shape[i];
  }
  dtype = dtype_;
  size = n;
  // Only the view and bookkeeping fields are reset here. Inputs, primitive and siblings are
  // expected empty, as release clears them before a description is kept.
  row_contiguous = true;
  ptr = nullptr;
  position = 0;
  visit = 0;
}

ArrayDesc::~ArrayDesc() { release(); }

// An input is moved into pending only when this description is its last owner. That input's own
// inputs are then cleared inside the loop, so a chain of thousands of operations unwinds
// iteratively rather than through nested destructors.
void ArrayDesc::release() noexcept {
  // Release long input chains without deep recursion.
  if (!inputs.empty()) {
    std::vector<std::shared_ptr<ArrayDesc>> pending;
    for (auto& in : inputs) {
      if (in.desc().use_count() == 1) {
        pending.push_back(in.desc());
      }
    }
    inputs.clear();
    while (!pending.empty()) {
      auto d = std::move(pending.back());
      pending.pop_back();
      for (auto& in : d->inputs) {
        if (in.desc().use_count() == 1) {
          pending.push_back(in.desc());
        }
      }
      d->inputs.clear();
    }
  }
  // Resetting data hands the buffer to its deleter once no other view shares it.
  data.reset();
  ptr = nullptr;
  primitive.reset();
  siblings.clear();
  output_specs.reset();
}

template <typename T>
void convert_into(void* dst, Dtype dtype, const T* src, size_t n) {
  using S =
      std::conditional_t<std::is_same_v<T, std::complex<float>>, complex64_t,
                         std::conditional_t<std::is_same_v<T, long long>, int64_t,
                                            std::conditional_t<std::is_same_v<T, unsigned long long>, uint64_t, T>>>;
  // S maps long long, unsigned long long and std::complex<float> to the library's own types, so
  // convert_value sees one type per kind. dispatch_all picks the destination type D from dtype,
  // and dst must hold n elements of it.
  dispatch_all(dtype, "array", [&](auto tag) {
    using D = typename decltype(tag)::type;
    D* out = static_cast<D*>(dst);
    for (size_t i = 0; i < n; ++i) {
      out[i] = convert_value<D>(static_cast<S>(src[i]));
    }
  });
}

// Explicit instantiations, one for each source element type that array constructors can pass.
#define MLX_CONVERT_INTO(T) template void convert_into<T>(void*, Dtype, const T*, size_t);
MLX_CONVERT_INTO(bool)
MLX_CONVERT_INTO(char)
MLX_CONVERT_INTO(uint8_t)
MLX_CONVERT_INTO(uint16_t)
MLX_CONVERT_INTO(uint32_t)
MLX_CONVERT_INTO(unsigned long)
MLX_CONVERT_INTO(unsigned long long)
MLX_CONVERT_INTO(int8_t)
MLX_CONVERT_INTO(int16_t)
MLX_CONVERT_INTO(int32_t)
MLX_CONVERT_INTO(long)
MLX_CONVERT_INTO(long long)
MLX_CONVERT_INTO(float16_t)
MLX_CONVERT_INTO(bfloat16_t)
MLX_CONVERT_INTO(float)
MLX_CONVERT_INTO(double)
MLX_CONVERT_INTO(complex64_t)
MLX_CONVERT_INTO(std::complex<float>)
#undef MLX_CONVERT_INTO

}  // namespace detail

void unsupported_dtype(const char* where, Dtype t) { fail(where, "Unsupported dtype " + dtype_to_string(t) + "."); }

// The buffer's size is the array's nbytes, taken from its shape and dtype.
void allocate(array& out) { out.set_data(detail::allocate_buffer(out.nbytes())); }

array::array(void* data, const Shape& shape, Dtype dtype, const Deleter& deleter)
    : desc_(detail::make_desc(shape, dtype)) {
  // Wraps memory the caller owns, and the deleter runs when the last Buffer reference goes.
  set_data(std::make_shared<detail::Buffer>(data, nbytes(), deleter));
}

array::array(const Shape& shape, Dtype dtype, std::shared_ptr<Primitive> primitive, std::vector<array> inputs)
    : desc_(detail::make_desc(shape, dtype)) {
  desc_->primitive = std::move(primitive);
  desc_->inputs = std::move(inputs);
  // Only an array made by a primitive lists itself as a sibling. A single output therefore gets an
  // empty siblings() and an outputs() of just itself.
  if (desc_->primitive) {
    desc_->siblings.push_back(desc_);
  }
}

// All outputs share the primitive, the inputs and the spec list, and dtypes must have as many
// entries as shapes. The siblings are weak, so outputs don't keep each other alive, and position
// is each output's index into siblings and specs.
std::vector<array> array::make_arrays(std::vector<Shape> shapes, const std::vector<Dtype>& dtypes,
                                      const std::shared_ptr<Primitive>& primitive, const std::vector<array>& inputs) {
  std::vector<array> outputs;
  outputs.reserve(shapes.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    outputs.push_back(array(detail::make_desc(shapes[i], dtypes[i])));
  }
  std::vector<std::weak_ptr<detail::ArrayDesc>> siblings;
  auto specs = std::make_shared<std::vector<std::pair<Shape, Dtype>>>();
  for (auto& o : outputs) {
    siblings.push_back(o.desc_);
    specs->emplace_back(o.shape(), o.dtype());
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    auto& d = *outputs[i].desc_;
    d.primitive = primitive;
    d.inputs = inputs;
    d.siblings = siblings;
    d.position = static_cast<int>(i);
    d.output_specs = specs;
  }
  return outputs;
}

int array::shape(int dim) const {
  int n = static_cast<int>(ndim());
  // A negative dim counts from the end, so with 3 dimensions -1 becomes 2.
  int d = dim < 0 ? dim + n : dim;
  if (d < 0 || d >= n) {
    throw std::invalid_argument("[array::shape] Axis " + std::to_string(dim) + " is out of bounds for array with " +
                                std::to_string(n) + " dimensions.");
  }
  return desc_->shape[d];
}

int64_t array::strides(int dim) const {
  int n = static_cast<int>(ndim());
  int d = dim < 0 ? dim + n : dim;
  if (d < 0 || d >= n) {
    throw std::invalid_argument("[array::strides] Axis out of bounds.");
  }
  return desc_->strides[d];
}

void array::eval() { mlx::core::eval({*this}); }

std::vector<array> array::siblings() const {
  std::vector<array> out;
  for (auto& w : desc_->siblings) {
    auto d = w.lock();
    // Siblings that are expired, or that are this array, are skipped.
    if (d && d != desc_) {
      out.push_back(array(d));
    }
  }
  return out;
}

std::vector<array> array::outputs() const {
  if (desc_->siblings.size() <= 1) {
    return {*this};
  }
  std::vector<array> out;
  for (size_t i = 0; i < desc_->siblings.size(); ++i) {
    auto d = desc_->siblings[i].lock();
    if (!d) {
      // An output nobody holds still needs memory to be computed into.
      auto& spec = (*desc_->output_specs)[i];
      // The rebuilt output is a fresh description with the recorded shape and dtype. It is not
      // written back into the siblings list.
      d = detail::make_desc(spec.first, spec.second);
    }
    out.push_back(array(d));
  }
  return out;
}

void array::set_data(std::shared_ptr<detail::Buffer> buffer, size_t offset_bytes) {
  // The pointer is taken before the buffer is moved into data.
  desc_->ptr = static_cast<char*>(buffer->ptr) + offset_bytes;
  desc_->data = std::move(buffer);
}

namespace {

// Whether elements at these strides lie in row-major order without gaps;
// an axis of one element takes no step, whatever its stride.
bool lie_row_major(const Shape& shape, const Strides& strides) {
  int64_t expected = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    // An axis of length 1 is exempt, so shape {2,1,3} with strides {3,99,1} still counts as
    // row-major.
    if (shape[i] != 1 && strides[i] != expected) {
      return false;
    }
    expected *= shape[i];
  }
  return true;
}

}  // namespace

void array::set_view(const array& source, int64_t offset_bytes, Strides strides) {
  // The strides must be stored before the two-argument set_view, because that call derives
  // row_contiguous from them.
  desc_->strides.assign(strides.begin(), strides.end());  // keeps the storage's room
  set_view(source, offset_bytes);
}

void array::set_view(const array& source, int64_t offset_bytes) {
  // The offset is measured from the source's pointer rather than its buffer start, so a view of a
  // view composes.
  desc_->ptr = source.desc_->ptr + offset_bytes;
  desc_->data = source.desc_->data;
  desc_->row_contiguous = lie_row_major(desc_->shape, desc_->strides);
}

void array::make_row_contiguous() {
  if (desc_->row_contiguous) {
    return;
  }
  // A fresh dense buffer receives the copy, and the old buffer is released by set_data unless
  // another view still holds it.
  auto buffer = detail::allocate_buffer(nbytes());
  Strides dense = row_major_strides(desc_->shape);
  copy_collapsed(desc_->ptr, desc_->strides, buffer->ptr, dense, desc_->shape, itemsize());
  desc_->strides = std::move(dense);
  desc_->row_contiguous = true;
  set_data(std::move(buffer));
}

void array::detach() {
  // Graph links are dropped but the data is kept, so the array becomes a leaf.
  desc_->primitive.reset();
  desc_->inputs.clear();
  desc_->siblings.clear();
  desc_->output_specs.reset();
  desc_->position = 0;
}

}  // namespace mlx::core
