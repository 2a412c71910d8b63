/*
 * Reads and writes the safetensors layout: an 8-byte little-endian header length, then a JSON
 * header that maps each tensor name to its dtype, shape and byte offsets, with an optional string
 * map under __metadata__, then the raw tensor bytes. Loading checks the header and each entry's
 * offsets against the shape, the dtype and the file size before it reads each tensor into a fresh
 * buffer. Saving first checks and evaluates every array. It then gives out consecutive offsets in
 * the map's iteration order and writes the length, the header and the data in that same order. The
 * path overloads put file readers and writers around the stream forms.
 */
#include <nlohmann/json.hpp>

#include <limits>
#include <map>

#include "mlx/io.h"
#include "mlx/transforms.h"

namespace mlx::core {

namespace {

using json = nlohmann::json;

// A header of this many bytes or more is rejected before any memory is allocated for its text.
constexpr uint64_t kMaxHeaderLength = 100000000;

// The table is built once, on the first call, and its names are the header's dtype strings; any
// other name makes the loader throw. F8_E4M3 entries load as uint8, one byte per element, with no
// conversion.
const std::map<std::string, Dtype>& dtype_names() {
  static const std::map<std::string, Dtype> names = {
      {"BOOL", bool_},    {"U8", uint8},    {"U16", uint16},    {"U32", uint32},    {"U64", uint64},
      {"I8", int8},       {"I16", int16},   {"I32", int32},     {"I64", int64},     {"F16", float16},
      {"BF16", bfloat16}, {"F32", float32}, {"C64", complex64}, {"F8_E4M3", uint8},
  };
  return names;
}

// This is the inverse of the loader's table for the dtypes that can be saved. Any other dtype,
// float64 among them, throws, and save_safetensors relies on that throw as a check before it
// writes anything.
std::string dtype_name(Dtype t) {
  switch (t.val) {
    case Dtype::Val::bool_: return "BOOL";
    case Dtype::Val::uint8: return "U8";
    case Dtype::Val::uint16: return "U16";
    case Dtype::Val::uint32: return "U32";
    case Dtype::Val::uint64: return "U64";
    case Dtype::Val::int8: return "I8";
    case Dtype::Val::int16: return "I16";
    case Dtype::Val::int32: return "I32";
    case Dtype::Val::int64: return "I64";
    case Dtype::Val::float16: return "F16";
    case Dtype::Val::bfloat16: return "BF16";
    case Dtype::Val::float32: return "F32";
    case Dtype::Val::complex64: return "C64";
    default: throw std::invalid_argument("[save_safetensors] received invalid dtype.");
  }
}

// The position is left at the start, although the loader reads at explicit offsets anyway.
size_t stream_size(io::Reader& in) {
  in.seek(0, std::ios_base::end);
  size_t n = in.tell();
  in.seek(0, std::ios_base::beg);
  return n;
}

// Reads n bytes at an absolute offset and turns a short or failed read into an error that names
// what was being read.
void read_exactly(io::Reader& in, char* data, size_t n, size_t offset, const std::string& what) {
  in.read(data, n, offset);
  if (!in.good()) {
    throw std::runtime_error("[load_safetensors] Failed to read " + what + " from " + in.label() + ".");
  }
}

// Accepts only a list of integers in [0, INT32_MAX] and returns the element count through
// elements. For [2, 3, 4] the count is 24, an empty list gives a scalar with one element, and any
// zero dimension makes the count 0.
Shape read_shape(const json& j, const std::string& name, uint64_t& elements) {
  if (!j.is_array()) {
    throw std::runtime_error("[load_safetensors] Tensor '" + name + "' shape must be a list of integers.");
  }
  Shape shape;
  elements = 1;
  for (const auto& d : j) {
    if (!d.is_number_integer() || d.get<int64_t>() < 0 || d.get<int64_t>() > std::numeric_limits<int32_t>::max()) {
      throw std::runtime_error("[load_safetensors] Tensor '" + name + "' has an invalid shape.");
    }
    auto v = static_cast<uint64_t>(d.get<int64_t>());
    // Saturate: a count this large can never match the bytes of a file.
    elements = (v != 0 && elements > std::numeric_limits<uint64_t>::max() / v) ? std::numeric_limits<uint64_t>::max()
                                                                               : elements * v;
    shape.push_back(static_cast<int>(v));
  }
  return shape;
}

}  // namespace

// Every failure throws, so a returned result has the bytes of every tensor fully read and checked.
SafetensorsLoad load_safetensors(std::shared_ptr<io::Reader> in, StreamOrDevice) {
  if (!in || !in->is_open()) {
    throw std::runtime_error("[load_safetensors] Failed to open " + (in ? in->label() : std::string("stream")));
  }
  size_t file_size = stream_size(*in);
  uint64_t header_len = 0;
  // A file shorter than the 8-byte length prefix cannot hold a header.
  if (file_size < 8) {
    throw std::runtime_error("[load_safetensors] Invalid json header length " + in->label());
  }
  char len_bytes[8];
  read_exactly(*in, len_bytes, 8, 0, "the header length");
  // The length is little-endian: the bytes 10 00 00 00 00 00 00 00 give 16.
  for (int i = 7; i >= 0; --i) {
    header_len = (header_len << 8) | static_cast<uint8_t>(len_bytes[i]);
  }
  if (header_len == 0 || header_len >= kMaxHeaderLength) {
    throw std::runtime_error("[load_safetensors] Invalid json header length " + in->label());
  }
  // file_size is at least 8 at this point, so the subtraction cannot wrap.
  if (header_len > file_size - 8) {
    throw std::runtime_error("[load_safetensors] The JSON header is " + std::to_string(header_len) +
                             " bytes long but the file is only " + std::to_string(file_size) +
                             " bytes. Perhaps an incomplete download or corrupt file?");
  }
  std::string text(header_len, '\0');
  read_exactly(*in, text.data(), header_len, 8, "the header");
  // json::parse throws on malformed text, and the top level must be an object keyed by tensor
  // name.
  json header = json::parse(text);
  if (!header.is_object()) {
    throw std::runtime_error("[load_safetensors] Invalid json metadata " + in->label());
  }
  // Tensor offsets count from the end of the header: with a 100-byte header, offset 0 is byte 108
  // of the file.
  size_t data_start = 8 + header_len;
  size_t data_size = file_size - data_start;
  SafetensorsLoad result;
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& name = it.key();
    const json& entry = it.value();
    // null is what the saver writes for an empty map. Values must be strings, because
    // get<std::string> throws on any other type.
    if (name == "__metadata__") {
      if (entry.is_null()) {
        continue;
      }
      for (auto m = entry.begin(); m != entry.end(); ++m) {
        result.second.insert({m.key(), m.value().get<std::string>()});
      }
      continue;
    }
    // at() throws when the dtype, shape or data_offsets key is missing.
    std::string dtype_str = entry.at("dtype").get<std::string>();
    auto found = dtype_names().find(dtype_str);
    if (found == dtype_names().end()) {
      throw std::runtime_error("[safetensor] unsupported dtype" + dtype_str);
    }
    Dtype dtype = found->second;
    uint64_t elements = 0;
    Shape shape = read_shape(entry.at("shape"), name, elements);
    const json& offsets = entry.at("data_offsets");
    if (!offsets.is_array() || offsets.size() != 2) {
      throw std::runtime_error("[load_safetensors] Tensor '" + name +
                               "' data_offsets must have exactly 2 entries but has " +
                               std::to_string(offsets.is_array() ? offsets.size() : 0));
    }
    // Negative JSON integers are not unsigned, so they are rejected here and never wrap through
    // get<uint64_t>.
    if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned()) {
      throw std::runtime_error("[load_safetensors] Tensor '" + name + "' data offsets must be non-negative integers.");
    }
    uint64_t begin = offsets[0].get<uint64_t>(), end = offsets[1].get<uint64_t>();
    // The byte count comes from the shape: F32 [2, 3] needs 6 * 4 = 24 bytes, so the offsets must
    // differ by exactly 24. A saturated count always fails this check.
    uint64_t expected = elements > std::numeric_limits<uint64_t>::max() / dtype.size
                            ? std::numeric_limits<uint64_t>::max()
                            : elements * dtype.size;
    if (end < begin || end - begin != expected) {
      throw std::runtime_error("[load_safetensors] Tensor '" + name + "' invalid data offsets (" +
                               std::to_string(begin) + ", " + std::to_string(end) + "). Expecting " +
                               std::to_string(expected) + " bytes.");
    }
    // begin <= end holds here, so checking end alone keeps the read inside the data section.
    if (end > data_size) {
      throw std::runtime_error("[load_safetensors] Tensor '" + name + "' invalid data offsets (" +
                               std::to_string(begin) + ", " + std::to_string(end) +
                               ") exceeding the size of the file. Perhaps an incomplete download or corrupt file?");
    }
    // A zero-element tensor still gets a buffer, but nothing is read into it.
    auto buffer = detail::allocate_buffer(expected);
    if (expected > 0) {
      read_exactly(*in, static_cast<char*>(buffer->ptr), expected, data_start + begin, "tensor '" + name + "'");
    }
    // The array is created without data and then takes ownership of the buffer that was just
    // filled.
    array a(shape, dtype, nullptr, {});
    a.set_data(std::move(buffer));
    result.first.insert({name, a});
  }
  return result;
}

SafetensorsLoad load_safetensors(const std::string& file, StreamOrDevice s) {
  return load_safetensors(std::make_shared<io::FileReader>(file), s);
}

// Arrays and metadata are taken by value, so the caller's maps are left unchanged.
void save_safetensors(std::shared_ptr<io::Writer> out, std::unordered_map<std::string, array> arrays,
                      std::unordered_map<std::string, std::string> metadata) {
  if (!out || !out->is_open()) {
    throw std::runtime_error("[save_safetensors] Failed to open " + (out ? out->label() : std::string("stream")));
  }
  json header = json::object();
  // An empty metadata map is written as null, which the loader skips.
  if (metadata.empty()) {
    header["__metadata__"] = nullptr;
  } else {
    json m = json::object();
    for (auto& [k, v] : metadata) {
      m[k] = v;
    }
    header["__metadata__"] = m;
  }
  std::vector<array> to_eval;
  // Every array is checked for being non-empty and having a savable dtype before any byte is
  // written, so a bad entry leaves the output untouched.
  for (auto& [name, a] : arrays) {
    if (a.size() == 0) {
      throw std::invalid_argument("[save_safetensors] Cannot serialize an empty array ('" + name + "')");
    }
    dtype_name(a.dtype());
    to_eval.push_back(a);
  }
  // One eval over all the arrays computes any pending results, so data<char>() below points at
  // filled memory.
  eval(to_eval);
  // Data goes out in the map's own order, as the offsets are handed out.
  uint64_t offset = 0;
  for (auto& [name, a] : arrays) {
    json entry = json::object();
    entry["dtype"] = dtype_name(a.dtype());
    entry["shape"] = a.shape();
    // The ranges are consecutive: arrays of 24 and 8 bytes get (0, 24) and (24, 32).
    entry["data_offsets"] = {offset, offset + a.nbytes()};
    header[name] = entry;
    offset += a.nbytes();
  }
  std::string text = header.dump();
  uint64_t len = text.size();
  char len_bytes[8];
  // Little-endian encoding, which matches the loader's decode.
  for (int i = 0; i < 8; ++i) {
    len_bytes[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  }
  out->write(len_bytes, 8);
  out->write(text.data(), text.size());
  for (auto& [name, a] : arrays) {
    out->write(a.data<char>(), a.nbytes());
  }
  // Write errors are detected only once, after every write has been issued.
  if (!out->good()) {
    throw std::runtime_error("[save_safetensors] Failed to write " + out->label());
  }
}

// Appends .safetensors when the name lacks it, so w becomes w.safetensors, while w.safetensors is
// kept as it is.
void save_safetensors(std::string file, std::unordered_map<std::string, array> arrays,
                      std::unordered_map<std::string, std::string> metadata) {
  const std::string suffix = ".safetensors";
  if (file.size() < suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
    file += suffix;
  }
  auto writer = std::make_shared<io::FileWriter>(file);
  if (!writer->is_open()) {
    throw std::runtime_error("[save_safetensors] Failed to open " + file);
  }
  save_safetensors(writer, std::move(arrays), std::move(metadata));
}

}  // namespace mlx::core
