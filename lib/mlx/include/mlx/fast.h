/*
 * Declares fused routines for normalization, rotary position embedding and attention. Each one
 * ends with an optional stream or device.
 */
#pragma once

#include <optional>
#include <string>

#include "mlx/array.h"
#include "mlx/stream.h"

namespace mlx::core::fast {

// weight is optional, so the call also works with no scale array.
array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice s = {});

array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps,
                 StreamOrDevice s = {});

// The two rope overloads differ only in offset: here it is a plain int, and in the next it is an
// array, so the offset can come from computed data.
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs = std::nullopt, StreamOrDevice s = {});
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs = std::nullopt, StreamOrDevice s = {});

// mask_mode is a string that defaults to empty. mask_arr and sinks are optional arrays that
// default to absent.
array scaled_dot_product_attention(const array& queries, const array& keys, const array& values, const float scale,
                                   const std::string& mask_mode = "", std::optional<array> mask_arr = {},
                                   const std::optional<array>& sinks = {}, StreamOrDevice s = {});

}  // namespace mlx::core::fast
