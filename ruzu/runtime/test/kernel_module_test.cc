/*
 * Checks the path from launch and build options, through kernel declaration and hashing, to the
 * names under which kernels are found in a loaded module. Declaring a kernel puts it in a named or
 * unique module; hashing that module gives its concrete kernels the hashes that their mangled
 * names need, so the tests ask for the module hash before the names. Hashes must follow code,
 * called functions, constants and options, and must be equal in another process. Modules and
 * settings outlive a single test, which is why tests use separate module names and put changed
 * settings back.
 */
#include "ruzu/kernel_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ruzu/build_settings.h"
#include "ruzu/errors.h"
#include "ruzu/launch_options.h"
#include "ruzu/module_build_options.h"
#include "ruzu/module_hasher.h"
#include "ruzu/runtime.h"

namespace {

using rz::OptionValue;

// Gives a record with just source text and arguments, as name and type pairs in call order; called
// functions and constants are left for the caller to add.
rz::AdjointRecord code(std::string source, std::vector<rz::Param> args) {
  rz::AdjointRecord adj;
  adj.source = std::move(source);
  adj.args = std::move(args);
  return adj;
}

// The scalar type appears in the argument types and not in the source text, so the float32 and
// float64 records differ in their arguments alone.
rz::AdjointRecord saxpy_code(const std::string& scalar = "float32") {
  return code("def saxpy(x, y, a):\n    y[tid()] = a * x[tid()] + y[tid()]\n",
              {{"x", "array(ndim=1, dtype=" + scalar + ")"},
               {"y", "array(ndim=1, dtype=" + scalar + ")"},
               {"a", scalar}});
}

// Declarations that pass the same name share one module and therefore one module hash, so a test
// that compares hashes needs a name of its own.
rz::KernelDeclOptions in_module(const std::string& name) {
  rz::KernelDeclOptions o;
  o.module.kind = rz::ModuleChoice::Kind::Named;
  o.module.name = name;
  return o;
}

// Unlike error_of, this catches E alone: an error of another type leaves the function and fails
// the test. The text "(no error)" makes a missing throw visible in the comparison.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(LaunchOptions, Normalisers) {
  // Both ends of the accepted range matter here: 16 passes and 17 is refused. A bool is refused as
  // a type and isn't taken as 1.
  EXPECT_EQ(rz::normalize_cluster_dim(OptionValue::integer(16)).i, 16);
  EXPECT_EQ(
      message_of<rz::InvalidValue>([] { rz::normalize_cluster_dim(OptionValue::integer(-3)); }),
      "cluster_dim must be >= 1, got -3");
  EXPECT_EQ(
      message_of<rz::InvalidValue>([] { rz::normalize_cluster_dim(OptionValue::integer(17)); }),
      "cluster_dim must be <= 16 (Hopper non-portable cap), got 17");
  EXPECT_EQ(
      message_of<rz::WrongType>([] { rz::normalize_cluster_dim(OptionValue::boolean(true)); }),
      "cluster_dim must be an int CTA count, got bool True");
  const auto two = OptionValue::other(OptionValue::Kind::Float, "float", "2.0", "2.0");
  EXPECT_EQ(message_of<rz::WrongType>([&] { rz::normalize_cluster_dim(two); }),
            "cluster_dim must be an int CTA count; Ruzu uses a 1D hardware launch grid and does "
            "not support multidimensional CUDA cluster shapes, got float: 2.0");
  EXPECT_EQ(message_of<rz::WrongType>(
                [] { rz::normalize_cuda_max_registers(OptionValue::string("64")); }),
            "cuda_max_registers must be a positive int, got str: '64'");
  EXPECT_EQ(message_of<rz::InvalidValue>(
                [] { rz::normalize_cuda_max_registers(OptionValue::integer(0)); }),
            "cuda_max_registers must be >= 1, got 0");
  EXPECT_EQ(message_of<rz::WrongType>(
                [] { rz::normalize_enable_cuda_smem_spilling(OptionValue::integer(1)); }),
            "enable_cuda_smem_spilling must be a bool, got int: 1");
  // A kernel's own value wins unchecked; a module value other than 1 is checked.
  EXPECT_EQ(rz::kernel_cluster_dim(OptionValue::integer(4), OptionValue::integer(8)).i, 4);
  EXPECT_EQ(rz::kernel_cluster_dim(std::nullopt, std::nullopt).i, 1);
  EXPECT_THROW(rz::kernel_cluster_dim(std::nullopt, two), rz::WrongType);
}

TEST(LaunchOptions, ClusterStatusLaunchChecksAndShortfall) {
  // A first value above the second is dropped, as 90 against 80 shows, and so is a pair with both
  // missing. With just the second missing, 80 is ignored and not dropped.
  EXPECT_EQ(rz::cluster_dim_target_status(80, 90), "active");
  EXPECT_EQ(rz::cluster_dim_target_status(75, 75), "ignored");
  EXPECT_EQ(rz::cluster_dim_target_status(80, std::nullopt), "ignored");
  EXPECT_EQ(rz::cluster_dim_target_status(90, 80), "dropped");
  EXPECT_EQ(rz::cluster_dim_target_status(std::nullopt, std::nullopt), "dropped");
  // The block count is dim divided by block_dim, rounded up, and must be a multiple of
  // cluster_dim. 1000 / 256 gives 4 blocks and passes, while 1025 / 256 gives 5 and fails below. A
  // dim of 0 passes too, and cluster_dim 1 accepts 3 blocks even with max_blocks 1.
  EXPECT_NO_THROW(rz::validate_cluster_launch(4, 1000, 256, 0));
  EXPECT_NO_THROW(rz::validate_cluster_launch(4, 0, 256, 0));
  EXPECT_NO_THROW(rz::validate_cluster_launch(1, 7, 3, 1));
  EXPECT_NE(message_of<rz::InvalidValue>([] {
              rz::validate_cluster_launch(4, 1025, 256, 0);
            }).find("got 5 blocks (dim=1025, block_dim=256) for cluster_dim=4."),
            std::string::npos);
  EXPECT_EQ(message_of<rz::InvalidValue>([] { rz::validate_cluster_launch(4, 1024, 256, 2); }),
            "Clustered kernel launches require max_blocks to be 0 or at least cluster_dim; got "
            "max_blocks=2, cluster_dim=4");
  // The room left is 1000 - 100 = 900 bytes, so 950 gets a clause and exactly 900 doesn't. A
  // static size of -1 gives no clause even for 950.
  EXPECT_EQ(rz::smem_shortfall_clause(64, 950, 100, 1000),
            "but only 900 bytes are available at block_dim=64 (device limit 1000 bytes, minus 100 "
            "bytes of static shared memory this kernel reserves)");
  EXPECT_EQ(rz::smem_shortfall_clause(64, 900, 100, 1000), std::nullopt);
  EXPECT_EQ(rz::smem_shortfall_clause(64, 950, -1, 1000), std::nullopt);
  const rz::KernelHooks hooks;
  EXPECT_EQ(hooks.cluster_dim, 1);
  EXPECT_EQ(hooks.forward_smem_bytes, 0);
}

TEST(BuildOptions, MergingAndFlags) {
  rz::ModuleBuildOptions a{{"/x", "/y"}, {}, "A", "", {"/d"}};
  rz::ModuleBuildOptions b{{"/y", "/z"}, {"/x/"}, "B", "", {"/d", "/e"}};
  rz::ModuleBuildOptions empty;
  // Merging keeps first-seen order and drops repeats, so "/y" and "/d" appear once. Preambles are
  // joined by a newline, and the empty options in the middle add no blank line. Paths are kept as
  // written: "/x/" keeps its slash.
  const auto m = a.merged({&empty, &b});
  EXPECT_EQ(m.extra_cuda_include_dirs, (std::vector<std::string>{"/x", "/y", "/z"}));
  EXPECT_EQ(m.extra_cpu_include_dirs, (std::vector<std::string>{"/x/"}));
  EXPECT_EQ(m.extra_cuda_preamble, "A\nB");
  EXPECT_EQ(m.extra_build_dependencies, (std::vector<std::string>{"/d", "/e"}));
  EXPECT_EQ(a.extra_cuda_include_dirs.size(), 2u);  // inputs unchanged
  EXPECT_EQ(rz::normalize_extra_preamble(""), "");
  EXPECT_EQ(rz::normalize_extra_preamble("x\n"), "x\n");
  // With neither of the first two values given the result is -march=native; a missing first value
  // falls back on the second, here -O2.
  EXPECT_EQ(rz::resolve_cpu_compiler_flags(std::nullopt, std::nullopt, std::nullopt),
            "-march=native");
  EXPECT_EQ(rz::resolve_cpu_compiler_flags("", "-O2", std::nullopt), "");
  EXPECT_EQ(rz::resolve_cpu_compiler_flags(std::nullopt, "-O2", std::nullopt), "-O2");
  EXPECT_EQ(rz::resolve_cpu_compiler_flags("", std::nullopt, std::string("address")),
            "-fsanitize=address");
  EXPECT_THROW(rz::resolve_cpu_compiler_flags("-fsanitize=address", std::nullopt, std::string("")),
               rz::RuntimeFailure);
  // With no sanitizer argument, a sanitizer flag already in the flags passes through unchanged.
  EXPECT_EQ(rz::resolve_cpu_compiler_flags("-fsanitize=address", std::nullopt, std::nullopt),
            "-fsanitize=address");
}

TEST(ModuleOptions, ResolveFallsBackOnTheConfigurationAndLeavesTheModuleAlone) {
  rz::KernelModule module("km_resolve");
  rz::config::BuildSettings settings = rz::config::default_build_settings();
  settings["mode"] = OptionValue::string("debug");
  settings["enable_mathdx_fft"] = OptionValue::boolean(false);
  settings["cpu_compiler_flags"] = OptionValue::string("-O1");
  // None leaves the choice to the platform: resolving turns it into true on aarch64 and false
  // elsewhere, as checked below.
  settings["enable_tiles_in_stack_memory"] = OptionValue::none();
  // The block_dim argument goes into the resolved copy, which holds 128 while the module keeps its
  // 256. A changed result here must not leak back, because the module can be resolved again with
  // other settings.
  const auto resolved = module.resolve_options(settings, 128);
  EXPECT_EQ(resolved.at("block_dim").i, 128);
  EXPECT_EQ(module.options().at("block_dim").i, 256);
  EXPECT_EQ(resolved.at("mode").s, "debug");
  EXPECT_FALSE(resolved.at("enable_mathdx_fft").truthy());
  EXPECT_EQ(resolved.at("cpu_compiler_flags").text, "-O1");
#if defined(__aarch64__)
  EXPECT_TRUE(resolved.at("enable_tiles_in_stack_memory").truthy());
#else
  EXPECT_FALSE(resolved.at("enable_tiles_in_stack_memory").truthy());
#endif
  // The resolved set isn't a plain copy: extra_build_options is taken out, and verify_fp is
  // present although the module's own options lack it.
  EXPECT_EQ(resolved.count("extra_build_options"), 0u);
  EXPECT_EQ(resolved.at("extra_cpu_include_dirs").text, "[]");
  EXPECT_EQ(resolved.count("verify_fp"), 1u);
  EXPECT_EQ(module.options().count("extra_build_options"), 1u);
  EXPECT_EQ(module.options().count("verify_fp"), 0u);
  // A module's own value wins over the configuration.
  module.set_options({{"mode", OptionValue::string("release")}}, "");
  EXPECT_EQ(module.resolve_options(settings).at("mode").s, "release");
}

TEST(ModuleOptions, DeterministicSettingsAreChecked) {
  OptionValue with_type = OptionValue::integer(3);
  // Stands for an integer whose type is a subclass of int. It passes the check, and the last lines
  // show that resolving gives it the plain type name "int".
  with_type.type_name = "MyInt";
  // type_error says which of the two error types a case expects. A bool or a float for
  // deterministic_max_records is a wrong type, while -1 has the right type and a bad value.
  const struct {
    const char* key;
    OptionValue value;
    bool type_error;
    std::string message;
  } cases[] = {
      {"deterministic", OptionValue::boolean(true), false,
       "deterministic must be a ruzu.DeterministicMode value, got True"},
      {"deterministic_max_records", OptionValue::boolean(true), true,
       "deterministic_max_records must be a non-negative integer, got bool"},
      {"deterministic_max_records",
       OptionValue::other(OptionValue::Kind::Float, "float", "2.5", "2.5"), true,
       "deterministic_max_records must be a non-negative integer, got float"},
      {"deterministic_max_records", OptionValue::integer(-1), false,
       "deterministic_max_records must be non-negative, got -1"},
  };
  for (const auto& c : cases) {
    rz::KernelModule module("km_deterministic");
    module.set_options({{c.key, c.value}}, "");
    try {
      module.resolve_options(rz::config::default_build_settings());
      // Reached when resolving accepts the value, which would otherwise let the case pass without
      // a comparison.
      ADD_FAILURE() << c.message;
    } catch (const rz::WrongType& e) {
      EXPECT_TRUE(c.type_error);
      EXPECT_EQ(e.what(), c.message);
    } catch (const rz::InvalidValue& e) {
      EXPECT_FALSE(c.type_error);
      EXPECT_EQ(e.what(), c.message);
    }
    // A refused resolve must leave the module's own options as they were, without the key that a
    // resolved set carries.
    EXPECT_EQ(module.options().count("verify_fp"), 0u);
  }
  rz::KernelModule module("km_deterministic");
  module.set_options({{"deterministic_max_records", with_type}}, "");
  EXPECT_EQ(module.resolve_options(rz::config::default_build_settings())
                .at("deterministic_max_records")
                .type_name,
            "int");
}

TEST(ModuleOptions, NewModulesAndHashesReadTheCurrentConfiguration) {
  rz::KernelModule before("km_config_read");
  const rz::ContentHash first = before.get_module_hash();
  // The two settings act at different times. max_unroll is copied when a module is built, so
  // "before" stays at 16 and "after" gets 4; optimization_level is looked up while hashing, so it
  // can change the hash of the older module.
  rz::config::set_build_setting("max_unroll", OptionValue::integer(4));
  rz::config::set_build_setting("optimization_level", OptionValue::integer(2));
  rz::KernelModule after("km_config_read");
  EXPECT_EQ(after.options().at("max_unroll").i, 4);
  EXPECT_EQ(before.options().at("max_unroll").i, 16);
  // Changing the configuration doesn't go through the module, so it is marked as modified to have
  // its hash worked out again.
  before.mark_modified();
  EXPECT_NE(before.get_module_hash(), first);  // optimization_level falls back on the setting
  // The settings are shared by the whole process. Putting the defaults back protects later tests,
  // and the hash returning to its first value shows that it depends on the current settings and
  // not on their history.
  for (const auto& [name, value] : rz::config::default_build_settings()) {
    rz::config::set_build_setting(name, value);
  }
  before.mark_modified();
  EXPECT_EQ(before.get_module_hash(), first);
}

TEST(NativeHeadersDigest, NamesAndContentsInOrderElseTheRecordedDigest) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("rz_headers_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "native" / "nanovdb");
  std::filesystem::create_directories(dir / "native" / "deeper");
  const auto none = rz::compute_native_headers_digest(dir / "native", dir);
  const auto empty = rz::sha256_digest("");
  EXPECT_EQ(none, std::vector<uint8_t>(empty.begin(), empty.end()));
  // With no headers to read, the recorded digest is parsed as hex in either letter case, and the
  // line end is ignored: 0A and 0b become 10 and 11.
  std::ofstream(dir / rz::NATIVE_HEADERS_DIGEST_FILE) << "0A0b\n";
  EXPECT_EQ(rz::compute_native_headers_digest(dir / "native", dir), (std::vector<uint8_t>{10, 11}));
  // Written out of order, so that the expected text can show the sorting. The temporary streams
  // close at the end of their statements, so the contents are on disk before the digest is
  // computed.
  std::ofstream(dir / "native" / "b.h") << "B";
  std::ofstream(dir / "native" / "a.h") << "A";
  std::ofstream(dir / "native" / "c.hpp") << "C";
  std::ofstream(dir / "native" / "deeper" / "d.h") << "D";
  std::ofstream(dir / "native" / "nanovdb" / "a.h") << "N";
  // Each header adds its bare file name and then its contents: a.h with A, b.h with B, then a.h
  // with N from nanovdb. The .hpp file and the one in "deeper" don't count, and the digest file
  // still present is passed over once headers exist.
  const auto expected = rz::sha256_digest("a.hAb.hBa.hN");
  EXPECT_EQ(rz::compute_native_headers_digest(dir / "native", dir),
            std::vector<uint8_t>(expected.begin(), expected.end()));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rz::native_headers_digest().size(), 32u);
}

TEST(DeclaredKernels, NamesCarryTheHashAndStripHashGivesTheKey) {
  auto& k = rz::declare_kernel("saxpy", "km_names.saxpy", saxpy_code(), in_module("km_names"));
  EXPECT_FALSE(k.is_generic());
  // A kernel has no hash of its own until its module is hashed, so asking for the name first is an
  // error. The call to get_module_hash below fills it in.
  EXPECT_EQ(message_of<rz::RuntimeFailure>([&] { k.get_mangled_name(); }),
            "Missing hash for kernel km_names.saxpy in module km_names");
  const rz::ContentHash module_hash = k.module()->get_module_hash();
  ASSERT_TRUE(k.hash());
  // The suffix is the first 8 hex digits of the kernel's hash, that is its first 4 bytes.
  EXPECT_EQ(k.get_mangled_name(), "km_names.saxpy_" + rz::hex_text(*k.hash()).substr(0, 8));
  // An explicit hash names without touching the cached name.
  rz::ContentHash other{};
  other[0] = 0x1f;
  other[1] = 0x2e;
  other[2] = 0x3d;
  other[3] = 0x4c;
  EXPECT_EQ(k.get_mangled_name(other), "km_names.saxpy_1f2e3d4c");
  EXPECT_EQ(k.get_mangled_name(), "km_names.saxpy_" + rz::hex_text(*k.hash()).substr(0, 8));
  // Stripping is itself part of what the module hash covers, so the hash changes with it and
  // returns to the old value when it is switched off.
  k.module()->set_strip_hash(true);
  EXPECT_EQ(k.get_mangled_name(), "km_names.saxpy");
  EXPECT_NE(k.module()->get_module_hash(), module_hash);
  k.module()->set_strip_hash(false);
  EXPECT_EQ(k.module()->get_module_hash(), module_hash);
}

TEST(DeclaredKernels, HashesFollowCodeOptionsAndModuleOptionsNotModuleNames) {
  auto& a = rz::declare_kernel("saxpy", "k", saxpy_code(), in_module("km_hash_a"));
  auto& b = rz::declare_kernel("saxpy", "k", saxpy_code(), in_module("km_hash_b"));
  // The same key, code and options give equal hashes in differently named modules, so the
  // comparisons below can put each change down to the one thing that differs.
  EXPECT_EQ(a.module()->get_module_hash(), b.module()->get_module_hash());
  auto o = in_module("km_hash_c");
  o.enable_backward = OptionValue::boolean(false);
  auto& c = rz::declare_kernel("saxpy", "k", saxpy_code(), o);
  EXPECT_NE(rz::ModuleHasher::hash_kernel(c), rz::ModuleHasher::hash_kernel(a));
  auto& d = rz::declare_kernel("saxpy", "k", saxpy_code("float64"), in_module("km_hash_d"));
  EXPECT_NE(rz::ModuleHasher::hash_kernel(d), rz::ModuleHasher::hash_kernel(a));
  const rz::ContentHash before = b.module()->get_module_hash();
  b.module()->set_options({{"fast_math", OptionValue::boolean(true)}}, "");
  EXPECT_NE(b.module()->get_module_hash(), before);
  // One unknown name refuses the call even beside a valid one, and the caller's prefix opens the
  // message. The first 63 characters stop just before the list of valid options, so adding an
  // option doesn't break this test.
  EXPECT_EQ(message_of<rz::InvalidValue>([&] {
              b.module()->set_options(
                  {{"fast_math", OptionValue::boolean(true)}, {"zzz", OptionValue::integer(1)}},
                  "@rz.kernel for 'f': ");
            }).substr(0, 63),
            "@rz.kernel for 'f': unknown module_options: 'zzz'. Valid option");
}

TEST(DeclaredKernels, GenericOverloadsBySignature) {
  // The type Float stands for a choice of scalar types, and such an argument makes the kernel
  // generic: it then needs an overload with concrete types.
  const rz::AdjointRecord scale =
      code("def scale(x, s): ...\n", {{"x", "array(ndim=1, dtype=Float)"}, {"s", "Float"}});
  auto& g = rz::declare_kernel("scale", "km.scale", scale, in_module("km_generic"));
  ASSERT_TRUE(g.is_generic());
  EXPECT_EQ(g.arg_indices().at("s"), 1);
  const std::vector<std::string> f32 = {"array(ndim=1, dtype=float32)", "float32"};
  // Overloads are found by their argument types, so adding the same list again returns the same
  // object. The signature joins the type texts with an underscore.
  auto* o = g.add_overload(f32);
  EXPECT_EQ(g.add_overload(f32), o);
  EXPECT_EQ(g.get_overload(f32), o);
  EXPECT_EQ(o->generic_parent(), &g);
  EXPECT_EQ(o->sig(), "array(ndim=1, dtype=float32)_float32");
  EXPECT_EQ(message_of<rz::WrongType>([&] {
              g.add_overload({"array(ndim=1, dtype=float32)", "int32"});
            }),
            "Kernel km.scale argument 's' type mismatch: expected Float, got int32");
  EXPECT_EQ(message_of<rz::RuntimeFailure>([&] { g.add_overload({"float32"}); }),
            "Invalid number of arguments for kernel km.scale");
  // The two refused calls must leave nothing behind, so the one valid overload is still alone.
  EXPECT_EQ(g.overloads().size(), 1u);
  // Hashing the module gives the hash to the overload, whose types are concrete; the generic
  // kernel itself stays without one.
  g.module()->get_module_hash();
  EXPECT_TRUE(o->hash());
  EXPECT_FALSE(g.hash());
}

TEST(DeclaredKernels, DecoratorChecks) {
  auto named = in_module("km_checks");
  named.name = "";
  EXPECT_EQ(message_of<rz::InvalidValue>([&] { rz::declare_kernel("f", "f", {}, named); }),
            "name must be a non-empty valid C++ identifier matching [A-Za-z_][A-Za-z0-9_]*");
  auto abi = in_module("km_checks");
  abi.entry_point_abi = OptionValue::string("external_constant_params");
  EXPECT_EQ(message_of<rz::InvalidValue>([&] { rz::declare_kernel("f", "f", {}, abi); }),
            "entry_point_abi='external_constant_params' requires enable_backward=False");
  // The same options are accepted once backward is off, and the kernel then reports that it
  // doesn't use the Ruzu entry point convention.
  abi.enable_backward = OptionValue::boolean(false);
  EXPECT_FALSE(rz::declare_kernel("f", "f", {}, abi).uses_ruzu_entry_point_abi());
  auto regs = in_module("km_checks");
  // The value 0 would fail its own range check, so the expected text shows that the conflict with
  // launch_bounds is reported before that.
  regs.cuda_max_registers = OptionValue::integer(0);
  regs.launch_bounds = OptionValue::integer(256);
  EXPECT_EQ(message_of<rz::InvalidValue>([&] { rz::declare_kernel("f", "f", {}, regs); }),
            "cuda_max_registers and launch_bounds cannot be specified together");
  auto opts = in_module("km_checks");
  // An empty map still counts as given, and options for a module that others may share are
  // refused.
  opts.module_options = std::map<std::string, OptionValue>{};
  EXPECT_NE(message_of<rz::InvalidValue>([&] {
              rz::declare_kernel("f", "f", {}, opts);
            }).find("module_options requires module=\"unique\""),
            std::string::npos);
}

TEST(DeclaredKernels, UniqueModulesAreNamedByHashAndShared) {
  rz::KernelDeclOptions o;
  o.module.kind = rz::ModuleChoice::Kind::Unique;
  auto& first = rz::declare_kernel("saxpy", "km_unique.saxpy", saxpy_code(), o);
  auto& second = rz::declare_kernel("saxpy", "km_unique.saxpy", saxpy_code(), o);
  // The module name comes from the kernel's hash, so an equal declaration finds the existing
  // module and returns the very same kernel.
  EXPECT_EQ(&first, &second);
  const std::string& name = first.module()->name();
  // rfind with position 0 tests for a prefix. The size check then leaves exactly 8 characters for
  // the hash.
  EXPECT_EQ(name.rfind("km_unique.saxpy_", 0), 0u);
  EXPECT_EQ(name.size(), std::string("km_unique.saxpy_").size() + 8);
  EXPECT_EQ(rz::user_modules().at(name), first.module());
  o.module_options = std::map<std::string, OptionValue>{{"fast_math", OptionValue::boolean(true)}};
  auto& fast = rz::declare_kernel("saxpy", "km_unique.saxpy", saxpy_code(), o);
  // The module options enter the name as well, so a fast_math variant gets a module of its own and
  // can't change the one already shared.
  EXPECT_NE(fast.module()->name(), name);
}

void body(rz::Tid t, rz::kernel_array<float> x) { x[t.i()] += 1.0f; }
// Registered during static initialisation, so km_variants already holds this compiled kernel when
// the test declares "inc" in it.
const rz::Kernel& kCompiled = rz::register_kernel<body>("km_variants", "compiled", {"x"});

TEST(DeclaredKernels, RunThroughTheirPrecompiledVariantOrFail) {
  auto& k = rz::declare_kernel("inc", "inc",
                               code("def inc(x): ...\n", {{"x", "array(ndim=1, dtype=float32)"}}),
                               in_module("km_variants"));
  EXPECT_EQ(message_of<rz::RuntimeFailure>([&] { k.precompiled_variant(); }),
            "This Yarvel app requires a precompiled kernel variant.");
  // The binding is keyed by module name and mangled name, and the mangled name needs the hash, so
  // the module is hashed first.
  k.module()->get_module_hash();
  rz::bind_precompiled_variant("km_variants", k.get_mangled_name(), kCompiled);
  EXPECT_EQ(&k.precompiled_variant(), &kCompiled);
  // The module loads on both devices and gives the variant's code as the declared kernel's.
  rz::KernelModule& module = *k.module();
  for (const rz::Device* device : {&rz::get_device("cpu"), &rz::get_device("metal:0")}) {
    const std::shared_ptr<rz::ModuleExec> exec = module.load(*device, 1);
    // The block size given to load takes part in the comparison: the loaded module must carry the
    // hash for block size 1, so the same 1 is passed to get_module_hash.
    EXPECT_EQ(exec->module_hash(), module.get_module_hash(1));
    EXPECT_NE(exec->get_kernel_hooks(k).forward, nullptr);
    EXPECT_EQ(exec->get_kernel_mangled_name(k), k.get_mangled_name());
  }
  // On the CPU the hook is the compiled function's own address, which allows an exact comparison;
  // the loop above asks just for a non-null hook on both devices.
  EXPECT_EQ(module.load(rz::get_device("cpu"), 1)->get_kernel_hooks(k).forward,
            reinterpret_cast<void*>(kCompiled.forward));
}

void twice_body(rz::Tid t, rz::kernel_array<float> x) { x[t.i()] *= 2.0f; }

TEST(KernelModules, OneHashCoversDeclaredAndCompiledKernels) {
  auto& k = rz::declare_kernel("dbl", "dbl",
                               code("def dbl(x): ...\n", {{"x", "array(ndim=1, dtype=float32)"}}),
                               in_module("km_mixed"));
  rz::KernelModule& module = *k.module();
  // Taken before twice is registered, so that the next hash can show that a compiled kernel counts
  // too. Registering under an existing name must join that module and not replace it.
  const rz::ContentHash declared_only = module.get_module_hash();
  const rz::Kernel& compiled = rz::register_kernel<twice_body>("km_mixed", "twice", {"x"});
  EXPECT_NE(module.get_module_hash(), declared_only);
  EXPECT_EQ(&rz::get_module("km_mixed"), &module);
  // The module identifier uses 7 hex digits, one fewer than a kernel's mangled name.
  EXPECT_EQ(module.get_module_identifier(),
            "rz_km_mixed_" + rz::hex_text(module.get_module_hash()).substr(0, 7));
  // The compiled kernel's names follow the one strip_hash option of its module.
  module.set_strip_hash(true);
  EXPECT_EQ(compiled.mangled_name(), "twice");
  EXPECT_EQ(module.get_module_identifier(), "rz_km_mixed");
  module.set_strip_hash(false);
  EXPECT_EQ(compiled.mangled_name(), "twice_" + compiled.hash_hex().substr(0, 8));
  EXPECT_EQ(module.load(rz::get_device("cpu"), 1)->get_kernel_hooks(compiled).forward,
            reinterpret_cast<void*>(compiled.forward));
}

// Prints the names and hashes the declarations above get, for the comparison across processes.
std::string names_and_hashes() {
  auto& a = rz::declare_kernel("saxpy", "km_proc.saxpy", saxpy_code(), in_module("km_proc"));
  auto& b =
      rz::declare_kernel("saxpy64", "km_proc.saxpy64", saxpy_code("float64"), in_module("km_proc"));
  // Hashing the module comes before the names are read, since both kernels get the hashes for
  // their names from it.
  const std::string module_hash = rz::hex_text(a.module()->get_module_hash());
  const rz::Function& sin = rz::get_builtin_function("sin");
  return a.get_mangled_name() + " " + b.get_mangled_name() + " " + module_hash + " " +
         *sin.mangled_name() + " " + rz::hex_text(rz::ModuleHasher::hash_kernel(a)) + "\n";
}

TEST(DeclaredKernels, PrintNamesForAnotherProcess) {
  // Without the variable the test is skipped, so a normal run doesn't print the line that the
  // parent process looks for.
  if (std::getenv("RZ_PRINT_KERNEL_NAMES") == nullptr) GTEST_SKIP() << "run by the next test";
  std::printf("NAMES %s", names_and_hashes().c_str());
}

TEST(DeclaredKernels, NamesAndHashesAreTheSameInAnotherProcess) {
  const std::string expected = names_and_hashes();
  std::string output;
  // This Linux link leads to the running test binary, which is started again with a filter for the
  // printing test alone. A hash that depended on addresses or on a per-process seed would differ
  // there.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  FILE* pipe = popen(("RZ_PRINT_KERNEL_NAMES=1 '" + self +
                      "' --gtest_filter=DeclaredKernels.PrintNamesForAnotherProcess")
                         .c_str(),
                     "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    const std::string line = buffer;
    // The marker picks the line out of the test framework's own output. Cutting its 6 characters
    // keeps the line end, which the expected text also has. If the child prints no such line,
    // output stays empty and the comparison fails.
    if (line.rfind("NAMES ", 0) == 0) output = line.substr(6);
  }
  pclose(pipe);
  EXPECT_EQ(output, expected);
}

}  // namespace

namespace {

std::string hex_of(const std::string& bytes) {
  return rz::hex_text(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The expected texts list the bytes from lowest to highest. Integers enter as 32 bits, so 2^32 + 5
// keeps just its low part, 5. Reals enter as 32-bit floats, a half float included: 1.5 is
// 0x3fc00000 and gives 0000c03f, and 1e40 is beyond the range and becomes infinity. Native bytes
// are taken as they are.
TEST(ModuleHashing, ConstantsEnterAsTheirNarrowOrNativeBytes) {
  using Kind = rz::ConstantValue::Kind;
  const auto integer = [](int64_t v) {
    rz::ConstantValue c;
    c.integer = v;
    return c;
  };
  const auto real = [](Kind kind, double v) {
    rz::ConstantValue c;
    c.kind = kind;
    c.real = v;
    return c;
  };
  rz::ConstantValue native;
  native.kind = Kind::Native;
  native.native = std::string("\x01\x02\x03", 3);
  const std::vector<std::pair<rz::ConstantValue, std::string>> cases = {
      {integer(1), "01000000"},
      {integer(-1), "ffffffff"},
      {integer((int64_t(1) << 32) + 5), "05000000"},
      {real(Kind::Float, 0.1), "cdcccc3d"},
      {real(Kind::Float, 1e40), "0000807f"},
      {real(Kind::HalfFloat, 1.5), "0000c03f"},
      {native, "010203"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(hex_of(rz::get_constant_bytes(value)), expected);
  }
}

// Makes a one-argument float32 function from its key, source and callees, so two results can share
// key and signature and differ in source alone.
rz::Function* user_function(const std::string& key, const std::string& source,
                            std::vector<const rz::Function*> calls = {}) {
  rz::FunctionSpec spec;
  spec.key = key;
  spec.user = true;
  spec.inputs = {{"x", "float32"}};
  spec.results = {"float32"};
  auto adj = std::make_shared<rz::AdjointRecord>(code(source, spec.inputs));
  adj->functions = std::move(calls);
  spec.adj = adj;
  return rz::make_function(std::move(spec));
}

TEST(ModuleHashing, KernelsHashWhatTheirCodeCalls) {
  // Both callees have the key "g", and the kernels' own source is identical, so a difference in
  // the kernel hashes can come just from the callee's code.
  const rz::Function* g_a = user_function("g", "def g(x): return x\n");
  const rz::Function* g_b = user_function("g", "def g(x): return -x\n");
  rz::AdjointRecord calls_a = code("def k(x): g(x)\n", {{"x", "float32"}});
  calls_a.functions = {g_a};
  rz::AdjointRecord calls_b = calls_a;
  calls_b.functions = {g_b};
  rz::KernelDecl with_a("k", nullptr, {}, calls_a);
  rz::KernelDecl with_b("k", nullptr, {}, calls_b);
  // Built anew from the same record: the hash must depend on the content and not on which object
  // holds it.
  rz::KernelDecl again("k", nullptr, {}, calls_a);
  EXPECT_NE(rz::ModuleHasher::hash_kernel(with_a), rz::ModuleHasher::hash_kernel(with_b));
  EXPECT_EQ(rz::ModuleHasher::hash_kernel(with_a), rz::ModuleHasher::hash_kernel(again));
  // A constant the code reads changes the hash with its value.
  rz::AdjointRecord scaled = calls_a;
  scaled.constants = {{"SCALE", rz::get_constant_bytes(rz::ConstantValue{})}};
  rz::KernelDecl with_constant("k", nullptr, {}, scaled);
  EXPECT_NE(rz::ModuleHasher::hash_kernel(with_constant), rz::ModuleHasher::hash_kernel(with_a));
}

TEST(ModuleHashing, FunctionsHashOncePerHasherAndCutRecursion) {
  rz::FunctionSpec spec;
  spec.key = "rec";
  spec.user = true;
  spec.inputs = {{"x", "float32"}};
  auto adj = std::make_shared<rz::AdjointRecord>(code("def rec(x): return rec(x)\n", spec.inputs));
  spec.adj = adj;
  rz::Function* f = rz::make_function(std::move(spec));
  // The function's address exists just after make_function, so the loop is closed here, through
  // the record that adj still shares with it. Hashing must stop at the repeated function, or it
  // would recurse without end.
  adj->functions = {f};  // calls itself
  rz::ModuleHasher hasher({}, {});
  const rz::ContentHash first = hasher.hash_function(*f);
  EXPECT_EQ(hasher.hash_function(*f), first);
  rz::ModuleHasher other({}, {});
  EXPECT_EQ(other.hash_function(*f), first);  // the same in a new hasher
  const rz::Function& sin = rz::get_builtin_function("sin");
  // A builtin's hash is the digest of the word "builtin", its key and its native function name
  // joined without separators, so changing one of these changes the hash.
  EXPECT_EQ(rz::ModuleHasher::hash_builtin_function(sin),
            rz::sha256_digest("builtin" + sin.key() + sin.native_func()));
}

}  // namespace
