#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mlx/dtype.h"

namespace mlx::core {

class Primitive;
class array;

using ShapeElem = int32_t;
using Shape = std::vector<ShapeElem>;
using Strides = std::vector<int64_t>;
using Deleter = std::function<void(void*)>;

namespace detail {

// One block of array memory, shared by every array that views it.
struct Buffer {
  void* ptr = nullptr;
  size_t size = 0;
  Deleter deleter;
  Buffer(void* p, size_t n, Deleter d) : ptr(p), size(n), deleter(std::move(d)) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (deleter) {
      deleter(ptr);
    }
  }
};

std::shared_ptr<Buffer> allocate_buffer(size_t nbytes);

struct ArrayDesc {
  Shape shape;
  Strides strides;
  bool row_contiguous = true;  // false for a strided view of another array's memory
  Dtype dtype;
  size_t size = 1;

  // Set once the array is computed; stays for the array's lifetime.
  std::shared_ptr<Buffer> data;
  char* ptr = nullptr;

  // The graph that computes the array; dropped after evaluation.
  std::shared_ptr<Primitive> primitive;
  std::vector<array> inputs;
  std::vector<std::weak_ptr<ArrayDesc>> siblings;  // all outputs of the primitive, this one included
  int position = 0;
  // Shapes and dtypes of all outputs, so outputs nobody holds can be remade.
  std::shared_ptr<const std::vector<std::pair<Shape, Dtype>>> output_specs;

  uint64_t visit = 0;  // graph walk marker

  ArrayDesc(const Shape& shape, Dtype dtype);
  ~ArrayDesc();

  // Describes a fresh array of this shape and dtype, keeping the storage
  // the vectors already have.
  void assign(const Shape& shape, Dtype dtype);
  // Drops the memory, the graph and the links to other outputs.
  void release() noexcept;
};

// A description for a fresh array, taken from those this thread's dropped
// arrays left where it can.
std::shared_ptr<ArrayDesc> make_desc(const Shape& shape, Dtype dtype);

template <typename T>
constexpr bool is_scalar_type_v =
    std::is_arithmetic_v<T> || std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t> ||
    std::is_same_v<T, complex64_t> || std::is_same_v<T, std::complex<float>>;

// std::vector<bool> has no data(), so bools are staged as bytes.
template <typename T>
using stored_t = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;

// Converts n values of type T into the array element type dtype at dst.
template <typename T>
void convert_into(void* dst, Dtype dtype, const T* src, size_t n);

}  // namespace detail

class array {
 public:
  template <typename T>
  requires detail::is_scalar_type_v<T>
  explicit array(T val, Dtype dtype = TypeToDtype<T>()) : array(Shape{}, dtype, nullptr, {}) { init_data(&val, 1); }

  template <typename It>
  requires(!detail::is_scalar_type_v<It>)
      array(It data, const Shape& shape, Dtype dtype = TypeToDtype<typename std::iterator_traits<It>::value_type>())
      : array(shape, dtype, nullptr, {}) {
    using T = typename std::iterator_traits<It>::value_type;
    std::vector<detail::stored_t<T>> values;
    values.reserve(size());
    for (size_t i = 0; i < size(); ++i, ++data) {
      values.push_back(*data);
    }
    init_data(values.data(), values.size());
  }

  template <typename T>
  array(std::initializer_list<T> data, Dtype dtype = TypeToDtype<T>())
      : array(Shape{static_cast<ShapeElem>(data.size())}, dtype, nullptr, {}) {
    std::vector<detail::stored_t<T>> values(data.begin(), data.end());
    init_data(values.data(), values.size());
  }

  template <typename T>
  array(std::initializer_list<T> data, const Shape& shape, Dtype dtype = TypeToDtype<T>())
      : array(shape, dtype, nullptr, {}) {
    if (data.size() != size()) {
      throw std::invalid_argument("Data size and provided shape mismatch in array construction.");
    }
    std::vector<detail::stored_t<T>> values(data.begin(), data.end());
    init_data(values.data(), values.size());
  }

  // Takes ownership of caller memory holding a dense row-major array.
  array(void* data, const Shape& shape, Dtype dtype, const Deleter& deleter);

  // An array computed by a primitive from inputs.
  array(const Shape& shape, Dtype dtype, std::shared_ptr<Primitive> primitive, std::vector<array> inputs);

  static std::vector<array> make_arrays(std::vector<Shape> shapes, const std::vector<Dtype>& dtypes,
                                        const std::shared_ptr<Primitive>& primitive, const std::vector<array>& inputs);

  explicit array(std::shared_ptr<detail::ArrayDesc> desc) : desc_(std::move(desc)) {}

  array(const array&) = default;
  array(array&&) = default;
  array& operator=(const array&) & = default;
  array& operator=(array&&) & = default;

  size_t itemsize() const { return desc_->dtype.size; }
  size_t size() const { return desc_->size; }
  size_t nbytes() const { return size() * itemsize(); }
  size_t ndim() const { return desc_->shape.size(); }
  const Shape& shape() const { return desc_->shape; }
  int shape(int dim) const;
  const Strides& strides() const { return desc_->strides; }
  int64_t strides(int dim) const;
  Dtype dtype() const { return desc_->dtype; }

  void eval();

  template <typename T>
  T item();
  template <typename T>
  T item() const;

  template <typename T>
  T* data() {
    return reinterpret_cast<T*>(desc_->ptr);
  }
  template <typename T>
  const T* data() const {
    return reinterpret_cast<const T*>(desc_->ptr);
  }

  std::uintptr_t id() const { return reinterpret_cast<std::uintptr_t>(desc_.get()); }
  bool is_available() const { return desc_->ptr != nullptr || (desc_->size == 0 && !desc_->primitive); }
  bool has_primitive() const { return desc_->primitive != nullptr; }
  Primitive& primitive() const { return *desc_->primitive; }
  const std::shared_ptr<Primitive>& primitive_ptr() const { return desc_->primitive; }
  const std::vector<array>& inputs() const { return desc_->inputs; }
  std::vector<array> siblings() const;
  std::vector<array> outputs() const;
  int position() const { return desc_->position; }

  // Internal: give the array its memory (a dense row-major block).
  void set_data(std::shared_ptr<detail::Buffer> buffer, size_t offset_bytes = 0);
  // Internal: make the array a strided view into another array's memory,
  // its first element offset_bytes from the source's.
  void set_view(const array& source, int64_t offset_bytes, Strides strides);
  // Internal: the same with the strides already written into desc()->strides.
  void set_view(const array& source, int64_t offset_bytes);
  bool is_row_contiguous() const { return desc_->row_contiguous; }
  // Internal: replace a strided view by a dense copy of its elements.
  void make_row_contiguous();
  // Internal: forget the graph once the value is known.
  void detach();
  const std::shared_ptr<detail::ArrayDesc>& desc() const { return desc_; }
  const std::shared_ptr<detail::Buffer>& buffer() const { return desc_->data; }

  bool is_same(const array& other) const { return desc_ == other.desc_; }

 private:
  template <typename T>
  void init_data(const T* values, size_t n) {
    if (n != size()) {
      throw std::invalid_argument("Data size and provided shape mismatch in array construction.");
    }
    auto buffer = detail::allocate_buffer(nbytes());
    detail::convert_into(buffer->ptr, dtype(), values, n);
    set_data(std::move(buffer));
  }

  std::shared_ptr<detail::ArrayDesc> desc_;
};

template <typename T>
T array::item() {
  if (size() != 1) {
    throw std::invalid_argument("item can only be called on arrays of size 1.");
  }
  eval();
  return *data<T>();
}

template <typename T>
T array::item() const {
  if (size() != 1) {
    throw std::invalid_argument("item can only be called on arrays of size 1.");
  }
  if (!is_available()) {
    throw std::invalid_argument("item() const can only be called on evaluated arrays.");
  }
  return *data<T>();
}

}  // namespace mlx::core
