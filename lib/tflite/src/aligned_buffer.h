// Owned memory aligned for any element type the kernels use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace corvane::tflite {

class AlignedBuffer {
 public:
  static constexpr std::size_t kAlignment = 64;

  // Keeps the contents when the buffer already holds `size` bytes or more;
  // grows (and zero-fills) otherwise.
  void Resize(std::size_t size) {
    if (size > capacity_) {
      std::unique_ptr<uint8_t[], Deleter> grown(
          static_cast<uint8_t*>(::operator new(size, std::align_val_t(kAlignment))));
      std::memset(grown.get(), 0, size);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = size;
    }
    size_ = size;
  }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Deleter {
    void operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t(kAlignment)); }
  };
  std::unique_ptr<uint8_t[], Deleter> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace corvane::tflite
