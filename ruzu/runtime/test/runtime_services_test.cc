/*
 * Checks what a build without CUDA answers about itself: version queries, the decoding of packed
 * version numbers, the texts of failed library loads and the folders for precompiled headers. Most
 * tests go through the object that rz::runtime() returns, while the decoding and message helpers
 * are called directly with made-up input. An unknown version comes back in three forms, an empty
 * optional, an empty text or "unknown", and callers have to tell them apart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ruzu/ruzu.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::error_of;

TEST(RuntimeVersions, AnswersOfThisNativeBuild) {
  rz::Runtime& rt = rz::runtime();
  EXPECT_EQ(rt.get_ruzu_version(), "1.19.0");
  EXPECT_EQ(rt.get_host_compiler_version(), "Clang 21.0.0");
  EXPECT_EQ(rt.get_libmathdx_version(), "");
  EXPECT_EQ(rt.get_nvrtc_version(), std::nullopt);
  EXPECT_EQ(rt.get_ruzu_clang_version(), "unknown");
  EXPECT_EQ(rt.get_llvm_version(), "unknown");
  EXPECT_EQ(rt.clang_sanitizer(), "");
  // The native runtime exports no NanoVDB version.
  EXPECT_EQ(rt.get_nanovdb_version(), "unknown");
  EXPECT_FALSE(rt.is_cuda_enabled());
  EXPECT_EQ(rt.toolkit_version(), std::nullopt);
  EXPECT_EQ(rt.driver_version(), std::nullopt);
}

TEST(RuntimeVersions, NativeVersionNumbers) {
  // The number packs the major version in thousands and the minor in tens: 12080 gives 12 and 80 /
  // 10 = 8, and 12345 gives 12 and 34 with the last digit dropped. Zero and negative numbers mean
  // that there is no version.
  const std::vector<std::pair<int32_t, std::optional<rz::Version>>> cases = {
      {12080, rz::Version{12, 8}},
      {12345, rz::Version{12, 34}},
      {13000, rz::Version{13, 0}},
      {0, std::nullopt},
      {-1, std::nullopt}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(rz::version_from_native(value), expected) << value;
  }
}

TEST(NativeLibraries, LoaderFailuresAreExplained) {
  EXPECT_EQ(error_of<rz::RuntimeFailure>([] { rz::Runtime::load_dll("/nonexistent/libnone.so"); }),
            "Failed to load the shared library '/nonexistent/libnone.so'");
  // The loader's text is passed in as a string, so the case needs no outdated libstdc++ on the
  // machine.
  const std::string glibcxx = rz::load_failure_message(
      "/opt/ruzu.so", "/lib/libstdc++.so.6: version `GLIBCXX_3.4.32' not found");
  // Only the text before the first line feed is compared here; unlike the plain message above,
  // this one ends its first line with a period.
  EXPECT_EQ(glibcxx.substr(0, glibcxx.find('\n')),
            "Failed to load the shared library '/opt/ruzu.so'.");
  EXPECT_NE(glibcxx.find("\nThe execution environment's libstdc++ runtime is older than the "
                         "version the Ruzu library was built for.\nSee "),
            std::string::npos);
  EXPECT_TRUE(glibcxx.ends_with(" for details."));
  // An opened library resolves what it exports and nothing else.
  const auto libm = rz::Runtime::load_dll("libm.so.6");
  EXPECT_NE(libm->symbol("cos"), nullptr);
  EXPECT_EQ(libm->symbol("rz_no_such_entry"), nullptr);
}

TEST(PrecompiledHeaderFolders, OnePerThreadKeptForTheRuntime) {
  rz::Runtime& rt = rz::runtime();
  const std::string first = rt.get_or_create_pch_dir();
  const std::filesystem::path path(first);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  // This holds only while nothing has yet written into the folder of the main thread.
  EXPECT_TRUE(std::filesystem::is_empty(path));
  EXPECT_TRUE(path.filename().string().starts_with("rz_pch_")) << first;
  EXPECT_EQ(rt.get_or_create_pch_dir(), first);
  std::string other;
  // Joining in the same statement makes the write to other visible before it is read, and lets the
  // check below show that the folder outlives its thread.
  std::thread([&] { other = rt.get_or_create_pch_dir(); }).join();
  EXPECT_NE(other, first);
  EXPECT_TRUE(std::filesystem::is_directory(other));
}

TEST(PrecompiledHeaderFolders, OnlyForCompilersThatUseThem) {
  // The cases put the upper boundary between 12.9 and 13.0.
  const std::vector<std::pair<std::optional<rz::Version>, bool>> cases = {
      {std::nullopt, false},
      {rz::Version{12, 9}, true},
      {rz::Version{13, 0}, false},
      {rz::Version{13, 1}, false}};
  for (const auto& [toolkit, expected] : cases) {
    EXPECT_EQ(rz::Runtime::nvrtc_uses_pch_dir(toolkit), expected);
  }
  // No CUDA toolkit and no CPU compiler library in this build.
  EXPECT_EQ(rz::runtime().get_nvrtc_pch_dir(), std::nullopt);
  EXPECT_EQ(rz::runtime().get_clang_pch_dir(), std::nullopt);
}

}  // namespace
