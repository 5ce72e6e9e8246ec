/*
 * Pins down the device registry, the allocators, and the Metal memory and capture calls on a build
 * without CUDA whose Metal device is backed by the CPU. The tests work on one process-wide
 * runtime, so those that change the default device, an alias, a config flag, an environment
 * variable or the allocation tracker put it back before they end. Failures are compared as exact
 * message texts obtained through error_text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ruzu/native/alloc_tracker.h"
#include "ruzu/ruzu.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::error_text;

TEST(Devices, RegistryHoldsTheCpuAndOneMetalDevice) {
  const auto devices = rz::get_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->alias(), "cpu");
  EXPECT_TRUE(devices[0]->is_cpu());
  EXPECT_EQ(devices[1]->alias(), "metal:0");
  EXPECT_TRUE(devices[1]->is_metal());
  EXPECT_EQ(devices[1]->metal_ordinal(), 0);
  EXPECT_FALSE(devices[1]->is_cuda());
  // The bare name "metal" resolves to the very object registered as "metal:0", so the comparison
  // is by address.
  EXPECT_EQ(&rz::get_device("metal"), devices[1]);
  EXPECT_EQ(&rz::get_device(), devices[0]);  // the CPU stays the default
  EXPECT_EQ(&rz::get_preferred_device(), devices[1]);
  EXPECT_EQ(devices[0]->context(), nullptr);
  // The Metal context is the integer 1 held in a pointer: a non-null marker to compare, not an
  // address to dereference.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(devices[1]->context()), 1u);
  EXPECT_FALSE(devices[0]->has_context());
  EXPECT_TRUE(devices[1]->has_context());
  EXPECT_GT(devices[1]->total_memory(), devices[1]->free_memory());
  EXPECT_EQ(devices[0]->total_memory(), devices[1]->total_memory());
  EXPECT_GT(devices[1]->sm_count(), 0);
}

TEST(Devices, UnknownIdentifiersAreRefused) {
  // A well-formed name with an absent ordinal, such as "metal:1", and a plain unknown word, such
  // as "gpu", give the same message, with the identifier echoed as it was passed.
  for (const char* ident : {"cuda:0", "cuda:7", "metal:1", "gpu", "0"}) {
    EXPECT_EQ(error_text([&] { rz::get_device(ident); }),
              std::string("Invalid device identifier: ") + ident);
  }
  // "cuda" asks for the current CUDA device, which a build without CUDA cannot give.
  EXPECT_EQ(error_text([] { rz::get_device("cuda"); }),
            "\"cuda\" device requested but this build of Ruzu does not support CUDA");
}

TEST(Devices, FailedDefaultChangeKeepsTheDefault) {
  rz::Runtime& rt = rz::runtime();
  EXPECT_THROW(rt.set_default_device("cuda:0"), rz::InvalidValue);
  EXPECT_TRUE(rt.default_device().is_cpu());
  rt.set_default_device("metal:0");
  EXPECT_EQ(&rz::get_device(), &rz::get_device("metal:0"));
  // The default device is shared by the whole process, so it goes back to the CPU for the tests
  // that expect it there.
  rt.set_default_device("cpu");
  EXPECT_EQ(&rz::get_device(), &rt.cpu_device());
}

TEST(Devices, CudaContextMappingWithoutCuda) {
  rz::Runtime& rt = rz::runtime();
  EXPECT_EQ(error_text([&] { rt.get_current_cuda_device(); }),
            "\"cuda\" device requested but this build of Ruzu does not support CUDA");
  // With no context given, the failure is about finding one. The next call passes a non-null
  // pointer, and the failure moves on to the ordinal.
  EXPECT_EQ(error_text([&] { rt.map_cuda_device("cuda:5"); }),
            "Unable to determine CUDA context for device alias 'cuda:5'");
  // A context the native side knows nothing of names ordinal -1.
  int fake_context = 0;
  EXPECT_EQ(error_text([&] { rt.map_cuda_device("mine", &fake_context); }),
            "Invalid device ordinal (-1)'");
  // The fake context is as bad as before, yet the message is about the alias, so a taken alias is
  // reported ahead of a bad ordinal.
  EXPECT_EQ(error_text([&] { rt.map_cuda_device("cpu", &fake_context); }),
            "Device alias 'cpu' already exists");
  for (const char* alias : {"cpu", "metal:0", "cuda:0"}) {
    EXPECT_EQ(error_text([&] { rt.unmap_cuda_device(alias); }),
              std::string("Invalid CUDA device alias '") + alias + "'");
  }
  // The flag is global, so it is on for this one call only. A Metal device goes through the CUDA
  // check without an error.
  rz::config::verify_cuda = true;
  EXPECT_NO_THROW(rt.verify_cuda_device("metal:0"));
  rz::config::verify_cuda = false;
  // The third argument says whether the device is primary. With false, a null context is itself
  // the error; with true, the same null is let through and ordinal 0 is refused instead.
  EXPECT_EQ(error_text([] { rz::Device::cuda("cuda:0", 0, false, nullptr); }),
            "A non-primary CUDA device requires a valid context, got context=None for device "
            "ordinal 0");
  EXPECT_EQ(error_text([] { rz::Device::cuda("cuda:0", 0, true, nullptr); }),
            "Invalid device ordinal (0)'");
}

TEST(Devices, RenamedDeviceKeepsItsIdentity) {
  rz::Runtime& rt = rz::runtime();
  const rz::Device& metal = rt.get_device("metal:0");
  // Renaming changes the registered object in place, so references and pointers taken before it
  // still refer to the same device.
  EXPECT_EQ(&rt.rename_device(metal, "gpu"), &metal);
  EXPECT_EQ(metal.alias(), "gpu");
  EXPECT_EQ(&rt.get_device("gpu"), &metal);
  EXPECT_EQ(&rt.get_device("metal"), &metal);  // the generic name still finds it
  EXPECT_THROW(rt.get_device("metal:0"), rz::InvalidValue);
  // Other tests look this device up as "metal:0", so the alias is restored. A rename also drops
  // the previous name, which is why "gpu" is refused afterwards.
  rt.rename_device(metal, "metal:0");
  EXPECT_EQ(&rt.get_device("metal:0"), &metal);
  EXPECT_THROW(rt.get_device("gpu"), rz::InvalidValue);
}

TEST(Devices, DevicesWithoutInterprocessSupportOrPools) {
  for (const rz::Device* d : rz::get_devices()) {
    // The comparison holds only for an optional that contains false; an empty one would fail it.
    EXPECT_EQ(d->is_ipc_supported(), std::optional<bool>(false)) << d->alias();
    EXPECT_FALSE(d->is_mempool_supported());
    // ordinal() is -1 for the Metal device too; its own index, 0, comes from metal_ordinal().
    EXPECT_EQ(d->ordinal(), -1);
  }
  // A null host pointer belongs to no Metal block and is attributed to the CPU.
  EXPECT_EQ(&rz::runtime().device_for_host_pointer(nullptr), &rz::runtime().cpu_device());
}

TEST(Devices, AllocatorsRefuseDevicesOfAnotherKind) {
  const rz::Device& cpu = rz::get_device("cpu");
  const rz::Device& metal = rz::get_device("metal:0");
  // Each entry pairs an action with the exact message it must give. The first five fail on the
  // device handed to the constructor; the last one takes no device and gets its message from
  // allocate().
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { rz::CpuDefaultAllocator a(metal); },
       "CpuDefaultAllocator requires a CPU device, got 'metal:0'"},
      {[&] { rz::CpuPinnedAllocator a(metal); },
       "CpuPinnedAllocator requires a CPU device, got 'metal:0'"},
      {[&] { rz::MetalDefaultAllocator a(cpu); },
       "MetalDefaultAllocator requires a Metal device, got 'cpu'"},
      {[&] { rz::CudaDefaultAllocator a(cpu); },
       "CudaDefaultAllocator requires a CUDA device, got 'cpu'"},
      {[&] { rz::CudaMempoolAllocator a(metal); },
       "CudaMempoolAllocator requires a CUDA device, got 'metal:0'"},
      {[&] { rz::CudaManagedAllocator().allocate(16); },
       "CudaManagedAllocator.allocate() requires an active CUDA context"},
  };
  for (const auto& [make, message] : cases) EXPECT_EQ(error_text(make), message);
}

TEST(Devices, ScopedDeviceRestoresTheDefault) {
  {
    rz::ScopedDevice scope("metal:0");
    EXPECT_TRUE(rz::get_device().is_metal());
    // No device is passed to zeros, so the array lands on the current default, which the guard has
    // switched to Metal.
    EXPECT_TRUE(rz::zeros<float>({2}).device().is_metal());
    {
      rz::ScopedDevice inner("cpu");
      EXPECT_TRUE(rz::get_device().is_cpu());
    }
    // The inner guard puts back the device it replaced, metal:0, and not the CPU that was the
    // default before both guards.
    EXPECT_TRUE(rz::get_device().is_metal());
  }
  EXPECT_TRUE(rz::get_device().is_cpu());
}

TEST(Devices, MetalDefaultFollowsTheEnvironment) {
  // Padded upper-case " OFF " and a value of blanks only both read as false, as does an unset
  // variable after the loop.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", true}, {" OFF ", false}, {"no", false}, {"0", false}, {"yes", true}, {"  ", false}};
  for (const auto& [value, expected] : cases) {
    // The final argument 1 lets setenv overwrite the value left by the previous round.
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
  // The native library's own version is checked before it is initialised.
  const std::string text = error_text([] { rz::Runtime runtime("0.0.1"); });
  EXPECT_EQ(text,
            "Version mismatch detected in the ruzu native library.\n"
            "  Expected Ruzu version: 0.0.1\n"
            "  Loaded ruzu library version: 1.19.0\n"
            "  This may occur due to environment variables or multiple Ruzu installations.\n"
            "  Rebuild or reinstall Ruzu so the native library matches the Python package.");
}

TEST(MetalMemory, OwnershipImportAndRelease) {
  const int32_t ordinal = 0;
  void* block = rz_alloc_metal(ordinal, 100);
  ASSERT_NE(block, nullptr);
  // Ownership is by address range and not by start address alone: offset 99 is the last byte of
  // the 100-byte block.
  EXPECT_TRUE(rz_metal_owns_pointer(ordinal, static_cast<char*>(block) + 99));
  EXPECT_EQ(rz::runtime().device_for_host_pointer(block).alias(), "metal:0");
  std::vector<char> host(64);
  EXPECT_FALSE(rz_metal_owns_pointer(ordinal, host.data()));
  EXPECT_EQ(rz::runtime().device_for_host_pointer(host.data()).alias(), "cpu");
  // The import answers 2 when it takes in a new range, 1 when the range lies inside one already
  // imported, and 0 when it fails, as for the null address below.
  EXPECT_EQ(rz_metal_import_host_memory(ordinal, host.data(), host.size()), 2);
  EXPECT_EQ(rz_metal_import_host_memory(ordinal, host.data() + 8, 8), 1);  // already covered
  EXPECT_TRUE(rz_metal_owns_pointer(ordinal, host.data() + 63));
  // Release names the same start and size as the import. It only ends the device's claim on the
  // range; the vector still owns the memory and frees it.
  rz_metal_release_host_memory(ordinal, host.data(), host.size());
  EXPECT_FALSE(rz_metal_owns_pointer(ordinal, host.data()));
  EXPECT_EQ(rz_metal_import_host_memory(ordinal, nullptr, 8), 0);
  const rz::Device& metal = rz::get_device("metal:0");
  // The Device method turns the native call's result of 0 into an exception that names the device.
  EXPECT_EQ(error_text([&] { metal.metal_import_host_memory(nullptr, 8); }),
            "Metal error on device metal:0: Cannot import a null host address into Metal device 0");
  // Read after the import is released and before the block is freed, so the difference is the
  // block alone: 100 bytes, the size asked for, without rounding.
  const uint64_t in_use = rz::metal_statistics(ordinal).bytes_in_use;
  rz_free_metal(ordinal, block);
  EXPECT_EQ(rz::metal_statistics(ordinal).bytes_in_use, in_use - 100);
  EXPECT_FALSE(rz_metal_owns_pointer(ordinal, block));
  // Only ordinal 0 is registered, and an allocation on ordinal 3 answers null instead of throwing.
  EXPECT_EQ(rz_alloc_metal(3, 8), nullptr);
}

TEST(MetalMemory, ArraysGiveTheirBuffersBack) {
  const uint64_t before = rz::metal_statistics(0).bytes_in_use;
  {
    const auto a = rz::zeros<double>({1000}, &rz::get_device("metal:0"));
    // 1000 doubles of 8 bytes make 8000. The inner scope then ends the array's life, and the
    // counter must return to its starting value.
    EXPECT_EQ(rz::metal_statistics(0).bytes_in_use, before + 8000);
  }
  EXPECT_EQ(rz::metal_statistics(0).bytes_in_use, before);
}

// Host function of the recorded calls: appends its first two words to `g_calls`.
std::vector<std::vector<uint64_t>> g_calls;
// The recorder takes a bare address, so this has to be a plain function with its results in a
// global; a capturing lambda has no such address. It reads two words, so a call must supply at
// least two.
void record_words(uint64_t* words) { g_calls.push_back({words[0], words[1]}); }

TEST(MetalHostCalls, RecordedOnlyDuringACapture) {
  const rz::Device& metal = rz::get_device("metal:0");
  void* fn = reinterpret_cast<void*>(&record_words);
  const uint64_t words[] = {7, ~uint64_t{0}};
  // Without an open capture nothing is recorded and the answer is false; between begin and end the
  // same call answers true.
  EXPECT_FALSE(metal.metal_record_host_call(fn, words));
  ASSERT_EQ(rz_metal_capture_begin(0), 0);
  EXPECT_TRUE(metal.metal_record_host_call(fn, words));
  void* graph = rz_metal_capture_end(0);
  ASSERT_NE(graph, nullptr);
  // Cleared after the capture so that only the two launches below are counted.
  g_calls.clear();
  // The recording copied the words: replays see them even though `words` is gone by then.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(rz_metal_graph_launch(0, graph), 0);
  // The graph handle from capture_end belongs to the caller, who destroys it after the last
  // launch.
  rz_metal_graph_destroy(0, graph);
  const std::vector<uint64_t> expected = {7, ~uint64_t{0}};
  EXPECT_EQ(g_calls, (std::vector<std::vector<uint64_t>>{expected, expected}));
  EXPECT_EQ(error_text([&] { rz::get_device("cpu").metal_record_host_call(fn, words); }),
            "Device cpu is not a Metal device");
}

TEST(AllocationTags, DescriptionAndCallSiteTexts) {
  using Shape = std::optional<std::vector<int64_t>>;
  // A one-dimensional shape prints as a bare number, several dimensions print as a tuple, and a
  // missing shape is left out together with its comma.
  EXPECT_EQ(rz::array_alloc_description("vec3f", Shape(std::vector<int64_t>{1000})),
            "array[vec3f, 1000]");
  EXPECT_EQ(rz::array_alloc_description("float32", Shape(std::vector<int64_t>{10, 20})),
            "array[float32, (10, 20)]");
  EXPECT_EQ(rz::array_alloc_description("int32", std::nullopt), "array[int32]");
  // Only the last component of the path is kept. In the next case the description is empty, and
  // its " : " separator goes with it.
  EXPECT_EQ(rz::format_alloc_tag("array[vec3f, 1000]", "/home/u/example.py", 3, "my_func"),
            "array[vec3f, 1000] : example.py:3 : my_func()");
  EXPECT_EQ(rz::format_alloc_tag("", "script.py", 12, "<module>"), "script.py:12 : <module>()");
}

TEST(AllocationTags, TrackedAllocationsCarryTheSourceTag) {
  int asked = 0;
  // The lambda holds a reference to the local counter, so it must be replaced before this test
  // returns.
  rz::set_alloc_tag_source([&] {
    ++asked;
    return std::string("sim.py:88 : step()");
  });
  rz::CpuDefaultAllocator allocator(rz::get_device("cpu"));
  void* untracked = allocator.allocate(64);
  EXPECT_EQ(asked, 0);  // no tag is built while tracking is off
  rz_alloc_tracker_enable(1);
  void* tracked = allocator.allocate(48);
  // Taken while the 48-byte block is still live, so that the block appears in the text.
  const std::string report = rz::alloc_tracker_report_text(0, 10);
  allocator.deallocate(tracked, 48);
  rz_alloc_tracker_enable(0);
  allocator.deallocate(untracked, 64);
  // Replaces the counting source, so the allocation below does not raise `asked`.
  rz::set_alloc_tag_source([]() -> std::string { throw std::runtime_error("no frame"); });
  rz_alloc_tracker_enable(1);
  void* failing = allocator.allocate(8);  // a failing tag source never fails the allocation
  allocator.deallocate(failing, 8);
  rz_alloc_tracker_enable(0);
  // Removes the source, as it would otherwise stay installed for later tests; the reset below
  // drops the records gathered here.
  rz::set_alloc_tag_source(nullptr);
  rz_alloc_tracker_reset();
  // Of the allocations made while the counting source was installed, one of 64 bytes came with
  // tracking off and one of 48 with it on, hence a single call.
  EXPECT_EQ(asked, 1);
  EXPECT_NE(report.find("48 B : cpu : sim.py:88 : step()"), std::string::npos) << report;
  EXPECT_NE(failing, nullptr);
}

}  // namespace
