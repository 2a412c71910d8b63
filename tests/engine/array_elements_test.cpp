/*
 * Checks that CopyElements and ElementAt read an evaluated array in logical row-major order,
 * whatever its strides or broadcasting.
 */
#include "engine/array_elements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mx = mlx::core;

namespace ilvarort::core {
namespace {

// Views as a library may return them: their elements must come out in
// row-major order whatever buffer lies beneath.
TEST(ArrayElements, ViewsReadInRowMajorOrder) {
  // A 3 by 4 array holding 0 to 11 row by row.
  const mx::array base = mx::reshape(mx::arange(12, mx::int32), {3, 4});
  struct Case {
    std::string name;
    mx::array view;
    std::vector<std::int32_t> want;
  };
  // The strided slice takes rows 0 and 2 and columns 1 and 3, giving 1, 3, 9 and 11.
  const std::vector<Case> cases = {
      {"plain", base, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"transposed", mx::transpose(base), {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}},
      {"column broadcast",
       mx::broadcast_to(mx::reshape(mx::arange(3, mx::int32), {3, 1}), {3, 4}),
       {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}},
      {"scalar broadcast", mx::broadcast_to(mx::array(7, mx::int32), {2, 3}), {7, 7, 7, 7, 7, 7}},
      {"strided slice", mx::slice(base, {0, 1}, {3, 4}, {2, 2}), {1, 3, 9, 11}},
  };
  for (const Case& c : cases) {
    mx::array view = c.view;
    // Evaluated first so the view has data to read.
    mx::eval(view);
    std::vector<std::int32_t> got(view.size());
    detail::CopyElements<std::int32_t>(view, 0, got.size(), got.data());
    EXPECT_EQ(got, c.want) << c.name;
    // Reading the last element on its own must agree with the bulk copy.
    EXPECT_EQ(detail::ElementAt<std::int32_t>(view, view.size() - 1), c.want.back()) << c.name;
  }
}

}  // namespace
}  // namespace ilvarort::core
