/*
 * Launches small kernels on the CPU and on Metal and checks the arrays they leave, the errors they
 * raise and the launch records behind them. Tests on OnEachDevice run once for each device, while
 * the plain tests compare devices or check rules such as block resolution and grid folding.
 * Typically arrays are built on a device, passed with a grid to rz::launch or held by an
 * rz::Launch, and read back with numpy(). The access mode and the Metal environment variable are
 * process-wide, so the tests that change them reset them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ruzu/test/kernels.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::cpu;
using rz::test::metal;
using namespace rz::test;

// The parameter is a device alias, looked up anew by each call to device(). Tests pass that device
// both when creating arrays and when launching.
class OnEachDevice : public testing::TestWithParam<const char*> {
 protected:
  const rz::Device& device() const { return rz::get_device(GetParam()); }
};

TEST_P(OnEachDevice, IntegratorStepMovesEveryPose) {
  std::vector<rz::transformf> poses(5);
  std::vector<rz::vec3f> velocities;
  for (int i = 0; i < 5; ++i) {
    // Pose i starts at (i, 0, 1) and moves at (1, -i, 2). Half a second later it is at (i + 0.5,
    // -0.5i, 2); for i = 3 that is (3.5, -1.5, 2).
    poses[i].p = rz::vec3f(float(i), 0.0f, 1.0f);
    velocities.emplace_back(1.0f, float(-i), 2.0f);
  }
  auto x = rz::from_values<rz::transformf>(poses, &device());
  const auto v = rz::from_values<rz::vec3f>(velocities, &device());
  rz::launch(kIntegrate, x.size(), {x, v, 0.5f}, {.device = &device()});
  const std::vector<rz::transformf> out = x.numpy();
  for (int i = 0; i < 5; ++i) {
    EXPECT_FLOAT_EQ(out[i].p[0], float(i) + 0.5f);
    EXPECT_FLOAT_EQ(out[i].p[1], -0.5f * float(i));
    EXPECT_FLOAT_EQ(out[i].p[2], 2.0f);
    // The rotation is never set above, so its last component has to come through the step as 1.
    EXPECT_FLOAT_EQ(out[i].q[3], 1.0f);
  }
}

TEST_P(OnEachDevice, ForwardAndBackwardEntries) {
  auto x = rz::from_values<float>({1, 2, 3}, &device());
  auto y = rz::from_values<float>({10, 20, 30}, &device());
  rz::launch(kSaxpy, 3, {2.0f, x, y}, {.device = &device()});
  // Each item adds a * x to y: 2 * 1 + 10 = 12.
  EXPECT_EQ(y.numpy(), (std::vector<float>{12, 24, 36}));

  auto adj_x = rz::zeros<float>({3}, &device());
  const auto adj_y = rz::from_values<float>({1, -1, 0.5f}, &device());
  // adj_inputs has one slot per parameter, with a plain 0.0f for the scalar a. The backward entry
  // adds a * adj_y into adj_x and nothing clears it between launches, so the second identical
  // launch doubles the result: 2 * 1 twice gives 4, and 2 * 0.5 twice gives 2.
  rz::launch(kSaxpy, 3, {2.0f, x, y},
             {.device = &device(), .adjoint = true, .adj_inputs = {0.0f, adj_x, adj_y}});
  rz::launch(kSaxpy, 3, {2.0f, x, y},
             {.device = &device(), .adjoint = true, .adj_inputs = {0.0f, adj_x, adj_y}});
  EXPECT_EQ(adj_x.numpy(), (std::vector<float>{4, -4, 2}));
}

TEST_P(OnEachDevice, BlockLaunchRunsLanesWithBarriers) {
  std::vector<float> values(12);
  for (int i = 0; i < 12; ++i) values[i] = float(i);
  const auto x = rz::from_values<float>(values, &device());
  const auto scratch = rz::zeros<float>({12}, &device());
  const auto sums = rz::zeros<float>({3}, &device());
  // Without this guard the CPU resolves a requested block dimension to 1, and the 12 items would
  // not form three blocks of four.
  const ScopedCpuBlocks blocks;
  rz::launch(kBlockSum, 12, {x, scratch, sums}, {.device = &device(), .block_dim = 4});
  // Each value is twice the plain sum of its block: 0 + 1 + 2 + 3 = 6 gives 12, 4 + 5 + 6 + 7 = 22
  // gives 44, and 8 + 9 + 10 + 11 = 38 gives 76.
  EXPECT_EQ(sums.numpy(), (std::vector<float>{12, 44, 76}));
}

TEST_P(OnEachDevice, LanesOfBodiesWithoutBarriersRunInOrder) {
  const ScopedCpuBlocks blocks;
  const auto out = rz::zeros<rz::vec2i>({10}, &device());
  rz::launch(kLanes, 10, {out}, {.device = &device(), .block_dim = 4});
  const auto values = out.numpy();
  // Ten items make two full blocks and one of two items. Item 9 is lane 1 of the partial block,
  // whose reported size is still 4.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(values[i][0], i % 4) << i;
    EXPECT_EQ(values[i][1], 4) << i;
  }
  // Such a body cannot wait at a barrier: its lanes never run side by side.
  EXPECT_EQ(error_of<rz::RuntimeFailure>([&] {
              rz::launch(kUndeclaredBarrier, 4, {}, {.device = &device(), .block_dim = 4});
            }),
            "rz::tile_sync() in a kernel registered without block_sync");
  // With one lane per block, item 1 is lane 0 of its own block. The earlier launch left 1 in that
  // place, so the 0 below can only come from this launch.
  rz::launch(kLanes, 2, {out}, {.device = &device(), .block_dim = 1});
  EXPECT_EQ(out.numpy()[1][0], 0);
}

TEST_P(OnEachDevice, TwoDimensionalGridGivesCoordinates) {
  const auto out = rz::zeros<rz::vec2i>({3, 4}, &device());
  rz::launch(kCoords, {3, 4}, {out}, {.device = &device()});
  const auto values = out.numpy();
  // Items run through the grid in row-major order: 7 = 1 * 4 + 3 is (1, 3), and 11 = 2 * 4 + 3
  // lies in row 2.
  EXPECT_EQ(values[7][0], 1);
  EXPECT_EQ(values[7][1], 3);
  EXPECT_EQ(values[11][0], 2);
}

TEST_P(OnEachDevice, TiledLaunchAddsTheBlockDimensionToTheGrid) {
  // Three blocks of four lanes: the kernel sees a (3, 4) grid and lane = its last coordinate.
  const auto out = rz::zeros<rz::vec2i>({3, 4}, &device());
  const ScopedCpuBlocks blocks;
  rz::launch_tiled(kCoords, {3}, 4, {out}, {.device = &device()});
  const auto values = out.numpy();
  // Item 7 is block 1, lane 3, the same coordinates a plain (3, 4) launch gives it.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(values[i][0], i / 4);
    EXPECT_EQ(values[i][1], i % 4);
  }
}

TEST_P(OnEachDevice, GridsFitTheKernelsDimensions) {
  // Trailing extents beyond the kernel's dimensions repeat its coordinates; missing ones are 1.
  using C = rz::vec3i;
  // Expected coordinates are listed in item order, one per item that runs. Over {2, 3} a
  // one-dimensional kernel runs six times and sees each first coordinate three times; over {1, 2,
  // 2, 2} a three-dimensional kernel sees each coordinate twice. A zero extent, even a folded one,
  // leaves no items.
  const struct {
    const rz::Kernel& kernel;
    rz::LaunchDim grid;
    std::vector<C> expected;
  } cases[] = {
      {kFlatCoords1,
       {2, 3},
       {C(0, 0, 0), C(0, 0, 0), C(0, 0, 0), C(1, 0, 0), C(1, 0, 0), C(1, 0, 0)}},
      {kFlatCoords3, {3}, {C(0, 0, 0), C(1, 0, 0), C(2, 0, 0)}},
      {kFlatCoords3,
       {1, 2, 2, 2},
       {C(0, 0, 0), C(0, 0, 0), C(0, 0, 1), C(0, 0, 1), C(0, 1, 0), C(0, 1, 0), C(0, 1, 1),
        C(0, 1, 1)}},
      {kFlatCoords1, {2, 0}, {}},
  };
  for (const auto& c : cases) {
    // Eight slots are enough for the largest grid, 1 * 2 * 2 * 2 items. The -1 fill is no valid
    // coordinate, so a slot that was not written stands out.
    const auto out = rz::full<rz::vec3i>({8}, C(-1, -1, -1), &device());
    rz::launch(c.kernel, c.grid, {out}, {.device = &device()});
    std::vector<C> expected = c.expected;
    expected.resize(8, C(-1, -1, -1));  // items beyond the grid never run
    EXPECT_EQ(out.numpy(), expected) << c.kernel.key << " over " << c.grid.size() << " dims";
  }
}

TEST_P(OnEachDevice, EmptyGridRunsNothing) {
  auto y = rz::from_values<float>({1}, &device());
  // y is passed as both x and y, so a single item would turn the 1 into 2 * 1 + 1 = 3.
  rz::launch(kSaxpy, 0, {2.0f, y, y}, {.device = &device()});
  EXPECT_EQ(y.numpy(), (std::vector<float>{1}));
}

// GoogleTest applies this to the whole suite, including the TEST_P defined further down.
INSTANTIATE_TEST_SUITE_P(Devices, OnEachDevice, testing::Values("cpu", "metal:0"));

TEST(Launch, CpuAndMetalGiveIdenticalResults) {
  std::vector<float> values(1000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.001f * float(i * i % 977);
  std::vector<std::vector<float>> results;
  for (const rz::Device* d : {&cpu(), &metal()}) {
    const auto x = rz::from_values<float>(values, d);
    auto y = rz::full<float>({1000}, 0.25f, d);
    // Three steps on the same y let a rounding difference build up. The results are then compared
    // for exact equality, so even a last-bit difference between the devices fails.
    for (int step = 0; step < 3; ++step) rz::launch(kSaxpy, 1000, {1.7f, x, y}, {.device = d});
    results.push_back(y.numpy());
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST(Launch, CpuArraysAreImportedIntoMetalOnceAndReleasedWithTheirMemory) {
  const uint64_t before = rz::metal_statistics(0).imported_bytes;
  {
    auto x = rz::from_values<float>({1, 2}, &cpu());
    auto y = rz::from_values<float>({0, 0}, &cpu());
    rz::launch(kSaxpy, 2, {3.0f, x, y}, {.device = &metal()});
    // The second launch reuses the imports of the first: two arrays of two floats add 2 * 8 = 16
    // bytes once, not twice. Both launches still run, which gives y = 3 + 3 and 6 + 6.
    rz::launch(kSaxpy, 2, {3.0f, x, y}, {.device = &metal()});
    EXPECT_EQ(y.numpy(), (std::vector<float>{6, 12}));
    EXPECT_EQ(rz::metal_statistics(0).imported_bytes, before + 16);
    EXPECT_TRUE(metal().owns_pointer(x.ptr()));
  }
  // The arrays went out of scope with the block above, and their imports have to go with them.
  EXPECT_EQ(rz::metal_statistics(0).imported_bytes, before);
}

TEST_P(OnEachDevice, IndexedArraysReadThroughTheirIndicesAndTakePlainAdjoints) {
  rz::array<float> source = rz::from_values<float>({10, 11, 12, 13, 14}, &device());
  rz::array<int32_t> picks = rz::from_values<int32_t>({4, 0, 2}, &device());
  const rz::indexedarray src(source, {picks});
  rz::array<float> out = rz::zeros<float>({3}, &device());
  // Item i reads source[picks[i]], so picks {4, 0, 2} give 14, 10 and 12.
  rz::launch(kGather, 3, {src, out}, {.device = &device()});
  EXPECT_EQ(out.numpy(), (std::vector<float>{14, 10, 12}));

  // The adjoint of an indexed argument is a plain array addressed by item, not through picks. It
  // therefore has 3 elements like the index list, not 5 like the source, and the result keeps the
  // order 1, 2, 3.
  rz::array<float> adj_src = rz::zeros<float>({3}, &device());
  rz::array<float> adj_out = rz::from_values<float>({1, 2, 3}, &device());
  rz::launch(kGather, 3, {src, out},
             {.device = &device(), .adjoint = true, .adj_inputs = {adj_src, adj_out}});
  EXPECT_EQ(adj_src.numpy(), (std::vector<float>{1, 2, 3}));
}

TEST(Launch, ArrayFamiliesMustMatchTheParameter) {
  rz::array<float> source = rz::zeros<float>({3}, &cpu());
  const rz::indexedarray indexed(source, {});
  rz::array<float> out = rz::zeros<float>({3}, &cpu());
  EXPECT_EQ(error_text([&] {
              rz::launch(kGather, 3, {source, out}, {.device = &cpu()});
            }),
            "Error launching kernel 'gather', argument 'src' expects an array of type "
            "indexedarray(ndim=1, dtype=float32), but passed value has type array.");
  EXPECT_EQ(error_text([&] {
              rz::launch(kSaxpy, 3, {1.0f, indexed, out}, {.device = &cpu()});
            }),
            "Error launching kernel 'saxpy', argument 'x' expects an array of type "
            "array(ndim=1, dtype=float32), but passed value has type indexedarray.");
  // The forward arguments are right here. What is refused is the indexed array in the adjoint
  // slot, since even an indexed parameter takes a plain adjoint, and the message says "adjoint
  // argument" to tell the two apart.
  EXPECT_EQ(error_text([&] {
              rz::launch(kGather, 3, {indexed, out},
                         {.device = &cpu(), .adjoint = true, .adj_inputs = {indexed, out}});
            }),
            "Error launching kernel 'gather', adjoint argument 'src' expects an array of type "
            "indexedarray(ndim=1, dtype=float32), but passed value has type indexedarray.");
  // A launch command keeps the indexed array it was given.
  rz::Launch command(kGather, {3}, {indexed, out}, {.device = &cpu()});
  command.launch();
}

TEST(Launch, RefusedArguments) {
  const auto f = rz::zeros<float>({3});
  const auto d = rz::zeros<double>({3});
  // The same three elements as f with a trailing extent of 1. The number of dimensions has to
  // match, not just the element count.
  const auto m = rz::zeros<float>({3, 1});
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] {
         rz::launch(kSaxpy, 3, {2.0f, f});
       },
       "Error launching kernel 'saxpy', passed 2 arguments but kernel requires 3."},
      {[&] {
         rz::launch(kSaxpy, 3, {2.0f, d, f});
       },
       "Error launching kernel 'saxpy', argument 'x' expects an array with dtype=float32 but "
       "passed array has dtype=float64."},
      {[&] {
         rz::launch(kSaxpy, 3, {2.0f, f, m});
       },
       "Error launching kernel 'saxpy', argument 'y' expects an array with 1 dimension(s) but the "
       "passed array has 2 dimension(s)."},
      {[&] {
         rz::launch(kSaxpy, 3, {2.0f, 1.0f, f});
       },
       "Error launching kernel 'saxpy', argument 'x' expects an array of type array(ndim=1, "
       "dtype=float32), but passed value has type float32."},
      {[&] {
         rz::launch(kSaxpy, 3, {f, f, f});
       },
       "Error launching kernel 'saxpy', argument 'a' expects float32 but got array"},
      {[&] {
         // A vector offered for a scalar parameter gets a packing error of its own, worded
         // differently from the one for an array in the same place.
         rz::launch(kSaxpy, 3, {rz::vec3f(), f, f});
       },
       "Error launching kernel, unable to pack kernel parameter type vec3f for param a, expected "
       "float32"},
      {[&] {
         // The three forward arguments are valid, so the launch gets as far as counting the
         // adjoint ones.
         rz::launch(kSaxpy, 3, {2.0f, f, f}, {.adjoint = true, .adj_inputs = {0.0f}});
       },
       "Error launching kernel 'saxpy', passed 1 adjoint arguments but kernel requires 3."},
      {[&] {
         // This kernel has no backward entry, yet the error is about the dtype of x: arguments are
         // checked before the backward entry is looked for.
         rz::launch(kIntegrate, 3, {f, f, 1.0f}, {.adjoint = true, .adj_inputs = {f, f, 0.0f}});
       },
       "Error launching kernel 'integrate', argument 'x' expects an array with dtype=transformf "
       "but passed array has dtype=float32."},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(error_text(call), message);
}

TEST(Launch, ScalarsConvertBetweenNumericTypesButNotFromFloatToInteger) {
  auto y = rz::from_values<float>({1, 1});
  const auto x = rz::from_values<float>({1, 2});
  // Both launches add to the same y: 1 + 2 * 1 + 1 * 1 = 4 and 1 + 2 * 2 + 1 * 2 = 7.
  rz::launch(kSaxpy, 2, {2.0, x, y});  // a double for a float32 parameter
  rz::launch(kSaxpy, 2, {1, x, y});    // an int too
  EXPECT_EQ(y.numpy(), (std::vector<float>{4, 7}));
}

TEST(Launch, RefusedGridsAndBlocks) {
  const auto f = rz::zeros<float>({3});
  EXPECT_EQ(error_text([&] {
              rz::launch(kSaxpy, 3, {2.0f, f, f}, {.block_dim = 2048});
            }),
            "block_dim must be at most 1024 on CPU, got 2048");
  EXPECT_EQ(error_text([&] {
              rz::launch(kSaxpy, -1, {2.0f, f, f});
            }),
            "Launch dimensions must be non-negative");
  EXPECT_EQ(error_text([&] {
              // Coordinates are signed 32-bit, and 3000000000 is above the largest, 2147483647.
              // The launch is refused up front, before the three-element arrays are touched.
              rz::launch(kSaxpy, 3000000000LL, {2.0f, f, f});
            }),
            "Ruzu cannot launch a kernel using rz.tid() with extent 3000000000 in dimension 0. "
            "rz.tid() returns signed 32-bit coordinates and supports extents up to 2147483647.");
  EXPECT_EQ(error_text([&] {
              rz::launch(kSaxpy, {1, 1, 1, 1, 1}, {2.0f, f, f});
            }),
            "Launch dimensions must have at most 4 dimensions");
  // A folded extent is no rz.tid() coordinate, so only the kernel's own extents are limited.
  EXPECT_EQ(error_text([&] { rz::launch(kSaxpy, {0, 3000000000LL}, {2.0f, f, f}); }), "");
  EXPECT_EQ(error_text([&] {
              // Tiling appends the block as one more dimension, and 4 + 1 would pass the limit of
              // 4. The grid is refused before the arguments are looked at, as f does not fit this
              // kernel either.
              rz::launch_tiled(kCoords, {1, 1, 1, 1}, 4, {f});
            }),
            "rz.launch_tiled() requires a grid with fewer than 4 dimensions");
}

// On the CPU a request counts only when it is positive and CPU blocks are on; otherwise the result
// is 1. Metal takes 256 for zero or negative requests and the requested size otherwise. A
// non-empty RZ_METAL_BLOCK_DIM1, even "0", forces 1 on Metal, an empty value counts as unset, and
// the CPU ignores the variable.
TEST(Launch, BlockDimensionResolution) {
  const char* const kMetalOne = "RZ_METAL_BLOCK_DIM1";
  const struct {
    const char* device;
    int32_t requested;
    bool cpu_blocks;
    const char* metal_one;  // RZ_METAL_BLOCK_DIM1, or null for unset
    int32_t expected;
  } cases[] = {
      {"cpu", 0, false, nullptr, 1},        {"cpu", -5, true, nullptr, 1},
      {"cpu", 1, true, nullptr, 1},         {"cpu", 64, false, nullptr, 1},
      {"cpu", 1024, false, nullptr, 1},     {"cpu", 64, true, nullptr, 64},
      {"cpu", 1024, true, nullptr, 1024},   {"metal:0", 0, false, nullptr, 256},
      {"metal:0", -5, false, nullptr, 256}, {"metal:0", 2048, false, nullptr, 2048},
      {"metal:0", 512, false, "0", 1},      {"metal:0", 0, false, "1", 1},
      {"metal:0", 512, false, "", 512},     {"cpu", 64, true, "1", 64},
  };
  for (const auto& c : cases) {
    const ScopedCpuBlocks blocks(c.cpu_blocks);
    if (c.metal_one) {
      setenv(kMetalOne, c.metal_one, 1);
    } else {
      // A case without a value has to clear what the case before it set.
      unsetenv(kMetalOne);
    }
    EXPECT_EQ(rz::resolve_launch_block_dim(rz::get_device(c.device), c.requested), c.expected)
        << c.device << " " << c.requested << " " << c.cpu_blocks << " "
        << (c.metal_one ? c.metal_one : "unset");
  }
  // Left set, the variable would force blocks of 1 on the Metal launches that follow, including
  // the 256 expected below.
  unsetenv(kMetalOne);
  // The CPU limit comes before the setting.
  for (bool on : {false, true}) {
    const ScopedCpuBlocks blocks(on);
    EXPECT_EQ(error_of<rz::InvalidValue>([] { rz::resolve_launch_block_dim(cpu(), 1025); }),
              "block_dim must be at most 1024 on CPU, got 1025");
  }
  // A launch command reports the block dimension it resolved.
  const auto y = rz::zeros<float>({3}, &metal());
  // No block dimension is requested here, so the Metal default shows. The CPU command below asks
  // for 8 but gets 1, as CPU blocks are off outside the guards.
  EXPECT_EQ(rz::Launch(kSaxpy, {3}, {1.0f, y, y}, {.device = &metal()}).block_dim(), 256);
  EXPECT_EQ(rz::Launch(kSaxpy, {3}, {1.0f, y, y}, {.device = &cpu(), .block_dim = 8}).block_dim(),
            1);
}

// The shape is padded with 1 or cut to the kernel's dimensions, while size keeps the product of
// the whole grid. coord_mult is the product of the extents cut off: {2, 3, 4} for one dimension
// gives shape {2}, size 24 and 3 * 4 = 12 items per coordinate. An empty grid tuple is a single
// item, and a folded zero makes both numbers 0.
TEST(Launch, BoundsPadAndFoldTheGrid) {
  const struct {
    rz::LaunchDim dim;
    int32_t kernel_dim;
    std::vector<uint32_t> shape;
    uint64_t size;
    uint64_t coord_mult;
  } cases[] = {
      {{10}, 2, {10, 1}, 10, 1}, {{2, 3, 4}, 1, {2}, 24, 12}, {{2, 3, 4}, 3, {2, 3, 4}, 24, 1},
      {{2, 3, 0}, 1, {2}, 0, 0}, {{}, 1, {1}, 1, 1},
  };
  for (const auto& c : cases) {
    const rz::LaunchBounds b = rz::build_launch_bounds_from_tuple(c.dim, c.kernel_dim);
    EXPECT_EQ(b.shape, c.shape) << c.kernel_dim;
    EXPECT_EQ(b.size, c.size) << c.kernel_dim;
    EXPECT_EQ(b.coord_mult, c.coord_mult) << c.kernel_dim;
  }
  for (int32_t kernel_dim : {0, 5}) {
    EXPECT_EQ(
        error_of<rz::InvalidValue>([&] { rz::build_launch_bounds_from_tuple({2}, kernel_dim); }),
        "Unsupported launch bounds dimensionality: " + std::to_string(kernel_dim));
  }
}

TEST(Launch, MetalBlocksOfTheDefaultSizeStopAtTheGrid) {
  // 300 items in 256-thread blocks: the second block is partial and nothing past it runs.
  const auto out = rz::full<rz::vec3i>({512}, rz::vec3i(-1, -1, -1), &metal());
  rz::launch(kFlatCoords1, 300, {out}, {.device = &metal()});
  const std::vector<rz::vec3i> values = out.numpy();
  // 300 is one full block of 256 and 44 items of the next. The array covers both blocks whole, so
  // a write by one of the 212 surplus threads would replace a -1.
  for (int i = 0; i < 512; ++i) EXPECT_EQ(values[i][0], i < 300 ? i : -1) << i;
}

TEST(Launch, MissingBackwardEntryIsNamed) {
  const auto x = rz::zeros<rz::transformf>({1});
  const auto v = rz::zeros<rz::vec3f>({1});
  for (const rz::Device* d : {&cpu(), &metal()}) {
    // Types and counts are valid, so the launch gets as far as looking for the backward entry, and
    // the message carries the alias of the launch device.
    EXPECT_EQ(error_text([&] {
                rz::launch(kIntegrate, 1, {x, v, 1.0f},
                           {.device = d, .adjoint = true, .adj_inputs = {x, v, 0.0f}});
              }),
              "Failed to find backward kernel 'integrate' from module 'ruzu.test' for device '" +
                  d->alias() + "'");
  }
}

TEST(Launch, AccessModesRefuseArraysOnAnotherDevice) {
  const auto x = rz::zeros<float>({2}, &cpu());
  auto y = rz::zeros<float>({2}, &metal());
  // The mode is global, so it is reset by a destructor, which runs even when an exception or a
  // failed assertion leaves the test early.
  struct ModeGuard {
    ~ModeGuard() { rz::config::launch_array_access_mode = rz::LaunchArrayAccessMode::RELAXED; }
  } guard;
  // STRICT compares the array's device with the launch device and does not ask whether the memory
  // could be reached.
  rz::config::launch_array_access_mode = rz::LaunchArrayAccessMode::STRICT;
  rz::launch(kSaxpy, 2, {1.0f, y, y}, {.device = &metal()});  // same device passes
  EXPECT_EQ(error_text([&] {
              rz::launch(kSaxpy, 2, {1.0f, x, y}, {.device = &metal()});
            }),
            "Error launching kernel 'saxpy' on device='metal:0': "
            "ruzu.config.LaunchArrayAccessMode.STRICT requires every Ruzu array argument to be "
            "allocated on the launch device, but argument 'x' is on device=cpu (memory_kind=HOST). "
            "Move the array to 'metal:0', or use ruzu.config.LaunchArrayAccessMode.CHECKED to "
            "allow the launch when the launch device can access this allocation.");
  // CHECKED lets an array pass when its memory is known to be accessible from the launch device. A
  // Metal array on a CPU launch is refused here, though its memory kind is HOST, and the same
  // launch runs under RELAXED below.
  rz::config::launch_array_access_mode = rz::LaunchArrayAccessMode::CHECKED;
  EXPECT_EQ(error_text([&] {
              rz::launch(kSaxpy, 2, {1.0f, x, y}, {.device = &cpu()});
            }),
            "Error launching kernel 'saxpy', trying to launch on device='cpu', but input array for "
            "argument 'y' is on device=metal:0 (memory_kind=HOST), whose memory is not accessible "
            "or cannot be verified as accessible from 'cpu'. Move the array to 'cpu', enable the "
            "required peer/mempool/coherent access, or set ruzu.config.launch_array_access_mode = "
            "ruzu.config.LaunchArrayAccessMode.RELAXED only if this launch is valid for the "
            "hardware and memory kind.");
  rz::config::launch_array_access_mode = rz::LaunchArrayAccessMode::RELAXED;
  rz::launch(kSaxpy, 2, {1.0f, x, y}, {.device = &cpu()});  // Metal memory is host memory
}

TEST(LaunchCommand, RelaunchesWithReplacedArgumentsAndGrid) {
  for (const rz::Device* d : {&cpu(), &metal()}) {
    const auto x = rz::from_values<float>({1, 2, 3}, d);
    auto y = rz::zeros<float>({3}, d);
    rz::Launch command(kSaxpy, {2}, {1.0f, x, y}, {.device = d});
    command.launch();
    command.launch();
    // The grid covers two of the three elements, so the last one stays 0 after both launches.
    EXPECT_EQ(y.numpy(), (std::vector<float>{2, 4, 0}));
    // A replaced argument or grid holds for later launches, while x and y stay bound: 2 + 10 * 1 =
    // 12, 4 + 10 * 2 = 24 and 0 + 10 * 3 = 30.
    command.set_param_by_name("a", 10.0f);
    command.set_dim({3});
    command.launch();
    EXPECT_EQ(y.numpy(), (std::vector<float>{12, 24, 30}));
    EXPECT_EQ(error_text([&] { command.set_param_by_name("z", 1.0f); }),
              "Argument 'z' not found in kernel 'saxpy'");
    // Index 1 is x. A replacement goes through the same dtype check as an argument of a fresh
    // launch and is refused when it is set, not at the next launch.
    EXPECT_EQ(
        error_text([&] { command.set_param_at_index(1, rz::zeros<double>({3}, d)); }),
        "Error launching kernel 'saxpy', argument 'x' expects an array with dtype=float32 but "
        "passed array has dtype=float64.");
  }
}

TEST(LaunchCommand, KeepsItsArraysAlive) {
  auto y = rz::zeros<float>({2});
  std::unique_ptr<rz::Launch> command;
  {
    // x ends with this block, before the launch, so from then on the command holds the only
    // reference to its memory in this test. y lives outside to be read afterwards.
    const auto x = rz::full<float>({2}, 3.0f, &metal());
    command =
        std::make_unique<rz::Launch>(kSaxpy, rz::LaunchDim{2}, std::vector<rz::Arg>{1.0f, x, y});
  }
  command->launch();
  EXPECT_EQ(y.numpy(), (std::vector<float>{3, 3}));
}

TEST(Kernels, RegistrationRecordsSignatureAndLayout) {
  const rz::Kernel* k = rz::find_kernel("ruzu.test", "integrate");
  ASSERT_EQ(k, &kIntegrate);
  ASSERT_EQ(k->args.size(), 3u);
  EXPECT_EQ(k->args[0].type_text(), "array(ndim=1, dtype=transformf)");
  // Each array descriptor takes 56 bytes, which puts v at 56 and the float at 112. The float ends
  // at 116, and the record is rounded up to 120, a multiple of 8.
  EXPECT_EQ(k->args[1].offset, 56u);
  EXPECT_EQ(k->args[2].type_text(), "float32");
  EXPECT_EQ(k->args[2].offset, 112u);
  EXPECT_EQ(k->record_size, 120u);
  EXPECT_EQ(k->forward_name(), "integrate_" + k->hash_hex().substr(0, 8) + "_cpu_forward");
  EXPECT_EQ(k->backward, nullptr);
  EXPECT_NE(kSaxpy.backward, nullptr);
  EXPECT_EQ(rz::find_kernel("ruzu.test", "nothing"), nullptr);
  // The key alone is what clashes here: "empty" already belongs to another kernel of the module.
  EXPECT_EQ(error_text([] { rz::register_kernel<count_down>("ruzu.test", "empty", {"c"}); }),
            "Kernel 'empty' is already registered in module 'ruzu.test'");
}

TEST(Kernels, EntriesFollowTheCompiledCallingConvention) {
  // The forward entry reads launch_bounds_t<1> and a C-layout record, like a compiled kernel.
  auto x = rz::from_values<float>({1, 2});
  auto y = rz::from_values<float>({0, 0});
  // The members stand in parameter order a, x, y, so the compiler's own padding after the float
  // has to give the offsets the entry reads.
  struct {
    float a;
    rz::array_t<void> x, y;
  } record{4.0f, x.array_base::ctype(), y.array_base::ctype()};
  rz::launch_bounds_t<1> bounds{{2}, 2, 1, 1};
  // This calls the entry without rz::launch, so no argument is checked or packed on the way; the
  // struct above has to be right as it stands. The result is 4 * 1 and 4 * 2.
  rz_cpu_launch_kernel(reinterpret_cast<void*>(kSaxpy.forward), &bounds, &record, nullptr, nullptr);
  EXPECT_EQ(y.numpy(), (std::vector<float>{4, 8}));
}

}  // namespace
