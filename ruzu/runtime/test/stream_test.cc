/*
 * Pins how CUDA-only services behave on the CPU and Metal devices: streams, events, memory pools,
 * peer access, interprocess handles and custom allocators. The pattern is that enabling or using
 * such a service fails with a fixed text, while disabling it or asking whether it is on succeeds
 * and answers no. The kind of exception is part of the contract: streams, events, interprocess
 * handles and allocators raise RuntimeFailure, and pool and access settings raise InvalidValue.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ruzu/ruzu.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::cpu;
using rz::test::error_of;
using rz::test::metal;

TEST(Streams, OnlyCudaDevicesHaveThem) {
  // Both device kinds have to give the same sentence with only the alias changed.
  for (const rz::Device* d : {&cpu(), &metal()}) {
    const std::string expected = "Device " + d->alias() + " is not a CUDA device";
    EXPECT_EQ(error_of<rz::RuntimeFailure>([&] { rz::Stream s(*d); }), expected);
    EXPECT_EQ(error_of<rz::RuntimeFailure>([&] { rz::Event e(*d); }), expected);
    EXPECT_EQ(error_of<rz::RuntimeFailure>([&] { rz::set_stream(nullptr, d); }), expected);
  }
  EXPECT_EQ(error_of<rz::RuntimeFailure>([] { rz::get_stream(&cpu()); }),
            "Device cpu is not a CUDA device");
  // Metal differs from the CPU here: asking for its stream gives null and raises nothing.
  EXPECT_EQ(rz::get_stream(&metal()), nullptr);
}

TEST(Streams, CurrentStreamFunctionsNeedACudaDefaultDevice) {
  for (const char* alias : {"cpu", "metal:0"}) {
    // Makes the alias the default device until the end of the round, since the calls below name no
    // device.
    rz::ScopedDevice scope(alias);
    const std::string expected = std::string("Device ") + alias + " is not a CUDA device";
    EXPECT_EQ(error_of<rz::RuntimeFailure>([] { rz::record_event(); }), expected);
    // For Metal the expected text is empty, as get_stream gives null there without an error.
    // Wrapping "cpu" in a std::string compares the text; two bare char pointers would compare
    // addresses.
    EXPECT_EQ(error_of<rz::RuntimeFailure>([] { rz::get_stream(); }),
              alias == std::string("cpu") ? expected : "");
  }
}

TEST(MempoolAccess, DisablingWhereNoneCanExistIsNoError) {
  EXPECT_NO_THROW(rz::set_mempool_access_enabled(cpu(), metal(), false));
  // Accepting the call must not leave an entry behind, and neither may the refused call further
  // down.
  EXPECT_TRUE(rz::runtime().cuda_mempool_access_enabled().empty());
  EXPECT_EQ(
      error_of<rz::InvalidValue>([] { rz::set_mempool_access_enabled(cpu(), metal(), true); }),
      "Memory pool access is only supported between CUDA devices");
  EXPECT_TRUE(rz::runtime().cuda_mempool_access_enabled().empty());
  EXPECT_FALSE(rz::is_peer_access_supported(metal(), cpu()));
}

TEST(InterprocessEvents, RefusedWhereUnsupported) {
  const std::array<char, 64> handle{};
  EXPECT_EQ(error_of<rz::RuntimeFailure>([&] { rz::event_from_ipc_handle(handle, &cpu()); }),
            "IPC is not supported on device cpu.");
  // The second form takes the device from the current default instead of an argument.
  rz::ScopedDevice scope("metal:0");
  EXPECT_EQ(error_of<rz::RuntimeFailure>([&] { rz::event_from_ipc_handle(handle); }),
            "IPC is not supported on device metal:0.");
}

TEST(MemoryPools, RefusedOffCudaDevices) {
  const std::string pools = "Memory pools are only supported on CUDA devices";
  // Calls with different signatures are wrapped as functions without arguments, so one loop can
  // check them all against their messages.
  const std::vector<std::pair<std::function<void()>, std::string>> value_errors = {
      {[] { rz::set_mempool_enabled(metal(), true); }, pools},
      {[] { rz::set_mempool_release_threshold(cpu(), 1024); }, pools},
      {[] { rz::get_mempool_release_threshold(metal()); }, pools},
      {[] { rz::get_mempool_used_mem_current(cpu()); }, pools},
      {[] { rz::get_mempool_used_mem_high(cpu()); }, pools},
      {[] { rz::set_peer_access_enabled(cpu(), metal(), true); },
       "Peer access is only supported between CUDA devices"},
  };
  // The loop covers the value errors only; calls that must succeed follow separately.
  for (const auto& [call, message] : value_errors)
    EXPECT_EQ(error_of<rz::InvalidValue>(call), message);
  // Disabling what cannot exist is accepted.
  EXPECT_NO_THROW(rz::set_mempool_enabled(cpu(), false));
  // The order of the two devices is swapped against the refused call above, so both directions are
  // covered.
  EXPECT_NO_THROW(rz::set_peer_access_enabled(metal(), cpu(), false));
  EXPECT_FALSE(rz::is_mempool_enabled(metal()));
  EXPECT_FALSE(rz::is_peer_access_enabled(cpu(), metal()));
  EXPECT_FALSE(rz::is_mempool_access_supported(cpu(), metal()));
  EXPECT_FALSE(rz::is_mempool_access_enabled(cpu(), metal()));
}

TEST(CustomAllocators, OnlyForCudaDevices) {
  // A valid allocator is used, so the refusal can only come from the device.
  auto allocator = std::make_shared<rz::CpuDefaultAllocator>(cpu());
  EXPECT_EQ(error_of<rz::RuntimeFailure>([&] { rz::set_device_allocator(cpu(), allocator); }),
            "Custom allocators are only supported on CUDA devices");
  EXPECT_EQ(error_of<rz::RuntimeFailure>([&] { rz::set_cuda_allocator(allocator); }),
            "set_cuda_allocator: no CUDA devices available");
  // Compares addresses: after the refused calls the CPU device still hands out its own allocator.
  EXPECT_EQ(&rz::get_device_allocator(cpu()), &const_cast<rz::Device&>(cpu()).allocator());
}

}  // namespace
