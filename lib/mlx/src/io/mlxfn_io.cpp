/*
 * Implements the byte format of .mlxfn files. MlxfnReader checks every read against the file size
 * taken at open and reports failures with the byte offset; MlxfnWriter writes the same fields raw
 * with no checks. Strings, shapes and vectors carry a u64 count first, and dtypes a 4-byte code
 * then a 1-byte item size. read_state and write_state walk a layout string, one character per
 * primitive state field.
 */
#include "io/mlxfn_io.h"

#include <cstring>
#include <filesystem>

namespace mlx::core {

namespace {

// Reading maps a code to kDtypes[code] while writing emits t.val, so a dtype round-trips only when
// it sits at the index equal to its val.
const Dtype kDtypes[] = {bool_, uint8, uint16,  uint32,  uint64,  int8,     int16,
                         int32, int64, float16, float32, float64, bfloat16, complex64};

}  // namespace

Dtype dtype_from_code(int32_t code) {
  if (code < 0 || code >= static_cast<int32_t>(std::size(kDtypes))) {
    throw std::invalid_argument("[import_function] Unknown dtype code " + std::to_string(code) + ".");
  }
  return kDtypes[code];
}

int32_t dtype_code(Dtype t) { return static_cast<int32_t>(t.val); }

MlxfnReader::MlxfnReader(const std::string& path) : in_(path, std::ios::binary), path_(path) {
  if (!in_.is_open()) {
    throw std::runtime_error("[import_function] Failed to open " + path);
  }
  std::error_code ec;
  // The size is taken once here; remaining() compares every later read against it.
  size_ = std::filesystem::file_size(path, ec);
  if (ec) {
    throw std::runtime_error("[import_function] Failed to open " + path);
  }
}

void MlxfnReader::fail(const std::string& what) const {
  // pos_ counts bytes consumed so far: the start of a failing read, or just past a value that
  // failed a check.
  throw std::runtime_error("[import_function] Malformed file " + path_ + " at byte " + std::to_string(pos_) + ": " +
                           what);
}

void MlxfnReader::bytes(void* dst, uint64_t n) {
  // Checked before reading, so a short file fails with a message instead of a partial read.
  if (n > remaining()) {
    fail("unexpected end of file");
  }
  in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
  if (!in_.good()) {
    fail("read error");
  }
  pos_ += n;
}

uint8_t MlxfnReader::u8() {
  uint8_t v;
  bytes(&v, 1);
  return v;
}

bool MlxfnReader::boolean() {
  uint8_t v = u8();
  if (v > 1) {
    fail("a boolean must be 0 or 1");
  }
  return v == 1;
}

// Scalars are little-endian in the file and on every supported host.
template <typename T>
T MlxfnReader::scalar() {
  T v;
  bytes(&v, sizeof(T));
  return v;
}

int32_t MlxfnReader::i32() { return scalar<int32_t>(); }
int64_t MlxfnReader::i64() { return scalar<int64_t>(); }
uint64_t MlxfnReader::u64() { return scalar<uint64_t>(); }
float MlxfnReader::f32() { return scalar<float>(); }
double MlxfnReader::f64() { return scalar<double>(); }

uint64_t MlxfnReader::count(uint64_t min_size) {
  uint64_t n = u64();
  // Division avoids overflow: with 100 bytes left and min_size 8, counts up to 12 pass and 13
  // fails; min_size 0 skips the check.
  if (min_size > 0 && n > remaining() / min_size) {
    fail("a count of " + std::to_string(n) + " runs past the end of the file");
  }
  return n;
}

std::string MlxfnReader::string() {
  uint64_t n = count(1);
  std::string s(n, '\0');
  bytes(s.data(), n);
  return s;
}

Shape MlxfnReader::shape() {
  uint64_t n = count(4);
  // Dimension values are not range-checked here.
  Shape s(n);
  for (auto& d : s) {
    d = i32();
  }
  return s;
}

Dtype MlxfnReader::dtype() {
  int32_t code = i32();
  // The size byte is read and dropped; unknown codes fail with the byte position.
  u8();  // the item size, implied by the code
  if (code < 0 || code >= static_cast<int32_t>(std::size(kDtypes))) {
    fail("unknown dtype code " + std::to_string(code));
  }
  return kDtypes[code];
}

MlxfnWriter::MlxfnWriter(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {
  if (!out_.is_open()) {
    throw std::runtime_error("[export_function] Failed to open " + path);
  }
}

void MlxfnWriter::bytes(const void* src, uint64_t n) {
  // No error check per write; callers check good() afterwards.
  out_.write(static_cast<const char*>(src), static_cast<std::streamsize>(n));
}
void MlxfnWriter::i32(int32_t v) { bytes(&v, 4); }
void MlxfnWriter::i64(int64_t v) { bytes(&v, 8); }
void MlxfnWriter::u64(uint64_t v) { bytes(&v, 8); }
void MlxfnWriter::f32(float v) { bytes(&v, 4); }
void MlxfnWriter::f64(double v) { bytes(&v, 8); }
void MlxfnWriter::string(const std::string& s) {
  u64(s.size());
  bytes(s.data(), s.size());
}
void MlxfnWriter::shape(const Shape& s) {
  u64(s.size());
  for (auto d : s) {
    i32(d);
  }
}
void MlxfnWriter::dtype(Dtype t) {
  i32(dtype_code(t));
  u8(t.size);
}

// Layout codes: i i32, f f32, d f64, b bool, u u64, t Dtype, I vec<i32>,
// L vec<i64>, U vec<u64>, s string, B vec<3 x bool>, o optional<f32>,
// v vec<tagged int/float/bool>. The last three are kept as raw bytes.
StateFields read_state(MlxfnReader& in, const std::string& layout) {
  StateFields f;
  // Each layout character consumes one field, so the result has exactly layout.size() entries.
  for (char c : layout) {
    switch (c) {
      case 'i': f.emplace_back(in.i32()); break;
      case 'f': f.emplace_back(in.f32()); break;
      case 'd': f.emplace_back(in.f64()); break;
      case 'b': f.emplace_back(in.boolean()); break;
      case 'u': f.emplace_back(in.u64()); break;
      case 't': f.emplace_back(in.dtype()); break;
      case 'I': f.emplace_back(in.shape()); break;
      case 'L': {
        std::vector<int64_t> v(in.count(8));
        for (auto& x : v) {
          x = in.i64();
        }
        f.emplace_back(std::move(v));
        break;
      }
      case 'U': {
        std::vector<uint64_t> v(in.count(8));
        for (auto& x : v) {
          x = in.u64();
        }
        f.emplace_back(std::move(v));
        break;
      }
      case 's': f.emplace_back(in.string()); break;
      case 'B': {
        // count(3) bounds n by the bytes left, so n * 3 cannot overflow and fits in the file.
        uint64_t n = in.count(3);
        RawField raw;
        raw.bytes.resize(n * 3);
        in.bytes(raw.bytes.data(), n * 3);
        f.emplace_back(std::move(raw));
        break;
      }
      case 'o': {
        // An absent value leaves bytes empty; a present one holds its 4 raw bytes.
        RawField raw;
        if (in.boolean()) {
          raw.bytes.resize(4);
          in.bytes(raw.bytes.data(), 4);
        }
        f.emplace_back(std::move(raw));
        break;
      }
      case 'v': {
        // Each element is at least 5 bytes; it is stored as one tag byte then 4 raw bytes for tags
        // 0 and 1, or one bool byte for tag 2.
        uint64_t n = in.count(5);
        RawField raw;
        for (uint64_t k = 0; k < n; ++k) {
          int32_t tag = in.i32();
          raw.bytes.push_back(static_cast<char>(tag));
          if (tag == 0 || tag == 1) {
            char b[4];
            in.bytes(b, 4);
            raw.bytes.append(b, 4);
          } else if (tag == 2) {
            raw.bytes.push_back(static_cast<char>(in.boolean()));
          } else {
            in.fail("unknown scalar argument tag " + std::to_string(tag));
          }
        }
        f.emplace_back(std::move(raw));
        break;
      }
      // Layouts come from the registry, not the file, so an unknown code is a logic_error rather
      // than a malformed-file failure.
      default: throw std::logic_error("bad state layout");
    }
  }
  return f;
}

void write_state(MlxfnWriter& out, const std::string& layout, const StateFields& f, const char* name) {
  if (f.size() != layout.size()) {
    throw std::invalid_argument(std::string("[export_function] Unable to serialize primitive ") + name);
  }
  for (size_t i = 0; i < layout.size(); ++i) {
    // Only ten codes are handled; B, o and v reach default and throw, so a primitive using them
    // can be read but not written.
    switch (layout[i]) {
      case 'i': out.i32(field_int(f, i)); break;
      case 'f': out.f32(field_float(f, i)); break;
      case 'd': out.f64(field_double(f, i)); break;
      case 'b': out.boolean(field_bool(f, i)); break;
      case 'u': out.u64(std::get<uint64_t>(f[i])); break;
      case 't': out.dtype(field_dtype(f, i)); break;
      case 'I': out.shape(field_ints(f, i)); break;
      case 'L': {
        auto v = field_int64s(f, i);
        out.u64(v.size());
        for (auto x : v) {
          out.i64(x);
        }
        break;
      }
      case 'U': {
        auto& v = std::get<std::vector<uint64_t>>(f[i]);
        out.u64(v.size());
        for (auto x : v) {
          out.u64(x);
        }
        break;
      }
      case 's': out.string(std::get<std::string>(f[i])); break;
      default: throw std::invalid_argument(std::string("[export_function] Unable to serialize primitive ") + name);
    }
  }
}

}  // namespace mlx::core
