// RFFT2D (power-of-two lengths, radix-2) and COMPLEX_ABS.
#include <cmath>
#include <complex>

#include "kernel.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;
using Complex = std::complex<float>;

bool IsPowerOfTwo(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// fft_length is read as exactly two integers, each a power of two no larger than 2^20.
bool FftLengths(OpContext& ctx, int* fh, int* fw) {
  std::vector<int64_t> lengths;
  if (!ReadIndices(ctx, ctx.Input(1), &lengths)) return false;
  if (lengths.size() != 2) return ctx.Fail("fft_length must hold 2 values");
  if (!IsPowerOfTwo(lengths[0]) || !IsPowerOfTwo(lengths[1]) || lengths[0] > (1 << 20) || lengths[1] > (1 << 20)) {
    return ctx.Fail("IsPowerOfTwo(fft_length) was not true (%lld, %lld)", static_cast<long long>(lengths[0]),
                    static_cast<long long>(lengths[1]));
  }
  *fh = static_cast<int>(lengths[0]);
  *fw = static_cast<int>(lengths[1]);
  return true;
}

// If fft_length is not a constant, the shape cannot be fixed yet, so kDynamic is returned before
// anything is checked or reserved.
PrepareResult PrepareRfft2D(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1) || !ctx.ExpectType(ctx.Input(0), kTfLiteFloat32)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  if (x.dims.size() < 2) {
    ctx.Fail("input must have rank 2 or more");
    return Error();
  }
  if (!ctx.ValuesKnown(ctx.Input(1))) return PrepareResult::kDynamic;
  int fh = 0;
  int fw = 0;
  if (!FftLengths(ctx, &fh, &fw)) return Error();
  // The plan stores both lengths so EvalRfft2D need not reread fft_length.
  ctx.node().plan = {fh, fw};
  // Twiddles for both lengths, then one line of work space.
  if (!ctx.ReserveScratch(2 * (static_cast<std::size_t>(fh) + fw + std::max(fh, fw)))) return Error();
  // Only the last two dims change, to fh and fw / 2 + 1. With fw = 8 there are 5 frequency bins.
  std::vector<int32_t> shape = x.dims;
  shape[shape.size() - 2] = fh;
  shape.back() = fw / 2 + 1;
  return Check(ctx.SetOutput(0, kTfLiteComplex64, std::move(shape)));
}

// Fills only the first n / 2 factors, computed in double and narrowed to float. For n = 1 nothing
// is written.
void Twiddles(int n, Complex* tw) {
  for (int k = 0; k < n / 2; ++k) {
    const double a = -2.0 * M_PI * k / n;
    tw[k] = Complex(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }
}

// In-place forward DFT of n (a power of two) values; tw[k * stride] is
// e^(-2 pi i k / n).
void Fft(Complex* v, int n, const Complex* tw, int stride = 1) {
  // Bit-reversal permutation: j tracks the bit-reversed value of i. Swapping only when i < j
  // exchanges each pair once.
  for (int i = 1, j = 0; i < n; ++i) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(v[i], v[j]);
  }
  // Iterative butterflies. With step = n / len, index k * step * stride picks e^(-2 pi i k / len)
  // from a table built for n * stride points.
  for (int len = 2; len <= n; len <<= 1) {
    const int step = n / len;
    for (int start = 0; start < n; start += len) {
      for (int k = 0; k < len / 2; ++k) {
        // Written out: std::complex's operator* takes a slow path for NaN.
        const Complex w = tw[k * step * stride];
        const Complex u = v[start + k + len / 2];
        const Complex t(w.real() * u.real() - w.imag() * u.imag(), w.real() * u.imag() + w.imag() * u.real());
        // The bottom output is written before the top value is updated, so both use the original
        // top value.
        v[start + k + len / 2] = v[start + k] - t;
        v[start + k] += t;
      }
    }
  }
}

// DFT of one real row (cropped or zero-padded to n) into n/2 + 1 bins, as
// one complex transform of half the length: z[m] = x[2m] + i x[2m+1].
void RealRowFft(const float* row, int width, int n, const Complex* tw, Complex* work, Complex* bins) {
  // An index beyond the row width, or a missing (null) row, reads as zero. This gives the zero
  // padding, and rows wider than n are cut off.
  auto at = [&](int i) { return row != nullptr && i < width ? row[i] : 0.0f; };
  // A length-1 transform has the single bin x[0].
  if (n == 1) {
    bins[0] = Complex(at(0), 0.0f);
    return;
  }
  const int half = n / 2;
  for (int m = 0; m < half; ++m) work[m] = Complex(at(2 * m), at(2 * m + 1));
  // The half-length transform borrows the length-n twiddle table with stride 2.
  Fft(work, half, tw, 2);
  for (int k = 0; k <= half; ++k) {
    // k % half wraps k = half back to index 0, so Z[half] is taken as Z[0].
    const Complex a = work[k % half];
    const Complex b = std::conj(work[(half - k) % half]);
    const Complex even = 0.5f * (a + b);
    const Complex odd_i = 0.5f * (a - b);  // i times the odd part's transform
    // X[k] = even + e^(-2 pi i k / n) * odd, with odd = -i * odd_i.
    const Complex odd(odd_i.imag(), -odd_i.real());
    // Only n / 2 twiddles are stored. At k = half the factor is e^(-i pi) = -1.
    const Complex w = k < half ? tw[k] : Complex(-1.0f, 0.0f);
    bins[k] = Complex(even.real() + w.real() * odd.real() - w.imag() * odd.imag(),
                      even.imag() + w.real() * odd.imag() + w.imag() * odd.real());
  }
}

// The twiddles are rebuilt into scratch on every evaluation. The scratch holds tw_w, then tw_h,
// then the work line.
bool EvalRfft2D(OpContext& ctx) {
  const int fh = static_cast<int>(ctx.node().plan[0]);
  const int fw = static_cast<int>(ctx.node().plan[1]);
  const TfLiteTensor& x = ctx.Input(0);
  const int in_h = x.dims[x.dims.size() - 2];
  const int in_w = x.dims.back();
  const int bins = fw / 2 + 1;
  Complex* tw_w = reinterpret_cast<Complex*>(ctx.node().scratch.data());
  Complex* tw_h = tw_w + fw;
  Complex* work = tw_h + fh;
  Twiddles(fw, tw_w);
  Twiddles(fh, tw_h);
  // A zero-sized last pair of dims gives no slices and avoids dividing by zero.
  const int64_t slices = in_h * int64_t{in_w} == 0 ? 0 : NumElements(x) / (int64_t{in_h} * in_w);
  for (int64_t s = 0; s < slices; ++s) {
    const float* in = Data<float>(x) + s * in_h * in_w;
    Complex* out = reinterpret_cast<Complex*>(ctx.Output(0).data) + s * fh * bins;
    // Input rows past in_h become zero rows, and rows past fh are never read.
    for (int h = 0; h < fh; ++h) RealRowFft(h < in_h ? in + h * in_w : nullptr, in_w, fw, tw_w, work, out + h * bins);
    // Column transforms run over every bin. They are skipped when fh is 1, since a length-1 DFT
    // changes nothing.
    for (int v = 0; v < bins && fh > 1; ++v) {
      for (int h = 0; h < fh; ++h) work[h] = out[h * bins + v];
      Fft(work, fh, tw_h);
      for (int h = 0; h < fh; ++h) out[h * bins + v] = work[h];
    }
  }
  return true;
}

// Complex64 input gives float32 output with the same dims.
PrepareResult PrepareComplexAbs(OpContext& ctx) {
  if (!ctx.ExpectCounts(1, 1) || !ctx.ExpectType(ctx.Input(0), kTfLiteComplex64)) return Error();
  return Check(ctx.SetOutput(0, kTfLiteFloat32, ctx.Input(0).dims));
}

bool EvalComplexAbs(OpContext& ctx) {
  // Complex values are read as interleaved (real, imaginary) float pairs.
  const float* in = Data<float>(ctx.Input(0));
  float* out = Data<float>(ctx.Output(0));
  for (int64_t i = 0, n = NumElements(ctx.Output(0)); i < n; ++i) {
    const float re = in[2 * i];
    const float im = in[2 * i + 1];
    out[i] = std::sqrt(re * re + im * im);
  }
  return true;
}

}  // namespace

void RegisterFourier(KernelTable& table) {
  table.Add(b::kRfft2D, {PrepareRfft2D, EvalRfft2D});
  table.Add(b::kComplexAbs, {PrepareComplexAbs, EvalComplexAbs});
}

}  // namespace corvane::tflite
