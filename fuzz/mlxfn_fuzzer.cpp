// An exported function (.mlxfn) imported and then called once with zeros of
// the signature its first trace declares, as the engine calls the model.
// The signature is read from the file's documented layout here, so a file
// whose declared inputs are too large is imported but not called.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mlx/mlx.h>

#include "fuzz/fuzz_support.h"
#include "lib/mlx/src/core/array_limit.h"

namespace mx = mlx::core;

namespace {

constexpr std::uint64_t kMostInputs = 64;
constexpr std::int64_t kMostElements = 1 << 16;  // per input

struct Signature {
  std::vector<std::string> keywords;
  std::vector<std::pair<mx::Shape, mx::Dtype>> inputs;  // positional, then keywords in name order
};

// Little-endian reads that refuse to run past the end.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  std::optional<T> Scalar() {
    if (bytes_.size() < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes_.data(), sizeof(T));
    bytes_.remove_prefix(sizeof(T));
    return value;
  }
  std::optional<std::string> String() {
    const auto length = Scalar<std::uint64_t>();
    if (!length || *length > bytes_.size()) return std::nullopt;
    std::string text(bytes_.substr(0, *length));
    bytes_.remove_prefix(*length);
    return text;
  }

 private:
  std::string_view bytes_;
};

std::optional<mx::Dtype> DtypeFromCode(std::int32_t code) {
  static const mx::Dtype kDtypes[] = {mx::bool_,   mx::uint8,   mx::uint16,   mx::uint32,   mx::uint64,
                                      mx::int8,    mx::int16,   mx::int32,    mx::int64,    mx::float16,
                                      mx::float32, mx::float64, mx::bfloat16, mx::complex64};
  if (code < 0 || code >= static_cast<std::int32_t>(std::size(kDtypes))) return std::nullopt;
  return kDtypes[code];
}

// Header (version, trace count, shapeless flag), then the first trace's
// keyword names, input ids and input signatures.
std::optional<Signature> FirstTraceSignature(std::string_view file) {
  Bytes in(file);
  if (!in.String() || !in.Scalar<std::int32_t>() || !in.Scalar<std::uint8_t>()) return std::nullopt;
  Signature signature;
  const auto keywords = in.Scalar<std::uint64_t>();
  if (!keywords || *keywords > kMostInputs) return std::nullopt;
  for (std::uint64_t i = 0; i < *keywords; ++i) {
    auto name = in.String();
    if (!name) return std::nullopt;
    signature.keywords.push_back(std::move(*name));
  }
  const auto ids = in.Scalar<std::uint64_t>();
  if (!ids || *ids > kMostInputs || *ids < *keywords) return std::nullopt;
  for (std::uint64_t i = 0; i < *ids; ++i) {
    if (!in.Scalar<std::uint64_t>()) return std::nullopt;
  }
  const auto count = in.Scalar<std::uint64_t>();
  if (!count || *count != *ids) return std::nullopt;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto ndim = in.Scalar<std::uint64_t>();
    if (!ndim || *ndim > 8) return std::nullopt;
    mx::Shape shape;
    std::int64_t elements = 1;
    for (std::uint64_t d = 0; d < *ndim; ++d) {
      const auto dim = in.Scalar<std::int32_t>();
      if (!dim || *dim < 0) return std::nullopt;
      elements *= *dim;
      if (elements > kMostElements) return std::nullopt;
      shape.push_back(*dim);
    }
    const auto code = in.Scalar<std::int32_t>();
    if (!code || !in.Scalar<std::uint8_t>()) return std::nullopt;
    const auto dtype = DtypeFromCode(*code);
    if (!dtype) return std::nullopt;
    signature.inputs.emplace_back(std::move(shape), *dtype);
  }
  return signature;
}

}  // namespace

// Below -malloc_limit_mb, so that a legal but huge graph is refused by the
// importer's own bound instead of stopping the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mx::detail::set_max_array_bytes(std::size_t{256} << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string file = ScratchDirectoryPath() + "/input.mlxfn";
  WriteInputFile(file, bytes);
  try {
    const mx::ImportedFunction function = mx::import_function(file);
    const std::optional<Signature> signature = FirstTraceSignature(bytes);
    if (!signature) return 0;
    const std::size_t positional = signature->inputs.size() - signature->keywords.size();
    mx::Args args;
    mx::Kwargs kwargs;
    for (std::size_t i = 0; i < signature->inputs.size(); ++i) {
      mx::array zeros = mx::zeros(signature->inputs[i].first, signature->inputs[i].second);
      if (i < positional) {
        args.push_back(zeros);
      } else {
        kwargs.insert_or_assign(signature->keywords[i - positional], zeros);
      }
    }
    mx::eval(function(args, kwargs));
  } catch (const std::exception&) {
    // A refused file or call: the clear error the importer promises.
  }
  return 0;
}
