/*
 * Checks how static kernel mode is requested and which library file is then chosen. Both decisions
 * combine a configured value, an environment variable and, for the library, files found on disk.
 * The library test adds candidates from the lowest rank to the highest without removing the
 * earlier ones, so each changed answer proves one step of the ranking. Environment changes go
 * through a scope object that puts the old value back.
 */
#include "ruzu/static_mode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Sets or, for a null value, unsets a variable for one scope. Nested objects for the same name
// unwind in reverse order, so each restores what the one before it had set.
struct Env {
  Env(const char* name, const char* value) : name_(name) {
    // The old text is copied, because the pointer from getenv may become invalid once the variable
    // is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Kept as a bare pointer for the destructor, so the name must outlive the object; the tests pass
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StaticKernelMode, OnlyTheExactTextOneRequestsItAndTheConfigurationWins) {
  for (const auto& [value, expected] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"true", false}, {"yes", false}, {" 1", false}, {nullptr, false}}) {
    Env env("RUZU_STATIC_KERNELS", value);
    EXPECT_EQ(rz::static_kernels_requested(std::nullopt), expected) << (value ? value : "unset");
    EXPECT_TRUE(rz::static_kernels_requested(true));
    EXPECT_FALSE(rz::static_kernels_requested(false));
  }
}

TEST(StaticKernelMode, TheLibrarySearchTakesTheFirstRuleThatGivesAPath) {
  // The process id keeps parallel test runs out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("rz_static_" + std::to_string(getpid()));
  const fs::path home = root / "app" / "lib" / "ruzu";
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  // Clears a value inherited from the shell, which would otherwise win over the files created
  // below.
  Env no_library("RUZU_STATIC_LIBRARY", nullptr);
  // Nothing found: the program carries the registry (it exports rz_static_find_module) or the
  // default library file.
  const auto none_found = rz::find_static_kernel_library(bin.string(), std::nullopt, home);
  EXPECT_TRUE(!none_found || *none_found == (bin / "ruzu.so").string());
  const fs::path framework = root / "app" / "Frameworks" / "ruzu.framework" / "ruzu";
  fs::create_directories(framework.parent_path());
  std::ofstream(framework) << "";
  EXPECT_EQ(rz::find_static_kernel_library(bin.string(), std::nullopt, home), framework.string());
  std::ofstream(bin / "vezedir.fwork") << "";
  EXPECT_EQ(rz::find_static_kernel_library(bin.string(), std::nullopt, home),
            (bin / "vezedir.fwork").string());
  {
    // A variable that is set but empty counts as not set, so the search goes on to the files.
    Env empty("RUZU_STATIC_LIBRARY", "");
    EXPECT_EQ(rz::find_static_kernel_library(bin.string(), std::nullopt, home),
              (bin / "vezedir.fwork").string());
  }
  Env library("RUZU_STATIC_LIBRARY", "/nowhere/lib.so");
  EXPECT_EQ(rz::find_static_kernel_library(bin.string(), std::nullopt, home), "/nowhere/lib.so");
  EXPECT_EQ(rz::find_static_kernel_library(bin.string(), std::string("/cfg/ruzu.so"), home),
            "/cfg/ruzu.so");
  // An empty configured path is skipped too, and the variable decides.
  EXPECT_EQ(rz::find_static_kernel_library(bin.string(), std::string(), home), "/nowhere/lib.so");
  fs::remove_all(root);
}

}  // namespace
