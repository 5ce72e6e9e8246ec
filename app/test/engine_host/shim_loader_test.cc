// The shim loader when the shim cannot be used: a missing file, a library without every entry
// point, no bundle at all. Each call then fails in the caller's record, never by crashing.
#include "app/engine_host/shim_loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace yarvel::app::engine_host {
namespace {

// Owns one error record and frees its strings at the end of the scope. The braces start it zeroed,
// so the clear also works when no call filled it.
struct Record {
  yl_py_error error{};
  ~Record() { ShimLoader::yl_py_error_clear(&error); }
};

// The first check stops this helper before a null type is read as a string. Message and traceback
// must both hold the reason.
void expectLoadError(const yl_py_error& error, const std::string& reason) {
  ASSERT_NE(error.type, nullptr);
  EXPECT_STREQ(error.type, "PythonLoadError");
  EXPECT_EQ(std::string(error.message), reason);
  EXPECT_EQ(std::string(error.traceback), reason);
}

TEST(ShimLoader, AMissingShimFailsEveryCallWithTheLoadersReason) {
  ShimLoader loader("/nonexistent/lib/libYarvelPythonShim.so");
  Record first;
  // Calls that return a pointer fail with null, and those that return a status fail with -1.
  EXPECT_EQ(loader.yl_py_call_json("m", "f", nullptr, &first.error), nullptr);
  const std::string reason = first.error.message;
  EXPECT_NE(reason.find("libYarvelPythonShim.so"), std::string::npos) << reason;
  expectLoadError(first.error, reason);
  // The record is cleared before it is filled again; the reason stays the same.
  Record second;
  // Allocated with strdup because clearing the record frees it; a literal would not do.
  second.error.type = strdup("Stale");
  EXPECT_EQ(loader.yl_py_exec("pass", &second.error), -1);
  expectLoadError(second.error, reason);
  EXPECT_EQ(loader.failure(), reason);
}

TEST(ShimLoader, AShimWithoutEveryEntryPointIsRefusedWhole) {
  ShimLoader loader(PARTIAL_SHIM);
  Record init;
  EXPECT_EQ(loader.yl_py_initialize("/r", "/x", nullptr, nullptr, &init.error), -1);
  const std::string reason = init.error.message;
  // The reason names the entry point that could not be found, and later calls repeat that reason
  // word for word.
  EXPECT_NE(reason.find("yl_py_call_fast"), std::string::npos) << reason;
  expectLoadError(init.error, reason);
  EXPECT_EQ(loader.yl_py_is_initialized(), 0);
  // The pointer is not a real object, so any attempt to use it would crash the test.
  loader.yl_py_release(reinterpret_cast<void*>(0x1));  // does nothing

  Record resolve;
  EXPECT_EQ(loader.yl_py_resolve("m", "f", &resolve.error), nullptr);
  expectLoadError(resolve.error, reason);
  Record fast;
  yl_py_value result{};
  EXPECT_EQ(loader.yl_py_call_fast(nullptr, nullptr, 0, &result, nullptr, 0, &fast.error), -1);
  expectLoadError(fast.error, reason);
}

TEST(ShimLoader, FailedCallsReturnTheirFailureValuesAndTouchNothingElse) {
  // With an empty path the reason is known before any call is made.
  ShimLoader loader("");
  EXPECT_EQ(loader.failure(), "Could not locate libYarvelPythonShim.so in the app bundle");
  // The record is optional: without one, only the return value tells of the failure.
  EXPECT_EQ(loader.yl_py_exec("pass", nullptr), -1);
  EXPECT_EQ(loader.yl_py_call_json("m", "f", nullptr, nullptr), nullptr);
  // Recognisable values, so that a write to either output during a failed call would show.
  void* buffer = reinterpret_cast<void*>(0x1234);
  uint64_t size = 77;
  Record bytes;
  EXPECT_EQ(loader.yl_py_call_bytes("m", "f", nullptr, &buffer, &size, &bytes.error), -1);
  EXPECT_EQ(buffer, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(size, 77u);
  expectLoadError(bytes.error, "Could not locate libYarvelPythonShim.so in the app bundle");
}

TEST(ShimLoader, ClearingARecordIsSafeForEmptyAndNullRecords) {
  ShimLoader::yl_py_error_clear(nullptr);
  yl_py_error empty{};
  ShimLoader::yl_py_error_clear(&empty);
  // Mixed on purpose: two strings to free and a null one to skip. All three must be null
  // afterwards, so a second clear has nothing left to free.
  yl_py_error filled{strdup("KeyError"), strdup("'x'"), nullptr};
  ShimLoader::yl_py_error_clear(&filled);
  EXPECT_EQ(filled.type, nullptr);
  EXPECT_EQ(filled.message, nullptr);
  EXPECT_EQ(filled.traceback, nullptr);
}

}  // namespace
}  // namespace yarvel::app::engine_host
