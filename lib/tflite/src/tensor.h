// The tensor behind the C API's opaque TfLiteTensor handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aligned_buffer.h"
#include "tensorflow/lite/c/c_api_types.h"

struct TfLiteTensor {
  TfLiteType type = kTfLiteNoType;
  bool has_rank = true;
  std::vector<int32_t> dims;
  void* data = nullptr;
  std::size_t bytes = 0;
  std::string name;
  bool is_constant = false;   // data from the model file
  bool values_ready = false;  // constant, or computed once at allocation
  bool dynamic = false;       // shape known only when the graph runs
  bool quantized = false;
  corvane::tflite::AlignedBuffer storage;
};

namespace corvane::tflite {

// Bytes per element; 0 for types the interpreter does not store.
std::size_t ElementSize(TfLiteType type);
const char* TypeName(TfLiteType type);
// The C API type of a file TensorType; kTfLiteNoType when unknown.
TfLiteType TypeFromFile(int8_t file_type);

int64_t NumElements(const std::vector<int32_t>& dims);

template <typename T>
T* Data(TfLiteTensor& t) {
  return static_cast<T*>(t.data);
}
template <typename T>
const T* Data(const TfLiteTensor& t) {
  return static_cast<const T*>(t.data);
}
inline int64_t NumElements(const TfLiteTensor& t) { return NumElements(t.dims); }
inline int Rank(const TfLiteTensor& t) { return static_cast<int>(t.dims.size()); }

}  // namespace corvane::tflite
