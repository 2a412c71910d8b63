// The C API over the model reader and the interpreter.
#include "tensorflow/lite/c/c_api.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "error_reporter.h"
#include "interpreter.h"
#include "model_data.h"

// The model handle shares ownership of the parsed data, so every interpreter created from it keeps
// that data alive after TfLiteModelDelete.
struct TfLiteModel {
  std::shared_ptr<const corvane::tflite::ModelData> data;
};

struct TfLiteInterpreterOptions {
  int32_t num_threads = -1;
};

struct TfLiteInterpreter {
  std::unique_ptr<corvane::tflite::Interpreter> impl;
  // Stored only: -1 unless options were given, and nothing below reads it.
  int32_t num_threads = -1;
};

namespace {

// Memory exhaustion must not unwind through the C interface.
template <typename Fn>
auto Guarded(Fn fn, decltype(fn()) on_failure) -> decltype(fn()) {
  // Only std::bad_alloc becomes on_failure, after a report. The lambda's return type fixes
  // on_failure's type, so pointer results take nullptr and status results take kTfLiteError.
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    corvane::tflite::ReportError("Out of memory.");
    return on_failure;
  }
}

}  // namespace

extern "C" {

TfLiteModel* TfLiteModelCreateFromFile(const char* model_path) {
  if (model_path == nullptr) return nullptr;
  return Guarded(
      [&]() -> TfLiteModel* {
        // ReadModelFile fills error when it returns null, and the message is passed as a "%s"
        // argument so that a percent sign in it is not read as a directive.
        std::string error;
        auto data = corvane::tflite::ReadModelFile(model_path, &error);
        if (data == nullptr) {
          corvane::tflite::ReportError("%s", error.c_str());
          return nullptr;
        }
        // If new throws, Guarded returns null and the moved data is released with the lambda's
        // locals.
        return new TfLiteModel{std::move(data)};
      },
      nullptr);
}

void TfLiteModelDelete(TfLiteModel* model) { delete model; }

TfLiteInterpreterOptions* TfLiteInterpreterOptionsCreate(void) { return new TfLiteInterpreterOptions(); }

void TfLiteInterpreterOptionsDelete(TfLiteInterpreterOptions* options) { delete options; }

void TfLiteInterpreterOptionsSetNumThreads(TfLiteInterpreterOptions* options, int32_t num_threads) {
  if (options != nullptr) options->num_threads = num_threads;
}

TfLiteInterpreter* TfLiteInterpreterCreate(const TfLiteModel* model, const TfLiteInterpreterOptions* optional_options) {
  if (model == nullptr) return nullptr;
  return Guarded(
      [&]() -> TfLiteInterpreter* {
        // Create reports its own reason before returning null; passing the shared pointer by value
        // gives the interpreter its own reference to the model data.
        auto impl = corvane::tflite::Interpreter::Create(model->data);
        if (impl == nullptr) return nullptr;
        // Should this new throw, impl still owns the interpreter and destroys it.
        auto* interpreter = new TfLiteInterpreter{std::move(impl)};
        // The kernels run on the calling thread; results never depend on this.
        if (optional_options != nullptr) interpreter->num_threads = optional_options->num_threads;
        return interpreter;
      },
      nullptr);
}

void TfLiteInterpreterDelete(TfLiteInterpreter* interpreter) { delete interpreter; }

int32_t TfLiteInterpreterGetInputTensorCount(const TfLiteInterpreter* interpreter) {
  // A null handle counts as having no inputs, so a loop over them does nothing.
  return interpreter == nullptr ? 0 : interpreter->impl->InputCount();
}

TfLiteTensor* TfLiteInterpreterGetInputTensor(const TfLiteInterpreter* interpreter, int32_t input_index) {
  // The index is checked here because Input indexes its vectors without bounds checks.
  if (interpreter == nullptr || input_index < 0 || input_index >= interpreter->impl->InputCount()) return nullptr;
  return interpreter->impl->Input(input_index);
}

TfLiteStatus TfLiteInterpreterAllocateTensors(TfLiteInterpreter* interpreter) {
  if (interpreter == nullptr) return kTfLiteError;
  // Once a call has succeeded, later calls return kTfLiteOk at once; a failed call leaves the
  // interpreter not ready, so it may be retried.
  return Guarded([&] { return interpreter->impl->AllocateTensors(); }, kTfLiteError);
}

TfLiteStatus TfLiteInterpreterInvoke(TfLiteInterpreter* interpreter) {
  if (interpreter == nullptr) return kTfLiteError;
  // Invoke before a successful AllocateTensors reports and returns kTfLiteError.
  return Guarded([&] { return interpreter->impl->Invoke(); }, kTfLiteError);
}

int32_t TfLiteInterpreterGetOutputTensorCount(const TfLiteInterpreter* interpreter) {
  return interpreter == nullptr ? 0 : interpreter->impl->OutputCount();
}

const TfLiteTensor* TfLiteInterpreterGetOutputTensor(const TfLiteInterpreter* interpreter, int32_t output_index) {
  if (interpreter == nullptr || output_index < 0 || output_index >= interpreter->impl->OutputCount()) {
    return nullptr;
  }
  return interpreter->impl->Output(output_index);
}

// Null handles and out-of-range indexes, unchecked in the real library, give
// null, 0, -1 or kTfLiteError here instead of undefined behaviour.
TfLiteType TfLiteTensorType(const TfLiteTensor* tensor) { return tensor == nullptr ? kTfLiteNoType : tensor->type; }

int32_t TfLiteTensorNumDims(const TfLiteTensor* tensor) {
  // -1 both for a null tensor and for one whose has_rank is false.
  return tensor != nullptr && tensor->has_rank ? static_cast<int32_t>(tensor->dims.size()) : -1;
}

int32_t TfLiteTensorDim(const TfLiteTensor* tensor, int32_t dim_index) {
  // For dims {1, 224, 224, 3}, index 3 gives 3, while 4 or -1 gives -1.
  if (tensor == nullptr || dim_index < 0 || static_cast<size_t>(dim_index) >= tensor->dims.size()) return -1;
  return tensor->dims[dim_index];
}

size_t TfLiteTensorByteSize(const TfLiteTensor* tensor) { return tensor == nullptr ? 0 : tensor->bytes; }

void* TfLiteTensorData(const TfLiteTensor* tensor) { return tensor == nullptr ? nullptr : tensor->data; }

// The pointer is into the tensor's own name and is valid while its interpreter lives.
const char* TfLiteTensorName(const TfLiteTensor* tensor) { return tensor == nullptr ? nullptr : tensor->name.c_str(); }

TfLiteStatus TfLiteTensorCopyFromBuffer(TfLiteTensor* tensor, const void* input_data, size_t input_data_size) {
  // The size must equal the tensor's byte size exactly: a float [1, 4] tensor takes 16 bytes, and
  // 12 or 20 gives kTfLiteError with nothing copied.
  if (tensor == nullptr || input_data_size != tensor->bytes) return kTfLiteError;
  // A zero-size copy succeeds even with null pointers, because memcpy is then never reached.
  if (input_data_size > 0 && (input_data == nullptr || tensor->data == nullptr)) return kTfLiteError;
  if (input_data_size > 0) std::memcpy(tensor->data, input_data, input_data_size);
  return kTfLiteOk;
}

TfLiteStatus TfLiteTensorCopyToBuffer(const TfLiteTensor* output_tensor, void* output_data, size_t output_data_size) {
  // The same rules hold in the other direction: the exact byte size, and null pointers only for
  // zero bytes.
  if (output_tensor == nullptr || output_data_size != output_tensor->bytes) return kTfLiteError;
  if (output_data_size > 0 && (output_data == nullptr || output_tensor->data == nullptr)) return kTfLiteError;
  if (output_data_size > 0) std::memcpy(output_data, output_tensor->data, output_data_size);
  return kTfLiteOk;
}

}  // extern "C"
