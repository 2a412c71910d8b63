#pragma once

// The forms lib/mlx's element loops come in: the one this processor takes
// (AVX-512 where it has it), AVX2 and FMA, and the portable one. All give
// the same bits.

#include <gtest/gtest.h>

#include "lib/mlx/src/cpu_features.h"
#include "lib/mlx/src/math_dispatch.h"

namespace mlx_test {

enum class LoopForm { this_processor, avx2, portable };

constexpr LoopForm kLoopForms[] = {LoopForm::this_processor, LoopForm::avx2, LoopForm::portable};

inline const char* loop_form_name(LoopForm form) {
  switch (form) {
    case LoopForm::avx2: return "Avx2";
    case LoopForm::portable: return "Portable";
    case LoopForm::this_processor: break;
  }
  return "ThisProcessor";
}

// The loops take `form` while this lives; a processor without the form's
// instructions runs the best form it has below it.
class ScopedLoopForm {
 public:
  explicit ScopedLoopForm(LoopForm form) {
    mlx::core::force_portable_math(form == LoopForm::portable);
    mlx::core::limit_vector_level(form == LoopForm::avx2 ? mlx::core::VectorLevel::avx2
                                                         : mlx::core::VectorLevel::avx512);
  }
  ~ScopedLoopForm() {
    mlx::core::force_portable_math(false);
    mlx::core::limit_vector_level(mlx::core::VectorLevel::avx512);
  }
  ScopedLoopForm(const ScopedLoopForm&) = delete;
  ScopedLoopForm& operator=(const ScopedLoopForm&) = delete;
};

// Runs f once in each form.
template <typename F>
void in_every_loop_form(F f) {
  for (LoopForm form : kLoopForms) {
    SCOPED_TRACE(loop_form_name(form));
    ScopedLoopForm scoped(form);
    f();
  }
}

}  // namespace mlx_test
