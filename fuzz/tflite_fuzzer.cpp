// A .tflite style model created from its file, its tensors allocated and
// the interpreter invoked once on zeroed inputs, as the engine runs the
// style models. Models whose inputs or outputs are too large are created but
// neither allocated nor invoked.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <tensorflow/lite/c/c_api.h>

#include "fuzz/fuzz_support.h"
#include "lib/tflite/src/memory_limits.h"

namespace {

constexpr std::size_t kMostTensorBytes = 1 << 18;

bool SmallEnough(const TfLiteTensor* tensor) {
  return tensor != nullptr && TfLiteTensorByteSize(tensor) <= kMostTensorBytes;
}

void Run(TfLiteInterpreter* interpreter) {
  const std::int32_t inputs = TfLiteInterpreterGetInputTensorCount(interpreter);
  const std::int32_t outputs = TfLiteInterpreterGetOutputTensorCount(interpreter);
  for (std::int32_t i = 0; i < inputs; ++i) {
    if (!SmallEnough(TfLiteInterpreterGetInputTensor(interpreter, i))) return;
  }
  for (std::int32_t i = 0; i < outputs; ++i) {
    if (!SmallEnough(TfLiteInterpreterGetOutputTensor(interpreter, i))) return;
  }
  if (TfLiteInterpreterAllocateTensors(interpreter) != kTfLiteOk) return;
  for (std::int32_t i = 0; i < inputs; ++i) {
    TfLiteTensor* tensor = TfLiteInterpreterGetInputTensor(interpreter, i);
    const std::vector<char> zeros(TfLiteTensorByteSize(tensor), 0);
    TfLiteTensorCopyFromBuffer(tensor, zeros.data(), zeros.size());
  }
  if (TfLiteInterpreterInvoke(interpreter) != kTfLiteOk) return;
  for (std::int32_t i = 0; i < outputs; ++i) {
    const TfLiteTensor* tensor = TfLiteInterpreterGetOutputTensor(interpreter, i);
    std::vector<char> values(TfLiteTensorByteSize(tensor));
    TfLiteTensorCopyToBuffer(tensor, values.data(), values.size());
  }
}

}  // namespace

// Well below -malloc_limit_mb, so that a legal but huge model is refused by
// the interpreter's own bound instead of stopping the run. The tensor bound
// also bounds the time: a legal pooling window as large as its input costs
// the product of input and output sizes, and at 64K values per tensor that
// still finishes well inside the fuzzer's timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::tflite::detail::SetMemoryLimits(std::size_t{256} << 10, std::size_t{16} << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = ScratchDirectoryPath() + "/input.tflite";
  WriteInputFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
  TfLiteModel* model = TfLiteModelCreateFromFile(file.c_str());
  if (model == nullptr) return 0;
  TfLiteInterpreterOptions* options = TfLiteInterpreterOptionsCreate();
  TfLiteInterpreterOptionsSetNumThreads(options, 1);
  TfLiteInterpreter* interpreter = TfLiteInterpreterCreate(model, options);
  if (interpreter != nullptr) Run(interpreter);
  TfLiteInterpreterDelete(interpreter);
  TfLiteInterpreterOptionsDelete(options);
  TfLiteModelDelete(model);
  return 0;
}
