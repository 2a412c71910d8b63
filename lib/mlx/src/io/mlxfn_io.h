#pragma once

// Byte-level reading and writing of .mlxfn files: little-endian scalars,
// strings, vectors, shapes, dtypes and primitive state by layout.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/primitive.h"
#include "mlx/array.h"

namespace mlx::core {

// Reads a file front to back; every length is checked against the bytes
// left, so no count in the file can make it read or allocate past its end.
class MlxfnReader {
 public:
  explicit MlxfnReader(const std::string& path);

  uint64_t remaining() const { return size_ - pos_; }
  uint64_t position() const { return pos_; }
  void bytes(void* dst, uint64_t n);
  uint8_t u8();
  bool boolean();
  int32_t i32();
  int64_t i64();
  uint64_t u64();
  float f32();
  double f64();
  std::string string();
  Shape shape();
  Dtype dtype();
  // A vector count, checked against the bytes left for elements of at least min_size bytes.
  uint64_t count(uint64_t min_size);
  [[noreturn]] void fail(const std::string& what) const;

 private:
  template <typename T>
  T scalar();

  std::ifstream in_;
  std::string path_;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

class MlxfnWriter {
 public:
  explicit MlxfnWriter(const std::string& path);

  bool good() const { return out_.good(); }
  uint64_t position() { return static_cast<uint64_t>(out_.tellp()); }
  void seek(uint64_t pos) { out_.seekp(static_cast<std::streamoff>(pos)); }
  void seek_end() { out_.seekp(0, std::ios_base::end); }
  void bytes(const void* src, uint64_t n);
  void u8(uint8_t v) { bytes(&v, 1); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void i32(int32_t v);
  void i64(int64_t v);
  void u64(uint64_t v);
  void f32(float v);
  void f64(double v);
  void string(const std::string& s);
  void shape(const Shape& s);
  void dtype(Dtype t);
  void flush() { out_.flush(); }

 private:
  std::ofstream out_;
};

// Reads or writes a primitive's state fields by a layout string (see the
// registry for the codes).
StateFields read_state(MlxfnReader& in, const std::string& layout);
void write_state(MlxfnWriter& out, const std::string& layout, const StateFields& fields, const char* name);

Dtype dtype_from_code(int32_t code);
int32_t dtype_code(Dtype t);

}  // namespace mlx::core
