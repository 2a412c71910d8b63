/*
 * Loads the principal components and named centroids that text slots and blending read from the
 * engine. load_pca_data copies raw component rows, while load_pca_file reads a safetensors file
 * and checks every component's length before it takes prompt_mutex to replace centroids and
 * components. Both cap the component count at kPromptSlotCount and set pca_loaded on success, and
 * request snapshots check that flag before they copy this data.
 */
#include <algorithm>

#include "engine/mlx_engine_impl.h"
#include "engine/style_text.h"

namespace mx = mlx::core;

namespace ilvarort::core {

// The mean argument is not read. components must hold used rows of kEmbeddingSize floats laid end
// to end, and a count above kPromptSlotCount stores only kPromptSlotCount rows.
bool MLXEngine::Impl::load_pca_data(const float* /*mean*/, const float* components, int count) {
  std::lock_guard<std::mutex> lock(prompt_mutex);
  const int used = std::min(count, kPromptSlotCount);
  pca_count.store(used, detail::kRelaxed);
  if (count > 0 && components != nullptr) {
    for (int l = 0; l < used; ++l) {
      std::copy_n(components + static_cast<std::size_t>(l) * kEmbeddingSize, kEmbeddingSize, pca_components[l].begin());
    }
  }
  pca_loaded.store(true, detail::kRelaxed);
  detail::PrintLine("[IlvaroRT] Loaded PCA corpus mean and principal components");
  return true;
}

bool MLXEngine::Impl::load_pca_file(const std::string& path) {
  try {
    const auto loaded = mx::load_safetensors(path).first;
    ArrayList components;
    for (int i = 0; i < kPromptSlotCount; ++i) {
      // Components are read by consecutive index and stop at the first gap. A file with
      // component_0, component_1 and component_3 loads two, and component_3 is then skipped below
      // as neither a component nor a centroid.
      auto found = loaded.find("component_" + std::to_string(i));
      if (found == loaded.end()) break;
      components.push_back(mx::astype(found->second, mx::float32));
    }
    if (components.empty()) {
      detail::PrintErrorLine("[IlvaroRT] PCA file missing required 'component_0' key (need at least one component)");
      return false;
    }
    // Evaluation runs before the lock, so decoding does not hold prompt_mutex. A failed length
    // check returns before any engine state changes.
    mx::eval(components);
    // A component is used as 768 values; a shorter one cannot be.
    for (std::size_t i = 0; i < components.size(); ++i) {
      if (components[i].size() < static_cast<std::size_t>(kEmbeddingSize)) {
        detail::PrintErrorLine("[IlvaroRT] Failed to load PCA file: component_" + std::to_string(i) + " has " +
                               std::to_string(components[i].size()) + " values (expected " +
                               std::to_string(kEmbeddingSize) + ")");
        return false;
      }
    }

    std::lock_guard<std::mutex> lock(prompt_mutex);
    named_centroids.clear();
    for (const auto& [name, value] : loaded) {
      // Any other key becomes a named centroid only with exactly kEmbeddingSize values. Its name
      // is lowered so that it matches a lowered ':name' prompt.
      if (name == "explained_variance" || name.compare(0, 10, "component_") == 0) continue;
      mx::array centroid = mx::astype(value, mx::float32);
      mx::eval(centroid);
      if (centroid.size() == static_cast<std::size_t>(kEmbeddingSize)) {
        const std::string key = detail::LowerAscii(name);
        const float* data = centroid.data<float>();
        named_centroids[key].assign(data, data + kEmbeddingSize);
        detail::PrintLine("[IlvaroRT] Loaded custom named centroid: " + key);
      } else {
        detail::PrintErrorLine("[IlvaroRT] Custom centroid '" + name + "' has wrong size: " +
                               std::to_string(centroid.size()) + " (expected " + std::to_string(kEmbeddingSize) + ")");
      }
    }
    // The flag is cleared while the rows are overwritten and set again afterwards. A component
    // longer than kEmbeddingSize contributes only its first kEmbeddingSize values.
    pca_loaded.store(false, detail::kRelaxed);
    pca_count.store(static_cast<std::int32_t>(components.size()), detail::kRelaxed);
    for (std::size_t l = 0; l < components.size(); ++l) {
      std::copy_n(components[l].data<float>(), kEmbeddingSize, pca_components[l].begin());
    }
    pca_loaded.store(true, detail::kRelaxed);
    detail::PrintLine("[IlvaroRT] Loaded PCA corpus mean and " + std::to_string(components.size()) + " components");
    return true;
  } catch (const std::exception& e) {
    detail::PrintErrorLine(std::string("[IlvaroRT] Failed to load PCA file: ") + e.what());
    return false;
  }
}

}  // namespace ilvarort::core
