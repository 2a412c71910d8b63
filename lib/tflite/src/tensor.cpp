/*
 * Maps tensor element types to byte widths and printable names, translates the file's type
 * numbering into TfLiteType, and multiplies dimensions into element counts.
 */
#include "tensor.h"

namespace corvane::tflite {

std::size_t ElementSize(TfLiteType type) {
  switch (type) {
    case kTfLiteFloat32:
    case kTfLiteInt32:
    case kTfLiteUInt32: return 4;
    case kTfLiteInt64:
    case kTfLiteUInt64:
    case kTfLiteFloat64:
    case kTfLiteComplex64: return 8;
    case kTfLiteComplex128: return 16;
    case kTfLiteFloat16:
    case kTfLiteInt16:
    case kTfLiteUInt16:
    case kTfLiteBFloat16: return 2;
    case kTfLiteUInt8:
    case kTfLiteInt8:
    case kTfLiteBool: return 1;
    // Types not listed, kTfLiteString among them, report 0 bytes.
    default: return 0;
  }
}

const char* TypeName(TfLiteType type) {
  switch (type) {
    case kTfLiteFloat32: return "FLOAT32";
    case kTfLiteInt32: return "INT32";
    case kTfLiteUInt8: return "UINT8";
    case kTfLiteInt64: return "INT64";
    case kTfLiteString: return "STRING";
    case kTfLiteBool: return "BOOL";
    case kTfLiteInt16: return "INT16";
    case kTfLiteComplex64: return "COMPLEX64";
    case kTfLiteInt8: return "INT8";
    case kTfLiteFloat16: return "FLOAT16";
    case kTfLiteFloat64: return "FLOAT64";
    // Types without a listed name, such as the unsigned 16-, 32- and 64-bit ones, print as
    // UNSUPPORTED.
    default: return "UNSUPPORTED";
  }
}

TfLiteType TypeFromFile(int8_t file_type) {
  // File values 2 to 9 coincide with the C API; the others are shifted.
  if (file_type == 0) return kTfLiteFloat32;
  if (file_type == 1) return kTfLiteFloat16;
  if (file_type >= 2 && file_type <= 9) return static_cast<TfLiteType>(file_type);
  // Shifted by one: file value 10 becomes C API value 11, and file value 22 becomes 23.
  if (file_type >= 10 && file_type <= 22) return static_cast<TfLiteType>(file_type + 1);
  // Negative values and values above 22 are unknown.
  return kTfLiteNoType;
}

int64_t NumElements(const std::vector<int32_t>& dims) {
  int64_t n = 1;
  // An empty dims list gives 1, a scalar, and any zero dimension gives 0. The product is
  // accumulated in 64 bits.
  for (int32_t d : dims) n *= d;
  return n;
}

}  // namespace corvane::tflite
