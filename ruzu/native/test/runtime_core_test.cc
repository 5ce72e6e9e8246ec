#include "ruzu/native/runtime_core.h"

#include <gtest/gtest.h>

#include <string>

#include "ruzu/native/error.h"

namespace {

class ErrorTextTest : public ::testing::Test {
 protected:
  void SetUp() override { rz_set_error_output_enabled(0); }
  void TearDown() override { rz_set_error_output_enabled(1); }
};

TEST_F(ErrorTextTest, InitAcceptsNullAndOwnVersionWithoutTouchingTheText) {
  rz::set_error_string("earlier");
  EXPECT_EQ(rz_init(nullptr), 0);
  EXPECT_EQ(rz_init("1.19.0"), 0);
  EXPECT_STREQ(rz_get_error_string(), "earlier");
  EXPECT_STREQ(rz_version(), "1.19.0");
}

TEST_F(ErrorTextTest, InitReportsAMismatchNamingBothVersions) {
  EXPECT_EQ(rz_init("1.18.0"), 1);
  EXPECT_EQ(std::string(rz_get_error_string()),
            "Version mismatch detected in Ruzu native library.\n"
            "  Expected Ruzu version: 1.18.0\n"
            "  Loaded native library version: 1.19.0\n"
            "  This may occur due to environment variables or multiple Ruzu installations.");
}

TEST_F(ErrorTextTest, LongTextIsCutToTheBuffer) {
  const std::string long_text(5000, 'x');
  rz::set_error_string("%s", long_text.c_str());
  EXPECT_EQ(std::string(rz_get_error_string()), long_text.substr(0, 4095));
}

TEST_F(ErrorTextTest, AppendAddsALineAndNeverOverflows) {
  rz::set_error_string("%s", "");
  rz::append_error_string("second %d", 2);
  EXPECT_STREQ(rz_get_error_string(), "\nsecond 2");

  const std::string almost_full(4090, 'a');
  rz::set_error_string("%s", almost_full.c_str());
  rz::append_error_string("%s", "0123456789");
  EXPECT_EQ(std::string(rz_get_error_string()), almost_full + "\n0123");

  const std::string full(4095, 'b');
  rz::set_error_string("%s", full.c_str());
  rz::append_error_string("%s", "more");
  EXPECT_EQ(std::string(rz_get_error_string()), full);
}

TEST_F(ErrorTextTest, OutputSwitchControlsPrinting) {
  testing::internal::CaptureStderr();
  rz::set_error_string("quiet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(rz_get_error_string(), "quiet");
  EXPECT_EQ(rz_is_error_output_enabled(), 0);

  rz_set_error_output_enabled(7);
  EXPECT_EQ(rz_is_error_output_enabled(), 1);
  testing::internal::CaptureStderr();
  rz::set_error_string("loud %d", 1);
  rz::append_error_string("tail");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "loud 1\ntail\n");
}

TEST(BuildQueriesTest, CompilerTextIsStableAndGpuFeaturesAreOff) {
  const char* first = rz_host_compiler_version();
  EXPECT_EQ(first, rz_host_compiler_version());
  EXPECT_STREQ(first, "Clang 21.0.0");
  for (auto query : {rz_is_cuda_enabled, rz_is_cuda_compatibility_enabled, rz_is_mathdx_enabled,
                     rz_is_cubql_enabled, rz_is_debug_enabled, rz_is_verify_fp_enabled,
                     rz_is_fast_math_enabled}) {
    EXPECT_EQ(query(), 0);
  }
}

}  // namespace
