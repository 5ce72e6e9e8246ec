/*
 * Follows a capture through its life on each device: none before begin, one between begin and end,
 * none after. The state is kept per device, so the other device must report nothing meanwhile.
 */
#include <gtest/gtest.h>

#include "ruzu/ruzu.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::cpu;
using rz::test::metal;

TEST(ActiveCapture, OnlyTheCapturingDeviceHasOneAndOnlyTheCpuCaptureIsSaveable) {
  for (const rz::Device* device : {&cpu(), &metal()}) {
    SCOPED_TRACE(device->alias());
    EXPECT_FALSE(rz::active_capture(*device).has_value());
    rz::capture_begin(*device, device->is_cpu());
    const std::optional<rz::ActiveCapture> capture = rz::active_capture(*device);
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->saveable, device->is_cpu());
    const rz::Device& other = device->is_cpu() ? metal() : cpu();
    EXPECT_FALSE(rz::active_capture(other).has_value());
    rz::capture_end(*device);
    EXPECT_FALSE(rz::active_capture(*device).has_value());
  }
  rz::capture_begin(cpu());  // records, but was not asked to be saveable
  // The flag defaults to false even on the CPU, where the loop obtained true by asking for it. The
  // capture is still ended, so that no recording is left open for later tests.
  EXPECT_FALSE(rz::active_capture(cpu())->saveable);
  rz::capture_end(cpu());
}

}  // namespace
