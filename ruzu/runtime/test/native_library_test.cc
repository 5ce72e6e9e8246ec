/*
 * Checks the version handshake between the runtime and a native library: a named entry point is
 * called and its answer compared with the expected version. A fixture library supplies the odd
 * answers, such as null, empty or undecodable text, and check() turns the outcome into a string so
 * that passing and failing cases fit one table.
 */
#include "ruzu/native_library.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "ruzu/errors.h"
#include "ruzu/native/runtime_core.h"

namespace {

std::string mismatch(const std::string& library, const std::string& loaded) {
  return "Version mismatch detected in the " + library +
         " native library.\n  Expected Ruzu version: 1.19.0\n  Loaded " + library +
         " library version: " + loaded +
         "\n  This may occur due to environment variables or multiple Ruzu installations.\n  "
         "Rebuild or reinstall Ruzu so the native library matches the Python package.";
}

// The message of the check's error, or "" when it passes.
std::string check(const rz::NativeLibrary& lib, const std::string& library,
                  const std::string& symbol) {
  // Catches RuntimeFailure alone; an error of another type escapes and fails the test instead of
  // passing for a message.
  try {
    rz::verify_library_version(lib, library, symbol, "1.19.0");
    return "";
  } catch (const rz::RuntimeFailure& e) {
    return e.what();
  }
}

TEST(NativeLibraryVersion, EachAnswerOfTheEntryPointGetsItsVerdict) {
  const rz::NativeLibrary lib(RUZU_VERSION_FIXTURE);
  // The comparison is exact: a trailing blank or line feed is not trimmed and counts as a
  // mismatch. The last symbol is one the fixture does not export, which has a message of its own.
  const struct {
    const char* symbol;
    const char* library;
    std::string message;
  } cases[] = {
      {"fixture_version_match", "ruzu", ""},
      {"fixture_version_null", "ruzu", "The ruzu native library returned an empty version string."},
      {"fixture_version_empty", "ruzu-clang",
       "The ruzu-clang native library returned an empty version string."},
      {"fixture_version_blank", "ruzu", mismatch("ruzu", "1.19.0 ")},
      {"fixture_version_line_feed", "ruzu", mismatch("ruzu", "1.19.0\n")},
      {"fixture_version_not_utf8", "ruzu-clang",
       "Failed to read the ruzu-clang native library version."},
      {"rz_ruzu_clang_version", "ruzu-clang",
       "The ruzu-clang native library does not export the version symbol "
       "'rz_ruzu_clang_version'."},
  };
  for (const auto& c : cases) EXPECT_EQ(check(lib, c.library, c.symbol), c.message) << c.symbol;
}

TEST(NativeLibraryVersion, AVersionThatIsNotUtf8CarriesTheDecodingErrorAsItsCause) {
  const rz::NativeLibrary lib(RUZU_VERSION_FIXTURE);
  try {
    rz::verify_library_version(lib, "ruzu", "fixture_version_not_utf8", "1.19.0");
    FAIL() << "no error";
  } catch (const rz::RuntimeFailure& e) {
    // The cast succeeds only if the thrown object also derives from std::nested_exception, as
    // std::throw_with_nested arranges. It must be tested before use, since a null pointer cannot
    // be rethrown from.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    try {
      nested->rethrow_nested();
    } catch (const rz::InvalidValue& cause) {
      EXPECT_STREQ(cause.what(), "'utf-8' codec can't decode byte 0xc3 in position 5");
    }
  }
}

TEST(NativeLibraryVersion, TheRuntimesOwnLibraryReportsThePackageVersion) {
  // The address of a function finds the library that contains it, so no path is needed.
  const rz::NativeLibrary core =
      rz::NativeLibrary::containing(reinterpret_cast<const void*>(&rz_version));
  EXPECT_EQ(check(core, "ruzu", "rz_version"), "");
}

}  // namespace
