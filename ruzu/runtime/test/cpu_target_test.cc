/*
 * Checks how -march=native is found in a flag string and how a compiler version, target triple,
 * feature list and flags become a short hash. The hash tests start from one base target, change a
 * single field at a time and compare the result with the base. The last test pins what the queries
 * answer when no compiler library is present.
 */
#include "ruzu/cpu_target.h"

#include <gtest/gtest.h>

namespace {

TEST(CpuTarget, MarchNativeIsAWholeToken) {
  EXPECT_TRUE(rz::uses_march_native("-O2 -march=native"));
  EXPECT_TRUE(rz::uses_march_native("\t-march=native\n"));
  EXPECT_FALSE(rz::uses_march_native("-march=native2 -O3"));
  EXPECT_FALSE(rz::uses_march_native("-march=skylake"));
  EXPECT_FALSE(rz::uses_march_native(""));
}

TEST(CpuTarget, HashCoversVersionTripleAndHostFeaturesOnlyForNative) {
  const rz::CpuTarget target{"18.1.8", "x86_64-pc-linux-gnu", {"sse4.2", "avx2", "fma"}};
  const std::string plain = rz::cpu_target_hash(target, "-O3");
  ASSERT_EQ(plain.size(), 8u);
  EXPECT_EQ(plain.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(rz::cpu_target_hash(target, ""), plain);  // flags without the token give one hash
  rz::CpuTarget other_host = target;
  other_host.features = {"sse2"};
  EXPECT_EQ(rz::cpu_target_hash(other_host, "-O3"), plain);
  // The two targets differ only in their features, which enter the hash only when the flags
  // contain -march=native.
  EXPECT_NE(rz::cpu_target_hash(other_host, "-march=native"),
            rz::cpu_target_hash(target, "-march=native"));
  rz::CpuTarget other_triple = target;
  other_triple.target_triple = "aarch64-unknown-linux-gnu";
  EXPECT_NE(rz::cpu_target_hash(other_triple, "-O3"), plain);
  EXPECT_EQ(rz::cpu_target_hash({"", "x86_64", {}}, "-march=native"), "");
}

TEST(CpuTarget, WithoutACompilerLibraryEveryQueryAnswersItsPlaceholder) {
  EXPECT_TRUE(rz::get_cpu_feature_set().empty());
  EXPECT_EQ(rz::get_cpu_toolchain_version(), "");
  EXPECT_EQ(rz::get_cpu_target_triple(), "");
  EXPECT_EQ(rz::get_cpu_target_hash("-march=native"), "");
  EXPECT_EQ(rz::get_host_cpu_name(), "unknown");
}

}  // namespace
