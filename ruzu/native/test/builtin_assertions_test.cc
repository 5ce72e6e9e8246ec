#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "ruzu/native/builtin_evaluators.h"

namespace rz {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string printed(const std::function<void()>& call) {
  testing::internal::CaptureStdout();
  call();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

struct ReportCase {
  const char* name;
  std::function<void()> call;
  std::string report;
};

TEST(BuiltinAssertions, FailureReports) {
  const ReportCase cases[] = {
      {"int8", [] { rz_builtin_expect_eq_int8_int8(-1, 1); },
       "Error, expect_eq() failed:\n\t Expected: 1\n\t Actual: -1\n"},
      {"nan", [] { rz_builtin_expect_eq_float32_float32(kNaN, kNaN); },
       "Error, expect_eq() failed:\n\t Expected: nan\n\t Actual: nan\n"},
      {"vec3i",
       [] {
         vec3i a(1, 2, 3), e(1, 2, 4);
         rz_builtin_expect_eq_vec3i_vec3i(a, e);
       },
       "Error, expect_eq() failed:\n\t Expected: 1 2 4 \n\t Actual: 1 2 3 \n"},
      {"bool", [] { rz_builtin_expect_eq_bool_bool(false, true); },
       "Error, expect_eq() failed:\n\t Expected: True\n\t Actual: False\n"},
      {"uint64", [] { rz_builtin_expect_eq_uint64_uint64(18446744073709551615ull, 0); },
       "Error, expect_eq() failed:\n\t Expected: 0\n\t Actual: 18446744073709551615\n"},
      {"mat22f",
       [] {
         mat22f a = mat22f::identity(), e(1, 0, 0, 2);
         rz_builtin_expect_eq_mat22f_mat22f(a, e);
       },
       "Error, expect_eq() failed:\n\t Expected: 1 0 \n0 2 \n\t Actual: 1 0 \n0 1 \n"},
      {"transform",
       [] {
         transformd a(vec3d(1, 2, 3), quatd(0, 0, 0, 1)), e(vec3d(1, 2, 3), quatd(0, 0, 1, 0));
         rz_builtin_expect_eq_transformd_transformd(a, e);
       },
       "Error, expect_eq() failed:\n\t Expected: (1 2 3) (0 0 1 0)\n\t Actual: (1 2 3) (0 0 0 "
       "1)\n"},
      {"double component in single precision",
       [] {
         vec2d a(1e39, 1e-50), e(0, 0);
         rz_builtin_expect_eq_vec2d_vec2d(a, e);
       },
       "Error, expect_eq() failed:\n\t Expected: 0 0 \n\t Actual: inf 0 \n"},
      {"near scalar", [] { rz_builtin_expect_near_float32_float32_float32(1.0f, 1.5f, 0.25f); },
       "Error, expect_near() failed with tolerance 0.25\n    Expected: 1.5\n    Actual: 1\n"
       "    Absolute difference: 0.5\n"},
      {"near negative tolerance",
       [] { rz_builtin_expect_near_float64_float64_float64(2.0, 2.0, -1.0); },
       "Error, expect_near() failed with tolerance -1\n    Expected: 2\n    Actual: 2\n"
       "    Absolute difference: 0\n"},
      {"near matrix",
       [] {
         mat22d a(1, 2, 3, 4), e(1, 2.5, 3, 3);
         rz_builtin_expect_near_mat22d_mat22d_float64(a, e, 0.1);
       },
       "Error, expect_near() failed with tolerance 0.1\n    Expected: 1 2.5 \n3 3 \n"
       "    Actual: 1 2 \n3 4 \n    Max absolute difference: 1\n"},
      {"double scalar keeps its precision",
       [] { rz_builtin_expect_near_float64_float64_float64(1e39, 0.0, 1.0); },
       "Error, expect_near() failed with tolerance 1\n    Expected: 0\n    Actual: 1e+39\n"
       "    Absolute difference: 1e+39\n"},
  };
  for (const ReportCase& c : cases) EXPECT_EQ(printed(c.call), c.report) << c.name;
}

TEST(BuiltinAssertions, PassingAssertionsPrintNothing) {
  const std::function<void()> passing[] = {
      [] { rz_builtin_expect_eq_float32_float32(0.0f, -0.0f); },
      [] { rz_builtin_expect_near_float32_float32_float32(1.0f, 1.5f, 0.5f); },
      [] { rz_builtin_expect_near_float32_float32_float32(kNaN, 1.0f, 0.1f); },
      [] { rz_builtin_expect_near_float32_float32_float32(1.0f, 5.0f, kNaN); },
      [] {
        vec2f a(1, kNaN), e(1, 0);
        rz_builtin_expect_near_vec2f_vec2f_float32(a, e, 0.1f);
      },
      [] {
        // The single-precision 3-vector starts from the first difference: all NaN passes.
        vec3f a(kNaN, kNaN, kNaN), e(0, 0, 0);
        rz_builtin_expect_near_vec3f_vec3f_float32(a, e, -1.0f);
      },
      [] {
        quatd q(0, 0, 0, 1);
        rz_builtin_expect_eq_quatd_quatd(q, q);
      },
  };
  for (const auto& call : passing) EXPECT_EQ(printed(call), "");
  // Another vector with all-NaN differences fails a negative tolerance: its maximum starts at 0.
  EXPECT_NE(printed([] {
              vec3d a(std::nan(""), std::nan(""), std::nan("")), e(0, 0, 0);
              rz_builtin_expect_near_vec3d_vec3d_float64(a, e, -1.0);
            }),
            "");
}

}  // namespace
}  // namespace rz
