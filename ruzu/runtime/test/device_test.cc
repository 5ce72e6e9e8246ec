#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "ruzu/ruzu.h"

namespace {

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const rz::Error& e) {
    return e.what();
  }
  return "";
}

TEST(Devices, RegistryHoldsTheCpuAndOneMetalDevice) {
  const auto devices = rz::get_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->alias(), "cpu");
  EXPECT_TRUE(devices[0]->is_cpu());
  EXPECT_EQ(devices[1]->alias(), "metal:0");
  EXPECT_TRUE(devices[1]->is_metal());
  EXPECT_EQ(devices[1]->metal_ordinal(), 0);
  EXPECT_FALSE(devices[1]->is_cuda());
  EXPECT_EQ(&rz::get_device("metal"), devices[1]);
  EXPECT_EQ(&rz::get_device(), devices[0]);  // the CPU stays the default
  EXPECT_EQ(&rz::get_preferred_device(), devices[1]);
  EXPECT_EQ(devices[0]->context(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(devices[1]->context()), 1u);
  EXPECT_FALSE(devices[0]->has_context());
  EXPECT_TRUE(devices[1]->has_context());
  EXPECT_GT(devices[1]->total_memory(), devices[1]->free_memory());
  EXPECT_EQ(devices[0]->total_memory(), devices[1]->total_memory());
  EXPECT_GT(devices[1]->sm_count(), 0);
}

TEST(Devices, UnknownIdentifiersAreRefused) {
  for (const char* ident : {"cuda", "cuda:0", "metal:1", "gpu", "0"}) {
    EXPECT_EQ(error_text([&] { rz::get_device(ident); }),
              std::string("Invalid device identifier: ") + ident);
  }
}

TEST(Devices, ScopedDeviceRestoresTheDefault) {
  {
    rz::ScopedDevice scope("metal:0");
    EXPECT_TRUE(rz::get_device().is_metal());
    EXPECT_TRUE(rz::zeros<float>({2}).device().is_metal());
    {
      rz::ScopedDevice inner("cpu");
      EXPECT_TRUE(rz::get_device().is_cpu());
    }
    EXPECT_TRUE(rz::get_device().is_metal());
  }
  EXPECT_TRUE(rz::get_device().is_cpu());
}

TEST(Devices, StreamsAndEventsNeedACudaDevice) {
  EXPECT_EQ(error_text([] { rz::Stream s(rz::get_device("metal:0")); }),
            "Device metal:0 is not a CUDA device");
  EXPECT_EQ(error_text([] { rz::Event e(rz::get_device("cpu")); }),
            "Device cpu is not a CUDA device");
}

TEST(Devices, MetalDefaultFollowsTheEnvironment) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", true}, {" OFF ", false}, {"no", false}, {"0", false}, {"yes", true}, {"  ", false}};
  for (const auto& [value, expected] : cases) {
    setenv("RUZU_METAL_DEFAULT_DEVICE", value, 1);
    EXPECT_EQ(rz::metal_default_device(), expected) << value;
  }
  unsetenv("RUZU_METAL_DEFAULT_DEVICE");
  EXPECT_FALSE(rz::metal_default_device());
}

TEST(Devices, StartUpReportListsTheDevices) {
  EXPECT_EQ(rz::runtime().greeting(),
            "Ruzu 1.19.0 initialized:\n"
            "   CUDA not enabled in this build\n"
            "   Devices:\n"
            "     \"cpu\"      : \"CPU\"\n"
            "     \"metal:0\"  : \"CPU-backed Metal device\" (Metal)\n"
            "   Kernel cache:\n"
            "     (none: kernels are compiled into the program)");
}

TEST(Devices, VersionMismatchIsRefused) {
  const std::string text = error_text([] { rz::Runtime runtime("0.0.1"); });
  EXPECT_EQ(text.rfind("Ruzu initialization failed with error code 1 for Ruzu version 0.0.1: ", 0),
            0u)
      << text;
}

TEST(MetalMemory, OwnershipImportAndRelease) {
  const int32_t ordinal = 0;
  void* block = rz_alloc_metal(ordinal, 100);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(rz_metal_owns_pointer(ordinal, static_cast<char*>(block) + 99));
  EXPECT_EQ(rz::runtime().device_for_host_pointer(block).alias(), "metal:0");
  std::vector<char> host(64);
  EXPECT_FALSE(rz_metal_owns_pointer(ordinal, host.data()));
  EXPECT_EQ(rz::runtime().device_for_host_pointer(host.data()).alias(), "cpu");
  EXPECT_EQ(rz_metal_import_host_memory(ordinal, host.data(), host.size()), 2);
  EXPECT_EQ(rz_metal_import_host_memory(ordinal, host.data() + 8, 8), 1);  // already covered
  EXPECT_TRUE(rz_metal_owns_pointer(ordinal, host.data() + 63));
  rz_metal_release_host_memory(ordinal, host.data(), host.size());
  EXPECT_FALSE(rz_metal_owns_pointer(ordinal, host.data()));
  EXPECT_EQ(rz_metal_import_host_memory(ordinal, nullptr, 8), 0);
  const rz::Device& metal = rz::get_device("metal:0");
  EXPECT_EQ(error_text([&] { metal.metal_import_host_memory(nullptr, 8); }),
            "Metal error on device metal:0: Cannot import a null host address into Metal device 0");
  const uint64_t in_use = rz::metal_statistics(ordinal).bytes_in_use;
  rz_free_metal(ordinal, block);
  EXPECT_EQ(rz::metal_statistics(ordinal).bytes_in_use, in_use - 100);
  EXPECT_FALSE(rz_metal_owns_pointer(ordinal, block));
  EXPECT_EQ(rz_alloc_metal(3, 8), nullptr);
}

TEST(MetalMemory, ArraysGiveTheirBuffersBack) {
  const uint64_t before = rz::metal_statistics(0).bytes_in_use;
  {
    const auto a = rz::zeros<double>({1000}, &rz::get_device("metal:0"));
    EXPECT_EQ(rz::metal_statistics(0).bytes_in_use, before + 8000);
  }
  EXPECT_EQ(rz::metal_statistics(0).bytes_in_use, before);
}

}  // namespace
