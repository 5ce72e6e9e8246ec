#include "ruzu/native/alloc_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ruzu/native/host_memory.h"

namespace {

class AllocTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rz_alloc_tracker_reset();
    rz_alloc_tracker_enable(1);
  }
  void TearDown() override {
    rz_alloc_tracker_enable(0);
    rz_alloc_tracker_reset();
  }
  static std::string report(int mode = 0, int limit = 10) {
    const int64_t length = rz_alloc_tracker_report(nullptr, 0, mode, limit);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    rz_alloc_tracker_report(text.data(), text.size(), mode, limit);
    text.resize(static_cast<size_t>(length));
    return text;
  }
};

TEST_F(AllocTrackerTest, CountsTotalsAndPeaks) {
  void* a = rz_alloc_host(100, "a");
  void* b = rz_alloc_host(50, nullptr);
  rz_free_host(a);
  EXPECT_EQ(rz_alloc_tracker_get_total_alloc_count(), 2u);
  EXPECT_EQ(rz_alloc_tracker_get_total_alloc_bytes(), 150u);
  EXPECT_EQ(rz_alloc_tracker_get_current_bytes(), 50u);
  EXPECT_EQ(rz_alloc_tracker_get_peak_bytes(), 150u);
  EXPECT_EQ(rz_alloc_tracker_get_live_count(), 1);
  EXPECT_NE(report().find("    50 B : cpu : (native)\n"), std::string::npos) << report();
  rz_free_host(b);
}

TEST_F(AllocTrackerTest, NothingIsRecordedWhileDisabledAndBlocksStayLive) {
  void* a = rz_alloc_host(10, "x");
  rz_alloc_tracker_enable(0);
  EXPECT_EQ(rz_alloc_tracker_is_enabled(), 0);
  void* b = rz_alloc_host(10, "y");
  rz_free_host(a);
  EXPECT_EQ(rz_alloc_tracker_get_total_alloc_count(), 1u);
  EXPECT_EQ(rz_alloc_tracker_get_live_count(), 1);
  rz_free_host(b);
}

TEST_F(AllocTrackerTest, ReRecordingALiveAddressReplacesIt) {
  int block = 0;
  rz::alloc_tracker().record_alloc(&block, 100, rz::AllocKind::cpu, -1, "first");
  rz::alloc_tracker().record_alloc(&block, 30, rz::AllocKind::cpu, -1, "second");
  EXPECT_EQ(rz_alloc_tracker_get_current_bytes(), 30u);
  EXPECT_EQ(rz_alloc_tracker_get_total_alloc_count(), 2u);
  EXPECT_EQ(rz_alloc_tracker_get_live_count(), 1);
  rz_alloc_tracker_set_tag(&block, "renamed");
  EXPECT_NE(report().find("30 B : cpu : renamed"), std::string::npos);
}

TEST(FormatBytesTest, Units) {
  const std::pair<uint64_t, const char*> cases[] = {
      {1023, "1023 B"}, {1536, "1.50 KB"}, {1048576, "1.00 MB"}, {3ull << 30, "3.00 GB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(rz::format_bytes(bytes), text);
}

TEST_F(AllocTrackerTest, EmptyReport) {
  EXPECT_EQ(report(),
            "Allocation Tracking Report\n  Total allocations:\n  Peak usage:\n"
            "  Live allocations:\n    (none)\n");
}

TEST_F(AllocTrackerTest, FullReportWithScopesAndListings) {
  int blocks[3];
  rz::AllocTracker& tracker = rz::alloc_tracker();
  rz_alloc_tracker_push_scope("a");
  rz_alloc_tracker_push_scope("b");
  tracker.record_alloc(&blocks[0], 10, rz::AllocKind::cpu, -1, "small");
  rz_alloc_tracker_pop_scope();
  tracker.record_alloc(&blocks[1], 2048, rz::AllocKind::pinned, -1, "big");
  rz_alloc_tracker_pop_scope();
  rz_alloc_tracker_pop_scope();  // empty stack: nothing happens
  tracker.record_alloc(&blocks[2], 20, rz::AllocKind::cuda, 3, "dev");
  EXPECT_EQ(report(1, 5),
            "Allocation Tracking Report\n"
            "  Total allocations:\n"
            "    cuda:3           1 (20 B)\n"
            "    cpu              1 (10 B)\n"
            "    pinned           1 (2.00 KB)\n"
            "  Peak usage:\n"
            "    cuda:3           20 B\n"
            "    cpu              10 B\n"
            "    pinned           2.00 KB\n"
            "  Live allocations:\n"
            "    cuda:3           1 (20 B)\n"
            "    cpu              1 (10 B)\n"
            "    pinned           1 (2.00 KB)\n"
            "\n  Scope breakdown:\n"
            "    a:\n"
            "      pinned: 1 allocs, 2.00 KB\n"
            "    a/b:\n"
            "      cpu: 1 allocs, 10 B\n"
            "\n  Live cuda:3 allocations chronological (up to 5):\n"
            "    20 B : cuda:3 : dev\n"
            "\n  Live cpu allocations chronological (up to 5):\n"
            "    10 B : cpu : small\n"
            "\n  Live pinned allocations chronological (up to 5):\n"
            "    2.00 KB : pinned : big\n");
}

TEST_F(AllocTrackerTest, OneScopeHasNoBreakdownAndLimitZeroListsOnlyHeadings) {
  int blocks[2];
  rz_alloc_tracker_push_scope("only");
  rz::alloc_tracker().record_alloc(&blocks[0], 10, rz::AllocKind::cpu, -1, "x");
  rz::alloc_tracker().record_alloc(&blocks[1], 30, rz::AllocKind::cpu, -1, "y");
  rz_alloc_tracker_pop_scope();
  const std::string text = report(0, 0);
  EXPECT_EQ(text.find("Scope breakdown"), std::string::npos);
  EXPECT_NE(text.find("\n  Live cpu allocations by size (largest first) (up to 0):\n"),
            std::string::npos);
  EXPECT_EQ(text.find(" : cpu : "), std::string::npos);
}

TEST_F(AllocTrackerTest, SizeOrderIsLargestFirstThenChronological) {
  int blocks[3];
  rz::alloc_tracker().record_alloc(&blocks[0], 10, rz::AllocKind::cpu, -1, "first10");
  rz::alloc_tracker().record_alloc(&blocks[1], 99, rz::AllocKind::cpu, -1, "big");
  rz::alloc_tracker().record_alloc(&blocks[2], 10, rz::AllocKind::cpu, -1, "second10");
  const std::string text = report(0, 10);
  EXPECT_NE(text.find("99 B : cpu : big\n    10 B : cpu : first10\n    10 B : cpu : second10\n"),
            std::string::npos)
      << text;
}

TEST_F(AllocTrackerTest, ScopesArePerThread) {
  int blocks[2];
  rz_alloc_tracker_push_scope("a");
  rz_alloc_tracker_push_scope("b");
  EXPECT_EQ(rz::AllocTracker::build_scope_path(), "a/b");
  std::string other_path = "unset";
  std::thread([&] { other_path = rz::AllocTracker::build_scope_path(); }).join();
  EXPECT_EQ(other_path, "");
  rz::alloc_tracker().record_alloc(&blocks[0], 1, rz::AllocKind::cpu, -1, nullptr);
  rz_alloc_tracker_pop_scope();
  rz_alloc_tracker_pop_scope();
  rz::alloc_tracker().record_alloc(&blocks[1], 1, rz::AllocKind::cpu, -1, nullptr);
  // Two paths: "a/b" from this thread; the unscoped block adds none.
  EXPECT_EQ(report().find("Scope breakdown"), std::string::npos);
}

TEST_F(AllocTrackerTest, ReportIsCutToTheBufferButReturnsFullLength) {
  char buffer[10];
  const int64_t length = rz_alloc_tracker_report(buffer, sizeof(buffer), 0, 10);
  EXPECT_EQ(length, static_cast<int64_t>(report().size()));
  EXPECT_STREQ(buffer, "Allocatio");
}

}  // namespace
