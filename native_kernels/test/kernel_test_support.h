// What the compiled-kernel tests share: arrays from values and the finite-difference check of an
// adjoint.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ruzu/array.h"

namespace rirura::native_kernels {

template <class T>
rz::array<T> arr(std::vector<T> v) {
  return rz::from_values<T>(std::span<const T>(v));
}

inline rz::array<int32_t> arr2d(std::vector<int32_t> v, int64_t rows) {
  return rz::array<int32_t>(arr(std::move(v)).reshape({rows, 2}));
}

// Fourth-order central differences of `loss` in every listed float (over the steps the float
// actually took), against the adjoint the caller computed. The kernels round in single
// precision: the wide step keeps that rounding small beside the step, the fourth order keeps the
// truncation small beside the tolerance.
template <class Loss>
void expect_gradient(std::vector<float*> values, const std::vector<float>& adjoint, Loss loss,
                     const std::string& what) {
  ASSERT_EQ(values.size(), adjoint.size());
  constexpr float kStep = 1e-2f;
  for (size_t i = 0; i < values.size(); ++i) {
    float& v = *values[i];
    const float kept = v;
    auto at_offset = [&](float offset) {
      v = kept + offset;
      const double value = loss();
      return std::pair<double, double>(value, double(v));
    };
    const auto [up, x_up] = at_offset(kStep);
    const auto [down, x_down] = at_offset(-kStep);
    const auto [up2, x_up2] = at_offset(2 * kStep);
    const auto [down2, x_down2] = at_offset(-2 * kStep);
    v = kept;
    const double near = (up - down) / (x_up - x_down), far = (up2 - down2) / (x_up2 - x_down2);
    const double want = (4 * near - far) / 3;
    EXPECT_NEAR(adjoint[i], want, 5e-3 * (1 + std::abs(want))) << what << " " << i;
  }
}

}  // namespace rirura::native_kernels
