/*
 * Covers the texts a user reads when looking into a run: allocation reports, version queries, the
 * diagnostics dictionary with its printed form, and log lines. Diagnostics flow in two steps, from
 * a JSON object to a text, so a test can edit the object and render it again. Allocation tracking,
 * the log level and the log sink are global, and the tests that change them restore them.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ruzu/native/alloc_tracker.h"
#include "ruzu/ruzu.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::error_of;

// Fixed host facts, so the expected report does not depend on the machine running the tests.
const rz::HostSoftware kHost{"1.26.4", {}, "3.11.2", "Linux-6.1.0-x86_64"};

TEST(MemoryReports, SortOrderIsCheckedFirst) {
  // Sort names are case-sensitive. Tracking is off here as well, so getting this message shows
  // that the name is checked before the tracking state.
  EXPECT_EQ(error_of<rz::InvalidValue>([] { rz::memory_report("Size"); }),
            "Invalid sort order 'Size'; expected 'size' or 'chronological'");
  // A valid order gets past the first check and fails on the second, which needs tracking to be
  // off when this test runs.
  EXPECT_EQ(error_of<rz::RuntimeFailure>([] { rz::memory_report("chronological"); }),
            "Allocation tracking is not active. Set rz.config.track_memory = True before calling "
            "rz.init(), or use rz.ScopedMemoryTracker as a context manager.");
}

TEST(MemoryReports, LongReportsComeBackWhole) {
  // Earlier records are dropped first, so that the report holds only the blocks made here and ends
  // with the last of them.
  rz_alloc_tracker_reset();
  rz_alloc_tracker_enable(1);
  std::vector<void*> blocks;
  // 40 tags of 2000 characters make 80000, which pushes the report past the 65536 bytes checked
  // below.
  const std::string tag(2000, 't');
  for (int i = 0; i < 40; ++i) {
    blocks.push_back(rz_alloc_host(16 + i, nullptr));
    rz_alloc_tracker_set_tag(blocks.back(), tag.c_str());
  }
  // Both reports are taken before the blocks are freed. The order argument 1 matches
  // "chronological", as the final comparison of the two texts shows.
  const std::string text = rz::alloc_tracker_report_text(1, 100);
  std::ostringstream printed;
  rz::print_memory_report(printed, "chronological", 100);
  for (void* b : blocks) rz_free_host(b);
  rz_alloc_tracker_enable(0);
  rz_alloc_tracker_reset();
  EXPECT_GT(text.size(), 65536u);
  EXPECT_TRUE(text.starts_with("Allocation Tracking Report\n"));
  // In chronological order the newest block comes last, and its tag must arrive uncut up to the
  // final newline.
  EXPECT_TRUE(text.ends_with(" : cpu : " + tag + "\n"));
  EXPECT_EQ(printed.str(), text);
}

TEST(MemoryReports, InitStartsGlobalTrackingOnceAndExitStopsIt) {
  rz::config::track_memory = false;
  rz::init();
  // An init with the flag off leaves tracking off, and the later init still honours the flag, so
  // initialising first does not lock the setting.
  EXPECT_EQ(rz_alloc_tracker_is_enabled(), 0);
  rz::config::track_memory = true;
  rz::init();
  rz::init();
  // Clearing the flag after init does not stop tracking that is already running;
  // stop_global_alloc_tracking does that.
  rz::config::track_memory = false;
  EXPECT_EQ(rz_alloc_tracker_is_enabled(), 1);
  void* block = rz_alloc_host(32, nullptr);
  const std::string report = rz::memory_report();
  rz_free_host(block);
  EXPECT_NE(report.find("32 B : cpu"), std::string::npos) << report;
  // One stop is enough although init ran twice with the flag on, so the starts are not counted.
  rz::stop_global_alloc_tracking();
  EXPECT_EQ(rz_alloc_tracker_is_enabled(), 0);
  rz::stop_global_alloc_tracking();  // a second stop finds tracking off
  EXPECT_EQ(rz_alloc_tracker_is_enabled(), 0);
  rz_alloc_tracker_reset();
}

TEST(Versions, QueriesOverTheRuntime) {
  EXPECT_EQ(rz::get_ruzu_version(), "1.19.0");
  EXPECT_EQ(rz::get_cuda_toolkit_version(), std::nullopt);
  EXPECT_EQ(rz::get_cuda_driver_version(), std::nullopt);
  EXPECT_EQ(rz::version_text(rz::Version{12, 4}), "12.4");
  // A missing version passes through as a missing text rather than as an empty string.
  EXPECT_EQ(rz::version_text(std::nullopt), std::nullopt);
}

TEST(Diagnostics, DictionaryOfThisBuild) {
  // The ordered JSON type keeps insertion order, so the comparison below fixes the order of the
  // keys as well as their names.
  const nlohmann::ordered_json info = rz::diagnostics(kHost);
  std::vector<std::string> keys;
  for (const auto& item : info.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "ruzu_python",    "ruzu_native", "ruzu_clang",    "llvm",
                      "numpy",          "python",      "platform",      "cuda_enabled",
                      "cuda_toolkit",   "cuda_driver", "nvrtc",         "cuda_compatibility",
                      "mathdx_enabled", "libmathdx",   "cubql_enabled", "nanovdb",
                      "host_compiler",  "cpu_name",    "cpu_features",  "debug",
                      "verify_fp",      "fast_math",   "sanitizer",     "devices"}));
  // On a const JSON object, operator[] requires the key to exist. An absent library version is a
  // null, whereas having no sanitizer is an empty string.
  EXPECT_EQ(info["libmathdx"], nullptr);
  EXPECT_EQ(info["sanitizer"], "");
  EXPECT_EQ(info["devices"], nlohmann::ordered_json::parse(R"([{"alias": "cpu", "name": "CPU"}])"));
}

TEST(Diagnostics, ReportOfThisBuild) {
  std::ostringstream out;
  rz::print_diagnostics(out, kHost);
  // Labels are padded to 18 characters after an indent of two, or four inside a device. An empty
  // sanitizer prints as "none", and the CUDA section has no toolkit or driver line when those
  // versions are missing.
  EXPECT_EQ(out.str(),
            "Software\n"
            "  Ruzu (package):   1.19.0\n"
            "  Ruzu (core):      1.19.0\n"
            "  ruzu-clang:       unknown\n"
            "  NumPy:            1.26.4\n"
            "  Python:           3.11.2\n"
            "  Platform:         Linux-6.1.0-x86_64\n"
            "\n"
            "CUDA\n"
            "  Enabled:          False\n"
            "  Forward compat:   False\n"
            "\n"
            "Libraries\n"
            "  MathDx:           not available\n"
            "  cuBQL:            not available\n"
            "  NanoVDB:          unknown\n"
            "\n"
            "Build\n"
            "  Compiler:         Clang 21.0.0\n"
            "  Debug:            False\n"
            "  Verify FP:        False\n"
            "  Fast math:        False\n"
            "  Sanitizer:        none\n"
            "\n"
            "CPU\n"
            "  Model:            unknown\n"
            "  ISA features:     0\n"
            "\n"
            "Devices\n"
            "  cpu\n"
            "    Name:             CPU\n"
            "\n");
}

TEST(Diagnostics, ReportOfOptionalFacts) {
  nlohmann::ordered_json info = rz::diagnostics(kHost);
  info["cuda_toolkit"] = "12.8";
  info["sanitizer"] = "address";
  info["mathdx_enabled"] = true;  // enabled without a version text is still not available
  // Nine names exceed the eight that are printed, so the list ends in an ellipsis while the count
  // still says 9.
  info["cpu_features"] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  info["devices"].push_back({{"alias", "cuda:0"},
                             {"name", "GPU"},
                             {"arch", "sm_89"},
                             {"sm_count", 128},
                             {"memory_gb", 24.0},
                             {"mempool_enabled", true},
                             {"is_cpu_memory_access_from_gpu_supported", false},
                             {"is_gpu_memory_access_from_cpu_supported", true},
                             {"is_cpu_gpu_atomic_supported", false},
                             {"pci_bus_id", "00000000:01:00"}});
  const std::string report = rz::diagnostics_report(info);
  // The surrounding newlines tie each text to whole lines, so indentation and padding are checked
  // too.
  for (const char* line : {"\n  Toolkit:          12.8\n", "\n  Sanitizer:        address\n",
                           "\n  MathDx:           not available\n", "\n  ISA features:     9\n",
                           "\n                      a, b, c, d, e, f, g, h, ...\n",
                           "\n  cuda:0\n    Name:             GPU\n"
                           "    Memory:           24.0 GiB\n    Arch:             sm_89\n"
                           "    SMs:              128\n    PCI:              00000000:01:00\n"
                           "    Mempool:          enabled\n    GPU->CPU mem:     False\n"
                           "    CPU->GPU mem:     True\n    CPU/GPU atomics:  False\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\nin\n" << report;
  }
  // The driver version was not filled in, so its line is left out even though the toolkit line now
  // appears.
  EXPECT_EQ(report.find("Driver:"), std::string::npos);
  // Exactly eight names is the limit: all are printed, with no ellipsis.
  info["cpu_features"] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  EXPECT_NE(rz::diagnostics_report(info).find("a, b, c, d, e, f, g, h\n"), std::string::npos);
}

TEST(Logging, ScopedLevelRestoresOnErrors) {
  const rz::LogLevel before = rz::log_level();
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it must be removed before the test returns.
  rz::set_log_sink(
      [&](rz::LogLevel, rz::WarningCategory, const std::string& m) { lines.push_back(m); });
  try {
    rz::ScopedLogLevel quiet(rz::LogLevel::WARNING);
    rz::log_info("hidden");
    rz::log_warning("shown");
    // Thrown while the guard is alive, so the level is restored by its destructor during unwinding
    // and not by reaching the end of the block.
    throw rz::RuntimeFailure("boom");
  } catch (const rz::RuntimeFailure&) {
  }
  rz::log_info("visible again");
  rz::set_log_sink(nullptr);
  EXPECT_EQ(rz::log_level(), before);
  EXPECT_EQ(lines, (std::vector<std::string>{"shown", "visible again"}));
}

}  // namespace
