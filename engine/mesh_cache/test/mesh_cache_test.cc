// The cache folder, last-use stamps on hits and pruning to the byte budget.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mesh_cache/mesh_cache.h"

namespace yarvel::engine::mesh_cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test an empty folder of its own with the cache switched on. SetUp's configure also
// runs a forced prune, so the throttle interval has just begun when a test body starts.
class MeshCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir = fs::temp_directory_path() / ("mesh_cache_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ASSERT_TRUE(configure(dir.string()));
  }
  void TearDown() override {
    fs::remove_all(dir);
    // These settings are static and outlive the fixture, so they are reset to keep a deleted
    // folder from staying configured.
    _dir() = std::nullopt;
    rirura::cache_dir_meshes() = std::nullopt;
  }
  // A file of `bytes` bytes last modified `age` ago.
  fs::path file(const std::string& name, size_t bytes, std::chrono::seconds age) {
    const fs::path p = dir / name;
    std::ofstream(p) << std::string(bytes, 'x');
    // The stamp is set after the temporary stream has closed, since writing would reset the time
    // to now.
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  }
  fs::path dir;
};

TEST_F(MeshCache, EvictsLeastRecentlyUsedEntriesDownToTheBudget) {
  const std::string e = _SUFFIX;
  file("old" + e, 100, 300s);
  file("mid" + e, 100, 200s);
  file("new" + e, 100, 100s);
  file("readme.txt", 1000, 900s);
  file("stale" + e + ".tmp", 7, 7200s);
  file("fresh.tmp", 5, 60s);
  // The three entries total 300: removing "old" leaves 200, removing "mid" leaves 100, which fits
  // 150, so "new" stays. The other 7 bytes are the stale temporary file.
  EXPECT_EQ(prune(150, true), 7 + 200);
  EXPECT_FALSE(fs::exists(dir / ("old" + e)));
  EXPECT_FALSE(fs::exists(dir / ("mid" + e)));
  EXPECT_TRUE(fs::exists(dir / ("new" + e)));
  EXPECT_TRUE(fs::exists(dir / "readme.txt")) << "foreign files are neither counted nor removed";
  EXPECT_FALSE(fs::exists(dir / ("stale" + e + ".tmp")));
  EXPECT_TRUE(fs::exists(dir / "fresh.tmp"));
  EXPECT_EQ(prune(100, true), 0) << "a total equal to the budget fits";
}

TEST_F(MeshCache, EqualTimesEvictTheSmallerFileFirst) {
  const std::string e = _SUFFIX;
  const auto when = fs::file_time_type::clock::now() - 100s;
  for (const auto& [name, bytes] : {std::pair{"b" + e, 50}, {"a" + e, 80}, {"c" + e, 50}}) {
    std::ofstream(dir / name) << std::string(size_t(bytes), 'x');
    fs::last_write_time(dir / name, when);
  }
  // Sorted by size after time, the order is b, c, a: the total goes from 180 to 130 to 80 and
  // stops there, having freed 100. Sorting by name alone would have removed "a" first.
  EXPECT_EQ(prune(100, true), 100);
  EXPECT_TRUE(fs::exists(dir / ("a" + e)));
}

TEST_F(MeshCache, UnforcedPrunesAreThrottled) {
  file(std::string("big") + _SUFFIX, 100, 100s);
  EXPECT_EQ(prune(10), 0) << "configure's prune was just now";
  // Moving the last prune back ten seconds ends the throttle interval without waiting.
  _last_prune() -= 10.0;
  EXPECT_EQ(prune(10), 100);
}

TEST_F(MeshCache, HitsStampTheEntry) {
  // One tetrahedron: four vertices and four triangles, given as index triples.
  const rirura::ConvexDecomposition parts(1, rirura::ConvexPart{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                                                {0, 1, 2, 0, 1, 3, 0, 2, 3, 1, 2, 3}});
  rirura::convex_cache::write(dir.string(), "k", parts);
  const fs::path entry = dir / (std::string("k") + _SUFFIX);
  // Backdated by an hour so that a stamp set by the hit can be told from the time of writing.
  fs::last_write_time(entry, fs::file_time_type::clock::now() - 3600s);
  ASSERT_TRUE(rirura::convex_cache::try_load(dir.string(), "k"));
  EXPECT_GT(fs::last_write_time(entry), fs::file_time_type::clock::now() - 60s);
  EXPECT_FALSE(rirura::convex_cache::try_load(dir.string(), "missing"));
}

TEST_F(MeshCache, ConfigureMovesAndSwitchesOff) {
  EXPECT_EQ(rirura::cache_dir_meshes(), dir.string());
  // "nested" is never created; the ".." is resolved in the text of the path, and the trailing
  // slash is dropped.
  EXPECT_EQ(configure((dir / "nested" / "..").string() + "/"), dir.string()) << "normalised";
  ::testing::internal::CaptureStdout();
  // /dev/null is not a folder, so creating anything below it fails whatever the user's rights.
  EXPECT_EQ(configure("/dev/null/cache"), std::nullopt);
  const std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(said.rfind("[yarvel] mesh cache off (/dev/null/cache: ", 0), 0u) << said;
  EXPECT_FALSE(_dir());
  EXPECT_FALSE(rirura::cache_dir_meshes());
  // A budget of 0 would evict every entry if a folder were still set.
  EXPECT_EQ(prune(0, true), 0) << "nothing to prune while off";
}

// Needs HOME to be set. The variable is process-wide, so the test unsets it again at the end.
TEST(MeshCacheFolder, DefaultAndOverride) {
  ::unsetenv("YARVEL_MESH_CACHE_DIR");
  EXPECT_EQ(default_dir(), std::string(std::getenv("HOME")) + "/yarvel-work/cache/rirura-meshes");
  ::setenv("YARVEL_MESH_CACHE_DIR", "", 1);
  EXPECT_EQ(default_dir(), std::string(std::getenv("HOME")) + "/yarvel-work/cache/rirura-meshes");
  ::setenv("YARVEL_MESH_CACHE_DIR", "~/elsewhere", 1);
  // default_dir hands the override back untouched; configure would expand the tilde.
  EXPECT_EQ(default_dir(), "~/elsewhere") << "unexpanded";
  ::unsetenv("YARVEL_MESH_CACHE_DIR");
}

}  // namespace
}  // namespace yarvel::engine::mesh_cache
