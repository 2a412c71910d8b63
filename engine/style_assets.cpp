/*
 * Loads and frees the tokenizer and the style models that turn prompts into style tokens.
 * init_assets stops the inference thread, frees the old tokenizer and models, and then loads the
 * tokenizer and each model in turn from one base path. When that finishes, it resets vesmer_tokens
 * to the default list under prompt_mutex. The tokenizer, the text encoder and the quantiser are
 * required, and a failure on any of them returns false at once, leaving the models loaded before
 * it in place. The mapper and the two audio models are optional, and a failure on them is only
 * reported.
 */
#include <sentencepiece_processor.h>

#include "engine/mlx_engine_impl.h"

namespace ilvarort::core {

namespace {

void ReleaseStyleModel(StyleModel& style_model) {
  if (style_model.interpreter != nullptr) TfLiteInterpreterDelete(style_model.interpreter);
  if (style_model.options != nullptr) TfLiteInterpreterOptionsDelete(style_model.options);
  if (style_model.model != nullptr) TfLiteModelDelete(style_model.model);
  // Resetting to an empty StyleModel nulls all three pointers. Releasing twice, or releasing a
  // model that never loaded, therefore deletes nothing.
  style_model = StyleModel{};
}

// Reads a model and makes its one-thread interpreter. False only when the
// file does not read; a missing interpreter leaves the model unloaded.
bool LoadStyleModel(const std::string& path, StyleModel& style_model) {
  style_model.model = TfLiteModelCreateFromFile(path.c_str());
  if (style_model.model == nullptr) return false;
  // Options are created only after the file has read. A failed read returns with options and
  // interpreter still null.
  style_model.options = TfLiteInterpreterOptionsCreate();
  TfLiteInterpreterOptionsSetNumThreads(style_model.options, 1);
  style_model.interpreter = TfLiteInterpreterCreate(style_model.model, style_model.options);
  // When tensor allocation fails, only the interpreter is deleted. Model and options stay set, so
  // ReleaseStyleModel still frees them later.
  if (style_model.interpreter != nullptr && TfLiteInterpreterAllocateTensors(style_model.interpreter) != kTfLiteOk) {
    TfLiteInterpreterDelete(style_model.interpreter);
    style_model.interpreter = nullptr;
  }
  return true;
}

// Builds one log line. For input 0 with dimensions 1 and 128 it gives "  Input 0: dims=2 [1 128 ],
// type=" followed by the type's integer, with a space after every dimension. A null tensor gives a
// zero-dimension line.
std::string DescribeTensor(const char* label, int index, const TfLiteTensor* tensor) {
  std::string line = std::string("  ") + label + " " + std::to_string(index) + ": dims=";
  if (tensor == nullptr) return line + "0 [], type=0";
  const int dims = TfLiteTensorNumDims(tensor);
  line += std::to_string(dims) + " [";
  for (int d = 0; d < dims; ++d) line += std::to_string(TfLiteTensorDim(tensor, d)) + " ";
  return line + "], type=" + std::to_string(static_cast<int>(TfLiteTensorType(tensor)));
}

}  // namespace

void MLXEngine::Impl::release_style_models() {
  ReleaseStyleModel(text_encoder);
  ReleaseStyleModel(quantizer);
  ReleaseStyleModel(mapper);
  ReleaseStyleModel(audio_preprocessor);
  ReleaseStyleModel(music_encoder);
}

void MLXEngine::Impl::release_tokenizer() { tokenizer.reset(); }

bool MLXEngine::Impl::init_assets(const char* dir, const char* sub) {
  // The inference thread is stopped first, so the tokenizer and models are not freed while that
  // thread still runs.
  stop_inference_thread();
  release_tokenizer();
  release_style_models();

  // Null arguments become empty strings. With both null, base is "/" and the tokenizer is looked
  // for at "//spm.model".
  const std::string directory = dir != nullptr ? dir : "";
  const std::string subdirectory = sub != nullptr ? sub : "";
  add_log("[MLXEngine] init_assets called. dir=" + directory + ", sub=" + subdirectory);
  const std::string base = directory + "/" + subdirectory;

  // Prints the line through PrintErrorLine, logs it and yields false, so each required step can
  // return its result directly.
  auto fail = [this](const std::string& line) {
    detail::PrintErrorLine(line);
    add_log(line);
    return false;
  };

  tokenizer = std::make_unique<sentencepiece::SentencePieceProcessor>();
  std::string path = base + "/spm.model";
  add_log("[MLXEngine] Loading tokenizer from: " + path);
  const auto status = tokenizer->Load(path);
  if (!status.ok()) {
    return fail("[MLXEngine] Failed to load SPM tokenizer from " + path + ": " + status.ToString());
  }

  path = base + "/text_encoder.tflite";
  add_log("[MLXEngine] Loading text encoder from: " + path);
  if (!LoadStyleModel(path, text_encoder)) {
    return fail("[MLXEngine] Failed to load text encoder model from " + path);
  }

  path = base + "/pretrained_vector_quantizer.tflite";
  add_log("[MLXEngine] Loading quantizer from: " + path);
  if (!LoadStyleModel(path, quantizer)) {
    return fail("[MLXEngine] Failed to load quantizer model from " + path);
  }

  path = base + "/mapper.tflite";
  add_log("[MLXEngine] Loading mapper from: " + path);
  // LoadStyleModel returns true even without an interpreter, so a mapper whose tensors failed to
  // allocate is still logged as loaded.
  if (LoadStyleModel(path, mapper)) {
    add_log("[MLXEngine] Loaded mapper.tflite");
  } else {
    add_log("[MLXEngine] mapper.tflite not found at " + path + " \u2014 text embedding refinement disabled.");
  }

  // A failed audio model is printed but neither logged nor returned, so init_assets still succeeds
  // without it. Tensor shapes are logged only when an interpreter exists.
  auto load_audio_model = [&](const std::string& file, StyleModel& style_model) {
    const std::string model_path = base + "/" + file;
    if (!LoadStyleModel(model_path, style_model)) {
      detail::PrintErrorLine("Failed to load " + file + " from " + model_path);
      return;
    }
    add_log("[MLXEngine] Loaded " + file);
    if (style_model.interpreter == nullptr) return;
    const int inputs = TfLiteInterpreterGetInputTensorCount(style_model.interpreter);
    for (int i = 0; i < inputs; ++i) {
      add_log(DescribeTensor("Input", i, TfLiteInterpreterGetInputTensor(style_model.interpreter, i)));
    }
    const int outputs = TfLiteInterpreterGetOutputTensorCount(style_model.interpreter);
    for (int i = 0; i < outputs; ++i) {
      add_log(DescribeTensor("Output", i, TfLiteInterpreterGetOutputTensor(style_model.interpreter, i)));
    }
  };
  load_audio_model("audio_preprocessor.tflite", audio_preprocessor);
  load_audio_model("music_encoder.tflite", music_encoder);

  // The default tokens are written under prompt_mutex, the lock that reblend_vesmer_tokens tries,
  // so the two never write vesmer_tokens at once.
  std::lock_guard<std::mutex> lock(prompt_mutex);
  vesmer_tokens.assign(kDefaultVesmerTokensPiano.begin(), kDefaultVesmerTokensPiano.end());
  return true;
}

}  // namespace ilvarort::core
