// Host steps of the sparse native paths recorded into a Metal graph run when the graph replays.
#include "ruzu/primitives/sparse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ruzu/metal_runtime.h"
#include "ruzu/ruzu.h"

namespace {

TEST(HostCall, RecordedIntoAMetalCaptureAndRunAtEachReplay) {
  const rz::Device& metal = rz::get_device("metal:0");
  int runs = 0;
  ASSERT_EQ(rz_metal_capture_begin(metal.metal_ordinal()), 0);
  // The callback holds a reference to runs, which therefore has to outlive the graph and its
  // replays.
  rz::sparse::host_call(metal, [&runs] { ++runs; });
  void* graph = rz_metal_capture_end(metal.metal_ordinal());
  ASSERT_NE(graph, nullptr);
  // Recording alone must not call the function.
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(rz_metal_graph_launch(metal.metal_ordinal(), graph), 0);
  ASSERT_EQ(rz_metal_graph_launch(metal.metal_ordinal(), graph), 0);
  // The step belongs to the graph and is not used up by the first launch: two launches, two calls.
  EXPECT_EQ(runs, 2);
  rz_metal_graph_destroy(metal.metal_ordinal(), graph);
  // On the CPU, with no capture open, the function runs before host_call returns.
  rz::sparse::host_call(rz::get_device("cpu"), [&runs] { ++runs; });
  EXPECT_EQ(runs, 3);
}

TEST(HostCall, PaddedTransposeRecordedReadsItsInputsAtReplay) {
  const rz::Device& metal = rz::get_device("metal:0");
  auto ints = [&metal](std::vector<int32_t> v) {
    rz::array_base a =
        rz::array_base::allocate(rz::dtype_of<int32_t>(), rz::Dims({int64_t(v.size())}), metal);
    std::memcpy(a.ptr(), v.data(), v.size() * sizeof(int32_t));
    return a;
  };
  rz::sparse::BsrTopology src;
  src.device = &metal;
  src.nrow = 2;
  src.ncol = 2;
  src.block_size = 1;
  src.scalar_type = &rz::dtype_of<float>();
  src.nnz = 2;
  // Row 0 holds block 0 and row 1 holds block 1, and both blocks name column 0.
  src.offsets = ints({0, 1, 2});
  src.columns = ints({0, 0});
  rz::array_base t_offsets = ints({0, 1, 2});  // one slot per transposed row
  rz::array_base t_counts = ints({0, 0});
  rz::array_base t_columns = ints({-1, -1});
  rz::array_base map = ints({-1, -1});
  rz::array_base status = ints({0});
  ASSERT_EQ(rz_metal_capture_begin(metal.metal_ordinal()), 0);
  rz::sparse::transpose_topology(src, t_offsets, &t_counts, t_columns, map, &status);
  void* graph = rz_metal_capture_end(metal.metal_ordinal());
  // The status is still 0 after recording, so the overflow found below can only come from the
  // replay.
  EXPECT_EQ(static_cast<int32_t*>(status.ptr())[0], 0);
  ASSERT_EQ(rz_metal_graph_launch(metal.metal_ordinal(), graph), 0);
  // The graph is no longer needed: the status lives in an array of the test.
  rz_metal_graph_destroy(metal.metal_ordinal(), graph);
  // Both source blocks sit in column 0: transposed row 0 has room for one only.
  EXPECT_EQ(static_cast<int32_t*>(status.ptr())[0], rz::sparse::BSR_STATUS_ROW_CAPACITY_EXCEEDED);
}

}  // namespace
