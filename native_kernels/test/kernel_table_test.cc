#include "native_kernels/kernel_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ruzu/native/static_kernels.h"

namespace {

using rirura::native_kernels::kRiruraKernels;

TEST(CompiledKernelTable, IsSortedByNameAndEveryEntryHasCode) {
  for (size_t i = 1; i < kRiruraKernels.size(); ++i) {
    EXPECT_LT(std::strcmp(kRiruraKernels[i - 1].name, kRiruraKernels[i].name), 0);
  }
  for (const rz::CompiledKernelEntry& entry : kRiruraKernels) EXPECT_NE(entry.address, nullptr);
}

TEST(CompiledKernelTable, RegistersItsEntriesWithTheStaticKernelRegistry) {
  rirura::native_kernels::register_compiled_kernels();
  rirura::native_kernels::register_compiled_kernels();  // again is harmless
  const int32_t module = rz_static_find_module(rirura::native_kernels::kRegistryModule, "");
  ASSERT_GE(module, 0);
  for (const rz::CompiledKernelEntry& entry : kRiruraKernels) {
    EXPECT_EQ(rz_static_lookup(module, entry.name), reinterpret_cast<uint64_t>(entry.address));
  }
}

}  // namespace
