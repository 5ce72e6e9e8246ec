/*
 * Checks how a module's JSON index is found on the search path and what loading a Metal module
 * takes from it. The fixture writes index files as <folder>/modules/<identifier>.json under a
 * temporary folder, and the tests point the search path at them. The last test follows an entry
 * through a load: its key selects the library, and its other fields become the facts of the
 * resulting executable. The search path, loader, dispatch bridge and loaded modules are shared by
 * the process, so a test has to unload a module before a changed index can count, and resets what
 * it installed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ruzu/kernel_module.h"
#include "ruzu/native/error.h"
#include "ruzu/ruzu.h"
#include "ruzu/test/kernels.h"

namespace {

namespace fs = std::filesystem;

// Search folders under a fresh temporary folder; the search path is cleared afterwards.
class MetalModuleIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Since ids are reused,
    // the folder is emptied first of anything an earlier run left.
    root_ = fs::temp_directory_path() / ("rz_index_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Later tests would otherwise search folders that the last line deletes.
    rz::set_metal_library_search_path("");
    unsetenv("RZ_METAL_MODULE_INDEX");
    fs::remove_all(root_);
  }
  // Creates no modules folder inside, so a folder used as it comes is a search entry without an
  // index.
  std::string folder(const std::string& name) {
    fs::create_directories(root_ / name);
    return (root_ / name).string();
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next call reads it.
    std::ofstream(path) << text;
  }

  fs::path root_;
};

TEST_F(MetalModuleIndex, FirstSearchFolderWins) {
  const std::string a = folder("a"), b = folder("b"), bare = folder("bare");
  write(a + "/modules/shared.json", R"({"from": "a"})");
  write(b + "/modules/shared.json", R"({"from": "b"})");
  write(b + "/modules/only_b.json", R"({"from": "b"})");
  write(root_.string() + "/plain/modules", "not a folder");
  // Three entries come before a and must be passed over: a folder without modules, one where
  // modules is a plain file, and the empty entry between the two colons. "shared" is in both a and
  // b and comes from a, the earlier one.
  rz::set_metal_library_search_path(bare + ":" + (root_ / "plain").string() + "::" + a + ":" + b);
  EXPECT_EQ(rz::metal_module_index("shared"), nlohmann::json({{"from", "a"}}));
  EXPECT_EQ(rz::metal_module_index("only_b"), nlohmann::json({{"from", "b"}}));
  EXPECT_EQ(rz::metal_module_index("missing"), std::nullopt);
}

TEST_F(MetalModuleIndex, OnlyValidJsonFilesWithTheExactSuffix) {
  const std::string dir = folder("lib");
  for (const char* name : {"upper.JSON", "backup.json.bak", "plain"}) {
    write(dir + "/modules/" + name, "{}");
  }
  write(dir + "/modules/broken.json", "{not json");
  write(dir + "/modules/good.json", "[1, 2]");
  rz::set_metal_library_search_path(dir);
  // "backup.json.bak" is asked for both as "backup" and as "backup.json", so neither cutting at
  // the first dot nor dropping the last extension may match it. "broken" has the right suffix but
  // does not parse, which reads as no index rather than an error.
  for (const char* ident : {"upper", "backup", "backup.json", "plain", "broken"}) {
    EXPECT_EQ(rz::metal_module_index(ident), std::nullopt) << ident;
  }
  EXPECT_EQ(rz::metal_module_index("good"), nlohmann::json({1, 2}));
}

TEST_F(MetalModuleIndex, SwitchAndSearchPathChanges) {
  const std::string a = folder("a"), b = folder("b");
  write(a + "/modules/m.json", "1");
  write(b + "/modules/m.json", "2");
  rz::set_metal_library_search_path(a);
  // Of the values tried, "0" alone turns the index off. "false", "no" and an empty value leave it
  // on.
  for (const char* value : {"1", "false", "no", ""}) {
    setenv("RZ_METAL_MODULE_INDEX", value, 1);
    EXPECT_EQ(rz::metal_module_index("m"), nlohmann::json(1)) << value;
  }
  setenv("RZ_METAL_MODULE_INDEX", "0", 1);
  EXPECT_EQ(rz::metal_module_index("m"), std::nullopt);
  unsetenv("RZ_METAL_MODULE_INDEX");
  // The same identifier was already read from a, so the 2 below shows that a new search path
  // replaces earlier results.
  rz::set_metal_library_search_path(b);
  EXPECT_EQ(rz::metal_module_index("m"), nlohmann::json(2));
  // A file removed after the scan reads as no index.
  fs::remove(b + "/modules/m.json");
  EXPECT_EQ(rz::metal_module_index("m"), std::nullopt);
}

// The prefix has to open the line, so the marker after " x " is skipped. Trailing carriage returns
// are dropped, however many, but spaces stay: " spaced \r\r" gives " spaced ". A bare prefix still
// counts, with an empty payload.
TEST(MetalMarkerLines, PayloadsOfLinesStartingWithThePrefix) {
  const std::string p = "// rz_metal_unsupported ";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {p + "a\n x " + p + "b\n" + p + "c\r", {"a", "c"}},
      {"int x;\n" + p + "k: reason", {"k: reason"}},
      {"no markers here\n", {}},
      {p + "\n" + p + " spaced \r\r\n", {"", " spaced "}},
  };
  for (const auto& [source, expected] : cases) {
    EXPECT_EQ(rz::metal_marker_lines(source, p), expected) << source;
  }
}

}  // namespace

namespace {

// Stands in for a store of libraries by key. "missing" fails with an error string and null, and
// any other key loads the regular library of ruzu.test, so its kernels can be found in it.
void* keyed_test_library(int32_t ordinal, const char*, const char* key) {
  if (std::string(key) == "missing") {
    rz::set_error_string("no library %s", key);
    return nullptr;
  }
  return rz_metal_load_library(ordinal, rz::metal_library_path("ruzu.test").c_str());
}

TEST_F(MetalModuleIndex, IndexedModulesLoadTheirLibraryByKeyWithTheEntrysFacts) {
  rz::set_metal_keyed_library_loader(&keyed_test_library);
  const std::string dir = folder("index");
  rz::set_metal_library_search_path(dir);
  rz::KernelModule& module = rz::get_module("ruzu.test");
  const rz::Device& metal = rz::get_device("metal:0");
  // A loaded module hands back its existing executable, so it is unloaded before each new index
  // file is tried.
  module.unload();
  // The identifier depends on the block dimension, so the file name matches loads with 256.
  const std::string ident = module.get_module_identifier(256);
  write(dir + "/modules/" + ident + ".json",
        R"({"key": "lib0123456789abc", "meta": {"saxpy_smem_bytes": 0},
            "unsupported": {"integrate_0": "no atomics"},
            "backward_unsupported": [")" +
            rz::test::kSaxpy.mangled_name() + R"("], "backward_error": "too big"})");
  const int64_t hits = rz::metal_module_index_hits();
  const std::shared_ptr<rz::ModuleExec> exec = module.load(metal, 256);
  EXPECT_EQ(rz::metal_module_index_hits(), hits + 1);
  EXPECT_EQ(exec->meta().at("saxpy_smem_bytes"), 0);
  EXPECT_EQ(exec->metal_unsupported().at("integrate_0"), "no atomics");
  EXPECT_EQ(exec->metal_backward_error(), "too big");
  const rz::KernelHooks& hooks = exec->get_kernel_hooks(rz::test::kSaxpy);
  EXPECT_NE(hooks.forward, nullptr);
  // kSaxpy does have a backward entry in the library. Its mangled name in "backward_unsupported"
  // is what makes the hook null.
  EXPECT_EQ(hooks.backward, nullptr);  // listed without a backward entry
  // A repeated load returns the same executable instead of building a second one.
  EXPECT_EQ(module.load(metal, 256), exec);

  // The unsupported kernels go to an installed dispatch bridge, which hears of those it lacks.
  std::vector<std::string> asked;
  // The optional tells a callback that never ran from one that was given an empty map.
  std::optional<std::map<std::string, std::string>> told;
  // The first function is asked about each unsupported kernel and says whether the bridge has it.
  // The second is handed the ones it denied, here integrate_0 with its reason.
  rz::set_gpu_dispatch_bridge(
      {[&](const std::string& name, const std::string& hash, const std::string& kernel) {
         EXPECT_EQ(name, "ruzu.test");
         EXPECT_EQ(hash, rz::hex_text(module.get_module_hash(256)));
         asked.push_back(kernel);
         return kernel == "bridged_0";
       },
       [&](rz::KernelModule& m, const rz::ContentHash&, int64_t block_dim,
           const std::map<std::string, std::string>& missing) {
         EXPECT_EQ(&m, &module);
         EXPECT_EQ(block_dim, 256);
         told = missing;
       }});
  module.unload();
  write(dir + "/modules/" + ident + ".json",
        R"({"key": "lib0123456789abc", "meta": {},
            "unsupported": {"integrate_0": "no atomics", "bridged_0": "tiles"}})");
  const std::shared_ptr<rz::ModuleExec> bridged = module.load(metal, 256);
  // The kernels are asked about in name order, not in the order the JSON lists them.
  EXPECT_EQ(asked, (std::vector<std::string>{"bridged_0", "integrate_0"}));
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(*told, (std::map<std::string, std::string>{{"integrate_0", "no atomics"}}));
  EXPECT_EQ(bridged->metal_unsupported().size(), 2u);  // the executable keeps the whole map
  asked.clear();
  told.reset();
  module.unload();
  write(dir + "/modules/" + ident + ".json", R"({"key": "lib0123456789abc", "meta": {}})");
  module.load(metal, 256);
  EXPECT_TRUE(asked.empty());  // nothing unsupported: the bridge is not called
  EXPECT_FALSE(told.has_value());
  // The callbacks hold references to locals of this test, so they are removed before those go out
  // of scope.
  rz::set_gpu_dispatch_bridge({});

  // A library that does not load leaves the regular path.
  const int64_t hits_before_missing = rz::metal_module_index_hits();
  module.unload();
  write(dir + "/modules/" + ident + ".json", R"({"key": "missing", "meta": {}})");
  // The loader returns null for this key, so the load falls back to the regular library: the hit
  // count stays, nothing is unsupported, and kSaxpy has its backward entry again.
  const std::shared_ptr<rz::ModuleExec> regular = module.load(metal, 256);
  EXPECT_EQ(rz::metal_module_index_hits(), hits_before_missing);
  EXPECT_TRUE(regular->metal_unsupported().empty());
  EXPECT_NE(regular->get_kernel_hooks(rz::test::kSaxpy).backward, nullptr);
  // Drops the executable built here, so a later test loads the module afresh, without this loader.
  module.unload();
  rz::set_metal_keyed_library_loader(nullptr);
}

}  // namespace
