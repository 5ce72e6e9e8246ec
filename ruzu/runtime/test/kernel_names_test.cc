/*
 * Checks how a kernel's hash turns into the names of its entries and how kernels are found again
 * by name and hash. The tests read hashes, names and symbols from registered kernels, then compare
 * them with a pinned literal, a second process and the static registry. Others register again
 * under a taken key, or search small fixed-hash tables built in place. Stripping hashes from names
 * is state shared by a whole module, so it is tried on ruzu.names and switched back before that
 * test ends.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ruzu/fixed_hashes.h"
#include "ruzu/kernel_module.h"
#include "ruzu/native/static_kernels.h"
#include "ruzu/test/kernels.h"
#include "ruzu/test/test_support.h"

namespace {

using namespace rz::test;

// These differ in the factor alone, so registering thrice as "twice" clashes in the body while key
// and arguments stay equal.
void twice(rz::Tid t, rz::kernel_array<float> x) { x[t.i()] *= 2.0f; }
void thrice(rz::Tid t, rz::kernel_array<float> x) { x[t.i()] *= 3.0f; }

// A module of its own, so its options change no other test's names.
const rz::Kernel& kTwice = rz::register_kernel<twice>("ruzu.names", "twice", {"x"});

TEST(KernelNames, CarryTheFirstEightHashDigits) {
  // The 64 digits are a 32-byte hash at two lowercase digits a byte. Entry names carry the first
  // eight, so different hashes normally give different symbols.
  const std::string hex = kSaxpy.hash_hex();
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(kSaxpy.mangled_name(), "saxpy_" + hex.substr(0, 8));
  EXPECT_EQ(kSaxpy.forward_name(), "saxpy_" + hex.substr(0, 8) + "_cpu_forward");
  EXPECT_EQ(kSaxpy.backward_name(), "saxpy_" + hex.substr(0, 8) + "_cpu_backward");
  // The same body under two keys, or with other dimensions, is other code.
  EXPECT_NE(kFlatCoords1.hash, kFlatCoords3.hash);
  EXPECT_NE(kScale.hash, kShift.hash);
}

// The literal pins the hash across builds. A change to anything the hash is made from fails here,
// and the entry names change along with it.
TEST(KernelNames, AreFixedByWhatTheSourceDeclares) {
  // Another build of the same declaration names the same code.
  EXPECT_EQ(kTwice.hash_hex(), "1c040eca3a963bd0bd47d7240cb170e216ffdff3a78d49fb702ace8c0bffd7cc");
}

TEST(KernelNames, AreTheSameInAnotherProcess) {
  std::string expected;
  // The text is compared whole, so the probe has to list the kernels in this order and format:
  // key, hash, forward name, then the backward name or "-" for a kernel without one.
  for (const rz::Kernel* k : rz::module_kernels("ruzu.test")) {
    expected += k->key + " " + k->hash_hex() + " " + k->forward_name() + " " +
                (k->backward != nullptr ? k->backward_name() : "-") + "\n";
  }
  expected += "module " + rz::hex_text(rz::get_module("ruzu.test").get_module_hash()) + "\n";
  EXPECT_EQ(run_command(std::string(RUZU_REPLAY_PROBE) + " names"), expected);
}

TEST(KernelNames, SymbolsAreRegisteredWithTheStaticKernelRegistry) {
  const auto symbols = kSaxpy.symbols();
  ASSERT_EQ(symbols.size(), 2u);
  EXPECT_EQ(symbols[0].first, kSaxpy.forward_name());
  EXPECT_EQ(symbols[1].second, reinterpret_cast<void*>(kSaxpy.backward));
  const std::string module_hash = rz::hex_text(rz::get_module("ruzu.test").get_module_hash());
  // A module is found by its name and hash together. The index is asserted to be non-negative
  // before the lookup below uses it.
  const int32_t index = rz_static_find_module("ruzu.test", module_hash.c_str());
  ASSERT_GE(index, 0);
  EXPECT_EQ(rz_static_lookup(index, kSaxpy.forward_name().c_str()),
            reinterpret_cast<uint64_t>(kSaxpy.forward));
  EXPECT_EQ(kIntegrate.symbols().size(), 1u);  // no backward body
}

TEST(KernelNames, StripHashGivesTheBareKey) {
  const std::string hashed = kTwice.forward_name();
  const rz::KernelHash before = rz::get_module("ruzu.names").get_module_hash();
  // Stripping changes the module hash as well as the names, so the registry search below asks with
  // the hash read after the switch, not with the one saved in before.
  rz::set_strip_hash("ruzu.names", true);
  EXPECT_EQ(kTwice.mangled_name(), "twice");
  EXPECT_EQ(kTwice.forward_name(), "twice_cpu_forward");
  EXPECT_NE(rz::get_module("ruzu.names").get_module_hash(), before);
  const int32_t index = rz_static_find_module(
      "ruzu.names", rz::hex_text(rz::get_module("ruzu.names").get_module_hash()).c_str());
  EXPECT_NE(rz_static_lookup(index, "twice_cpu_forward"), 0u);
  // The option would outlive the test, so it is undone here. The checks above are EXPECTs, which
  // carry on after a failure and still reach this line.
  rz::set_strip_hash("ruzu.names", false);
  EXPECT_EQ(kTwice.forward_name(), hashed);
  EXPECT_EQ(rz::get_module("ruzu.names").get_module_hash(), before);
  // "saxpy_" and eight digits: the option on ruzu.names left the names in ruzu.test alone.
  EXPECT_EQ(kSaxpy.mangled_name().size(), std::string("saxpy_").size() + 8);
}

TEST(KernelRegistration, TheSameKernelAgainIsTheSameEntry) {
  // What a second library compiled with a header that registers its kernels does.
  const rz::Kernel& again = rz::register_kernel<rz::test::saxpy, rz::test::saxpy_adj>(
      "ruzu.test", "saxpy", {"a", "x", "y"});
  // The addresses are compared, not the contents: a repeated registration hands back the existing
  // entry, so references held elsewhere stay the same kernel.
  EXPECT_EQ(&again, &kSaxpy);
  const rz::Kernel& twice_again = rz::register_kernel<twice>("ruzu.names", "twice", {"x"});
  EXPECT_EQ(&twice_again, &kTwice);
}

// Each attempt changes one thing against the registered kernel: the body, then the argument name,
// then the declared access of x. Any of the three is a conflict, reported with the same message.
TEST(KernelRegistration, ADifferentKernelUnderATakenKeyIsRefused) {
  const std::string taken = "Kernel 'twice' is already registered in module 'ruzu.names'";
  EXPECT_EQ(
      error_of<rz::InvalidValue>([] { rz::register_kernel<thrice>("ruzu.names", "twice", {"x"}); }),
      taken);
  EXPECT_EQ(error_of<rz::InvalidValue>(
                [] { rz::register_kernel<twice>("ruzu.names", "twice", {"values"}); }),
            taken);
  EXPECT_EQ(error_of<rz::InvalidValue>([] {
              rz::register_kernel<twice>("ruzu.names", "twice", {"x"},
                                         {.access = {{"x", rz::ArgAccess::WRITE}}});
            }),
            taken);
}

TEST(FixedHashes, ReplaceOnlyAListedComputedHashOfItsModuleAndKey) {
  rz::KernelHash computed{};
  computed[0] = 1;
  rz::KernelHash fixed{};
  fixed[0] = 2;
  const rz::FixedKernelHash table[] = {{"fem.dyn", "dispatch", computed, fixed}};
  EXPECT_EQ(rz::fixed_kernel_hash(table, "fem.dyn", "dispatch", computed), fixed);
  // From here one part of the match changes at a time: the second hash byte, the module, then the
  // key. A miss is an empty optional rather than a zero hash.
  rz::KernelHash other = computed;
  other[1] = 9;
  EXPECT_FALSE(rz::fixed_kernel_hash(table, "fem.dyn", "dispatch", other).has_value());
  EXPECT_FALSE(rz::fixed_kernel_hash(table, "fem.other", "dispatch", computed).has_value());
  EXPECT_FALSE(rz::fixed_kernel_hash(table, "fem.dyn", "other", computed).has_value());
  EXPECT_EQ(rz::kernel_hash(kSaxpy), kSaxpy.hash);
}

TEST(FixedHashes, FunctionsAndVbdKernelsMatchTheirWholeKey) {
  rz::KernelHash a{};
  a[0] = 1;
  rz::KernelHash b{};
  b[0] = 2;
  rz::KernelHash fixed_a{};
  fixed_a[0] = 11;
  rz::KernelHash fixed_b{};
  fixed_b[0] = 12;
  // Two variants of one function: each computed hash maps to its own fixed hash.
  const rz::FixedFunctionHash functions[] = {{a, "geo.multicontact", "build", fixed_a},
                                             {b, "geo.multicontact", "build", fixed_b}};
  EXPECT_EQ(rz::fixed_function_hash(functions, a, "geo.multicontact", "build"), fixed_a);
  EXPECT_EQ(rz::fixed_function_hash(functions, b, "geo.multicontact", "build"), fixed_b);
  EXPECT_FALSE(rz::fixed_function_hash(functions, a, "geo.other", "build").has_value());
  EXPECT_FALSE(rz::fixed_function_hash(functions, a, "geo.multicontact", "other").has_value());
  const rz::FixedVbdKernel vbd[] = {{"apply_truncation_ts",
                                     a,
                                     fixed_a,
                                     {"truncation_ts"},
                                     {"truncation_ts", "displacement_out", "pos_out"}}};
  // The lookup goes by name and computed hash and returns the table row, or null when the hash
  // differs, so the fixed hash is read through the pointer.
  const rz::FixedVbdKernel* found = rz::find_fixed_vbd_kernel(vbd, "apply_truncation_ts", a);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->fixed, fixed_a);
  EXPECT_EQ(rz::find_fixed_vbd_kernel(vbd, "apply_truncation_ts", b), nullptr);
}

}  // namespace
