/*
 * Pins down how recorded kernel code and functions turn into content hashes, and where installed
 * hooks may change the result. Small helpers build records that differ only in module, source or
 * qualified name, so a changed hash can be traced to one input. The hooks are global state: a test
 * installs its own set, hashes through a hasher or a kernel declaration, and the fixture clears
 * the set afterwards. Each hook is checked both where it applies and where it must be left out.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "ruzu/fixed_hashes.h"
#include "ruzu/function.h"
#include "ruzu/kernel_module.h"
#include "ruzu/module_hasher.h"

namespace {

// Installs hooks for one test and takes them away after it.
class HookedHashing : public ::testing::Test {
 protected:
  // The hooks hold references to locals of the test body, so leaving them installed would let
  // later hashing call into variables that no longer exist.
  void TearDown() override { rz::set_hashing_hooks({}); }
};

rz::AdjointRecord code(std::string module, std::string source, std::string qualname = "k") {
  rz::AdjointRecord adj;
  adj.module = std::move(module);
  adj.qualname = std::move(qualname);
  adj.source = std::move(source);
  // The argument list is the same in every record, so it never accounts for a difference between
  // two hashes.
  adj.args = {{"x", "array(ndim=1, dtype=float64)"}};
  return adj;
}

rz::ContentHash kernel_hash(const rz::AdjointRecord& adj) {
  const rz::KernelDecl kernel("k", nullptr, {}, adj);
  return rz::ModuleHasher::hash_kernel(kernel);
}

rz::ContentHash digest_of(const std::string& text) { return rz::sha256_digest(text); }

TEST(ActuatorSources, ListEveryPublicDeclarationModuleWithADigestText) {
  const auto sources = rz::actuator_sources();
  ASSERT_EQ(sources.size(), 7u);
  for (const rz::ActuatorSource& s : sources) {
    // `rfind` with position 0 looks only at the start, which makes this a prefix test.
    EXPECT_EQ(s.module.rfind("rirura._src.actuators.", 0), 0u) << s.module;
    EXPECT_EQ(s.digest.size(), 64u);
    EXPECT_EQ(s.digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Compared by address: the lookup returns the listed entry itself, not an equal copy.
    EXPECT_EQ(rz::find_actuator_source(s.module), &s);
  }
  EXPECT_EQ(rz::find_actuator_source("rirura._src.actuators"), nullptr);
}

TEST_F(HookedHashing, ActuatorCodeReadsFloat64AsTheActuatorScalarOnlyWhereItsModuleVouches) {
  const rz::ActuatorSource& listed = rz::actuator_sources().front();
  const std::string unlisted = "app.kernels";
  // What each loaded module carries as `_yarvel_public_actuator`.
  std::map<std::string, std::string> loaded;
  rz::HashingHooks hooks;
  // The hook reads `loaded` by reference, so changing the map between cases changes its answer
  // without installing the hooks again.
  hooks.public_actuator = [&loaded](const std::string& module) -> std::optional<std::string> {
    const auto found = loaded.find(module);
    return found == loaded.end() ? std::nullopt : std::optional(found->second);
  };
  rz::set_hashing_hooks(hooks);

  const struct {
    std::string module;
    std::optional<std::string> vouched;
    bool alike;
  } cases[] = {
      {listed.module, listed.digest, true},
      {listed.module, std::string(64, '0'), false},  // another source
      {listed.module, std::nullopt, false},          // not loaded, or no attribute
      {unlisted, listed.digest, false},
  };
  for (const auto& c : cases) {
    loaded.clear();
    if (c.vouched) loaded[c.module] = *c.vouched;
    // The two sources differ only in how they spell the scalar type, so equal hashes mean that
    // `rz.float64` was read as `_REAL`. That takes both a listed module and a matching digest.
    const rz::ContentHash plain = kernel_hash(code(c.module, "x[0] = rz.float64(2.0) * x[0]\n"));
    const rz::ContentHash real = kernel_hash(code(c.module, "x[0] = _REAL(2.0) * x[0]\n"));
    EXPECT_EQ(plain == real, c.alike) << c.module << " " << c.vouched.value_or("none");
    // Code without the name hashes the same either way.
    const rz::AdjointRecord other = code(c.module, "x[0] = 2.0 * x[0]\n");
    // Hashes once with nothing loaded and once with the case's digest, to show that vouching alone
    // does not enter the hash.
    loaded.clear();
    const rz::ContentHash unvouched = kernel_hash(other);
    if (c.vouched) loaded[c.module] = *c.vouched;
    EXPECT_EQ(kernel_hash(other), unvouched);
  }
  // Every occurrence is read, also where one ends right before the next.
  loaded[listed.module] = listed.digest;
  // In the first text the second name starts where the first one ends, so a scan that skipped a
  // character after a match would miss it.
  EXPECT_EQ(kernel_hash(code(listed.module, "rz.float64rz.float64(x); rz.float64")),
            kernel_hash(code(listed.module, "_REAL_REAL(x); _REAL")));
}

TEST_F(HookedHashing, TheSmoothingModulesTileKernelsTakeTheDigestItGivesThem) {
  const rz::ContentHash tile = digest_of("tile");
  int asked = 0;
  bool has_tile_shape = true;
  rz::HashingHooks hooks;
  hooks.tile_digest = [&](const rz::AdjointRecord&) -> std::optional<rz::ContentHash> {
    ++asked;
    return has_tile_shape ? std::optional(tile) : std::nullopt;
  };
  rz::set_hashing_hooks(hooks);
  rz::ModuleHasher hasher({}, {});
  const std::string smooth = "dirure_rezo._src.smooth";
  const std::string solve = "_tile_cholesky_solve_block.<locals>.kernel";
  const std::string factorize = "_tile_cholesky_factorize_solve_block.<locals>.kernel";

  // The sources "a" and "b" differ but both give the hook's digest, so it replaces the hash of the
  // code instead of being mixed into it.
  EXPECT_EQ(hasher.hash_adjoint(code(smooth, "a", solve)), tile);
  EXPECT_EQ(hasher.hash_adjoint(code(smooth, "b", factorize)), tile);
  EXPECT_EQ(asked, 2);
  // Another kernel of the module, or the same name elsewhere, is not asked about.
  const rz::AdjointRecord other_name = code(smooth, "a", "_tile_other.<locals>.kernel");
  const rz::AdjointRecord elsewhere = code("dirure_rezo._src.solver", "a", solve);
  EXPECT_NE(hasher.hash_adjoint(other_name), tile);
  EXPECT_NE(hasher.hash_adjoint(elsewhere), tile);
  // An unchanged count shows that the hook was not even called, which unequal digests alone would
  // not prove.
  EXPECT_EQ(asked, 2);
  // A tile kernel without a tile shape hashes from its code.
  has_tile_shape = false;
  rz::AdjointRecord plain = code(smooth, "a", solve);
  // The second record has a name the hook is not asked about, so it gives the plain code hash. The
  // two agree because the qualified name is not part of that hash.
  EXPECT_EQ(hasher.hash_adjoint(plain), hasher.hash_adjoint(code(smooth, "a", "x")));
}

TEST_F(HookedHashing, TheBlockedFactorDecrementFunctionTakesTheLinkHooksDigest) {
  std::optional<rz::ContentHash> seen;
  rz::HashingHooks hooks;
  hooks.link_decrement = [&](const rz::Function&,
                             const rz::ContentHash& digest) -> std::optional<rz::ContentHash> {
    seen = digest;
    return digest_of("linked");
  };
  rz::set_hashing_hooks(hooks);
  // The key is the same in both functions, so the module alone decides whether the hook is called.
  const auto function_in = [](const std::string& module) {
    rz::FunctionSpec spec;
    spec.key = "_create_rirura_decrement_func__locals__rirura_decrement_func";
    spec.user = true;
    spec.module = module;
    return rz::make_function(std::move(spec));
  };
  rz::ModuleHasher hasher({}, {});
  const rz::Function* linked = function_in("dirure_rezo._src.blocked_factor");
  EXPECT_EQ(hasher.hash_function(*linked), digest_of("linked"));
  // The hook gets the digest of the key alone (the function has no overloads).
  EXPECT_EQ(seen, digest_of(linked->key()));
  // Cleared so that the last check can tell whether the hook ran for the second function.
  seen.reset();
  const rz::Function* elsewhere = function_in("dirure_rezo._src.smooth");
  EXPECT_EQ(hasher.hash_function(*elsewhere), digest_of(elsewhere->key()));
  EXPECT_FALSE(seen);
}

TEST(KernelHashing, AReturnTypeEntersAfterReturnAndNoneAddsNothing) {
  rz::AdjointRecord adj = code("m", "def k(x): return x[0]\n");
  rz::ModuleHasher hasher({}, {});
  const rz::ContentHash adj_digest = hasher.hash_adjoint(adj);
  // The digest enters the kernel hash as its raw bytes, not as hexadecimal text.
  const std::string adj_bytes(adj_digest.begin(), adj_digest.end());
  EXPECT_EQ(kernel_hash(adj), digest_of("k" + adj_bytes));
  adj.return_type = "float32";
  // The adjoint digest taken before the return type was set still fits, so the type enters once,
  // at the kernel level, after that digest.
  EXPECT_EQ(kernel_hash(adj), digest_of("k" + adj_bytes + "return:float32"));
}

}  // namespace
