/*
 * Checks how a kernel module becomes loaded entry points, and how its hash follows the registered
 * kernels and the block size. A load returns a shared ModuleExec that hands out forward and
 * backward hooks for a kernel; on the CPU these are the addresses held by the Kernel object
 * itself. Modules are looked up by name and outlive a test, so a kernel or flag added in one test
 * stays until it is undone.
 */
#include "ruzu/module.h"

#include <gtest/gtest.h>

#include <string>

#include "ruzu/kernel_module.h"
#include "ruzu/native/static_kernels.h"
#include "ruzu/test/kernels.h"
#include "ruzu/test/test_support.h"

namespace {

using namespace rz::test;

void halve(rz::Tid t, rz::kernel_array<float> x) { x[t.i()] *= 0.5f; }
void negate(rz::Tid t, rz::kernel_array<float> x) { x[t.i()] = -x[t.i()]; }

// Registered at namespace scope, so the module already has a kernel when the tests start; negate
// waits for a test body, where its arrival is what is measured.
const rz::Kernel& kHalve = rz::register_kernel<halve>("ruzu.modules", "halve", {"x"});

TEST(Module, CpuLoadBindsTheStaticEntriesOfEveryKernel) {
  rz::KernelModule& module = rz::get_module("ruzu.test");
  const std::shared_ptr<rz::ModuleExec> exec = module.load(cpu(), 1);
  EXPECT_TRUE(exec->is_static());
  EXPECT_EQ(exec->block_dim(), 1);
  EXPECT_EQ(exec->module_hash(), module.get_module_hash(1));
  const rz::KernelHooks& hooks = exec->get_kernel_hooks(kSaxpy);
  EXPECT_EQ(hooks.forward, reinterpret_cast<void*>(kSaxpy.forward));
  EXPECT_EQ(hooks.backward, reinterpret_cast<void*>(kSaxpy.backward));
  EXPECT_EQ(&exec->get_kernel_hooks(kSaxpy), &hooks);  // bound once
  EXPECT_EQ(exec->get_kernel_hooks(kIntegrate).backward, nullptr);
  EXPECT_EQ(module.load(cpu(), 1), exec);
  // Each block size is a variant with its own hash; the program's code serves both.
  const std::shared_ptr<rz::ModuleExec> wide = module.load(cpu(), 64);
  EXPECT_NE(wide, exec);
  EXPECT_NE(wide->module_hash(), exec->module_hash());
  EXPECT_EQ(wide->get_kernel_hooks(kSaxpy).forward, hooks.forward);
}

TEST(Module, MetalLoadBindsTheLibrarysEntries) {
  const std::shared_ptr<rz::ModuleExec> exec = rz::get_module("ruzu.test").load(metal());
  EXPECT_FALSE(exec->is_static());
  // No block size was passed, so 256 is what the Metal load picks by itself.
  EXPECT_EQ(exec->block_dim(), 256);
  const rz::KernelHooks& hooks = exec->get_kernel_hooks(kSaxpy);
  EXPECT_NE(hooks.forward, nullptr);
  EXPECT_NE(hooks.backward, nullptr);
}

TEST(Module, ANewKernelChangesTheHashAndTheNextLoad) {
  rz::KernelModule& module = rz::get_module("ruzu.modules");
  const auto before = module.load(cpu());
  const std::string identifier = module.get_module_identifier();
  // The identifier ends in the first 7 hex digits of the module's hash, so a changed kernel set
  // shows in the name.
  EXPECT_EQ(identifier, "rz_ruzu.modules_" + rz::hex_text(module.get_module_hash()).substr(0, 7));
  const rz::Kernel& negated = rz::register_kernel<negate>("ruzu.modules", "negate", {"x"});
  const auto after = module.load(cpu());
  EXPECT_NE(after, before);
  EXPECT_NE(module.get_module_identifier(), identifier);
  EXPECT_NE(after->get_kernel_hooks(negated).forward, nullptr);
  // Stripping shortens the identifier but leaves binding alone: the load below still yields
  // halve's own entry. The flag stays with the module, hence the reset at the end.
  module.set_strip_hash(true);
  EXPECT_TRUE(rz::strip_hash("ruzu.modules"));
  EXPECT_EQ(module.get_module_identifier(), "rz_ruzu.modules");
  EXPECT_EQ(kHalve.forward_name(), "halve_cpu_forward");
  EXPECT_EQ(module.load(cpu())->get_kernel_hooks(kHalve).forward,
            reinterpret_cast<void*>(kHalve.forward));
  module.set_strip_hash(false);
  EXPECT_FALSE(rz::strip_hash("ruzu.modules"));
}

TEST(Module, RefusalsNameWhatIsMissing) {
  // A module the program holds under other hashes only: a stale static kernel library.
  rz::static_register_module("ruzu.stale", std::string(64, '0'));
  rz::KernelModule& stale = rz::get_module("ruzu.stale");
  const std::string hex = rz::hex_text(stale.get_module_hash(1));
  const std::string message = error_of<rz::RuntimeFailure>([&] { stale.load(cpu(), 1); });
  // rfind(prefix, 0) == 0 is a starts-with test: the text after "registry of " is left open.
  EXPECT_EQ(message.rfind("Static-kernel mode: CPU module 'ruzu.stale' with hash " + hex +
                              " (rz_ruzu.stale_" + hex.substr(0, 7) +
                              ", block_dim=1) is not in the precompiled kernel registry of ",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find("Run a workload that loads this module during kernel collection"),
            std::string::npos);
  // A module of which the program holds nothing would have to be built.
  rz::KernelModule& empty = rz::get_module("ruzu.no_kernels");
  // The lambdas have different types, so they are wrapped in std::function to share one
  // initializer list.
  for (const auto& call : {std::function<void()>([&] { empty.load(cpu(), 1); }),
                           std::function<void()>([&] { empty.codegen(cpu()); }),
                           std::function<void()>([&] { empty.compile(cpu(), "/tmp"); })}) {
    EXPECT_EQ(error_of<rz::RuntimeFailure>(call),
              "This Yarvel app requires a precompiled kernel variant.");
  }
}

}  // namespace
