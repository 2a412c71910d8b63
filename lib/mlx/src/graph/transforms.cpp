#include "mlx/transforms.h"

#include "core/evaluation.h"

namespace mlx::core {

void eval(std::vector<array> outputs) {
  std::lock_guard<std::mutex> lock(evaluation_mutex());
  compute_within_evaluation(outputs);
  // What the caller asked for is read through data<T>(), so it is dense.
  for (auto& out : outputs) {
    out.make_row_contiguous();
  }
}

void async_eval(std::vector<array> outputs) { eval(std::move(outputs)); }

}  // namespace mlx::core
