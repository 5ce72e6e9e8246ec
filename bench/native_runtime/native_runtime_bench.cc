// Prints the native runtime's speed figures, each beside a plain baseline measured in the same
// run: radix sort against std::stable_sort and memcpy, the SAH BVH build against the median
// build (and their query speeds), and closest-point mesh queries per second.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "ruzu/native/bvh.h"
#include "ruzu/native/bvh_query.h"
#include "ruzu/native/mesh.h"
#include "ruzu/native/mesh_query.h"
#include "ruzu/native/scan_sort.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the shortest of `repeats` timed calls. The callable runs again on whatever the last call
// left behind, so work that consumes its input is timed with repeats = 1 inside a loop that
// restores the input first.
template <typename F>
double best_seconds(int repeats, F&& run) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Sorts the same random pairs with both sorts, then sets the radix time against std::stable_sort
// and a plain copy.
void bench_radix_sort() {
  const int n = 10'000'000;
  // The fixed seed gives the same keys in every run of the program, which keeps figures
  // comparable.
  std::mt19937 rng(1);
  std::vector<uint32_t> source_keys(n);
  for (auto& k : source_keys) k = rng();
  // The buffers have 2 * n elements, but only the first n hold pairs: reset() fills just those,
  // and the order check and the memcpy read just those.
  std::vector<uint32_t> keys(2 * n), values(2 * n);

  // The sort works in place, so without this a second repeat would time input that is already
  // sorted. Each value is its key's original index.
  auto reset = [&] {
    std::memcpy(keys.data(), source_keys.data(), sizeof(uint32_t) * n);
    for (int i = 0; i < n; ++i) values[i] = static_cast<uint32_t>(i);
  };
  double radix = 1e30;
  for (int r = 0; r < 3; ++r) {
    reset();
    // One repeat per call, because reset() has to run between sorts and must stay outside the
    // timed span.
    radix = std::min(radix, best_seconds(1, [&] {
                       rz_radix_sort_pairs_uint_host(reinterpret_cast<uint64_t>(keys.data()),
                                                     reinterpret_cast<uint64_t>(values.data()), n,
                                                     0, 32, 4);
                     }));
  }
  // Looks at the keys left by the last repeat; equal neighbours count as sorted.
  if (!std::is_sorted(keys.begin(), keys.begin() + n)) std::printf("radix sort: NOT SORTED\n");

  std::vector<std::pair<uint32_t, uint32_t>> pairs(n);
  double stable = 1e30;
  for (int r = 0; r < 2; ++r) {
    // Rebuilt before each repeat, untimed, for the same reason as reset(). Key and index share one
    // pair so that they move together, and comparing only the key leaves equal keys in index
    // order.
    for (int i = 0; i < n; ++i) pairs[i] = {source_keys[i], static_cast<uint32_t>(i)};
    stable = std::min(stable, best_seconds(1, [&] {
                        std::stable_sort(pairs.begin(), pairs.end(),
                                         [](auto& a, auto& b) { return a.first < b.first; });
                      }));
  }

  // Achieved rate: key and value bytes sorted per second, beside a memcpy of the same
  // buffers (the machine's limit for touching them once).
  std::vector<uint32_t> copy_keys(n), copy_values(n);
  const double copy = best_seconds(5, [&] {
    std::memcpy(copy_keys.data(), keys.data(), sizeof(uint32_t) * n);
    std::memcpy(copy_values.data(), values.data(), sizeof(uint32_t) * n);
  });
  // 2 * 4 bytes * 10 M = 80 MB, counted once for sort and copy alike: a sort of 100 ms would print
  // as 0.80 GB/s.
  const double bytes = 2.0 * sizeof(uint32_t) * n;
  std::printf("radix sort, 10 M uint32 key/value pairs\n");
  std::printf("  rz_radix_sort_pairs_uint_host  %8.1f ms\n", radix * 1e3);
  std::printf("  std::stable_sort               %8.1f ms   speed-up %.1fx (target >= 5x)\n",
              stable * 1e3, stable / radix);
  std::printf("  sorted bytes                   %8.2f GB/s\n", bytes / radix / 1e9);
  std::printf("  memcpy of the same buffers     %8.2f GB/s\n", bytes / copy / 1e9);
}

// A height-field surface of about n triangles whose grid is graded (fine at one corner,
// coarse at the other), so triangle sizes vary over more than an order of magnitude: the
// uneven scenes where the split rule matters.
struct Soup {
  std::vector<rz::vec3f> points;
  // Three entries per triangle, each an index into points.
  std::vector<int32_t> indices;
  // One bounding box per triangle, in triangle order; these are the BVH's input.
  std::vector<rz::vec3f> lowers, uppers;
  // Each grid cell gives two triangles, hence the square root of n / 2, rounded down. For n =
  // 1,000,000 that is 707 cells a side and 999,698 triangles. n must be at least 2, or there are
  // no cells to divide by.
  explicit Soup(int n) {
    const int cells = static_cast<int>(std::sqrt(n / 2.0));
    // Maps 0 to 0 and 1 to 1, so the grid still covers the unit square, while its steps grow from
    // about 2e-7 at the fine corner to about 0.004 at the coarse one with 707 cells.
    auto graded = [](float u) { return u * u * (0.1f + 0.9f * u); };
    for (int j = 0; j <= cells; ++j) {
      for (int i = 0; i <= cells; ++i) {
        const float x = graded(static_cast<float>(i) / cells);
        const float y = graded(static_cast<float>(j) / cells);
        points.push_back(rz::vec3f(x, y, 0.05f * std::sin(8 * x) * std::cos(6 * y)));
      }
    }
    // Has to match the order in which the points were pushed: row by row, cells + 1 to a row.
    auto vertex = [&](int i, int j) { return j * (cells + 1) + i; };
    for (int j = 0; j < cells; ++j) {
      for (int i = 0; i < cells; ++i) {
        const int a = vertex(i, j), b = vertex(i + 1, j), c = vertex(i + 1, j + 1),
                  d = vertex(i, j + 1);
        // Splits the cell along the diagonal a-c, with both triangles wound the same way. With 707
        // cells the first cell gives 0, 1, 709 and 0, 709, 708.
        indices.insert(indices.end(), {a, b, c, a, c, d});
      }
    }
    for (size_t t = 0; t < indices.size(); t += 3) {
      // The box starts inside out, near the limits of float, so the first vertex replaces both
      // corners.
      rz::vec3f lo(3.4e38f), hi(-3.4e38f);
      for (int k = 0; k < 3; ++k) {
        lo = rz::min(lo, points[indices[t + k]]);
        hi = rz::max(hi, points[indices[t + k]]);
      }
      lowers.push_back(lo);
      uppers.push_back(hi);
    }
  }
  int triangles() const { return static_cast<int>(indices.size() / 3); }
};

// Query points near the surface, spread evenly over it and jittered by about the size of the
// coarse triangles. `coherent` orders them row by row, as kernels meet sorted particles.
std::vector<rz::vec3f> query_points(int n, uint32_t seed, bool coherent = false) {
  // The same seed gives the same points whether or not they are sorted afterwards, so two sets can
  // differ in order alone.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.f, 1.f);
  std::normal_distribution<float> jitter(0.f, 0.002f);
  std::vector<rz::vec3f> points(n);
  for (auto& p : points) {
    const float x = unit(rng), y = unit(rng);
    // Repeats the height formula of Soup; if one changes, so must the other, or the points leave
    // the surface.
    p = rz::vec3f(x, y, 0.05f * std::sin(8 * x) * std::cos(6 * y) + jitter(rng));
  }
  if (coherent) {
    std::sort(points.begin(), points.end(), [](const rz::vec3f& a, const rz::vec3f& b) {
      // Cuts y into strips 1/256 wide and orders by x within a strip: y = 0.5 falls in row 128.
      const int row_a = static_cast<int>(a[1] * 256), row_b = static_cast<int>(b[1] * 256);
      return row_a != row_b ? row_a < row_b : a[0] < b[0];
    });
  }
  return points;
}

// Builds both trees over the same boxes, then runs the same box queries through each, so the
// figures differ only by the way the tree was split.
void bench_bvh(Soup& soup) {
  const int n = static_cast<int>(soup.lowers.size());
  // Best of three builds each, as for the sorts: one build is too noisy on a shared machine.
  auto build = [&](int constructor) {
    uint64_t id = 0;
    double seconds = 1e30;
    for (int r = 0; r < 3; ++r) {
      // Frees the previous repeat's tree outside the timed span. The last tree is kept and handed
      // back with the best time, and the caller must destroy it.
      if (id != 0) rz_bvh_destroy_host(id);
      seconds = std::min(seconds, best_seconds(1, [&] {
                           id = rz_bvh_create_host(soup.lowers.data(), soup.uppers.data(), n,
                                                   constructor, nullptr, 1);
                         }));
    }
    return std::make_pair(id, seconds);
  };
  const auto [sah, sah_seconds] = build(rz::kBvhSah);
  const auto [median, median_seconds] = build(rz::kBvhMedian);

  const std::vector<rz::vec3f> queries = query_points(100'000, 4);
  auto query = [&](uint64_t id, int64_t& hits) {
    // The id is the address of the host BVH, so it can be cast back and queried directly.
    const auto& bvh = *reinterpret_cast<const rz::BVH*>(id);
    return best_seconds(2, [&] {
      // Reset on every repeat, so the total is that of one pass over the queries.
      hits = 0;
      for (const auto& q : queries) {
        rz::bvh_query_aabb(bvh, q - rz::vec3f(0.002f), q + rz::vec3f(0.002f), [&](int) { ++hits; });
      }
    });
  };
  int64_t sah_hits = 0, median_hits = 0;
  const double sah_query = query(sah, sah_hits);
  const double median_query = query(median, median_hits);
  std::printf("\nBVH over %d triangles\n", n);
  std::printf("  SAH build                      %8.1f ms\n", sah_seconds * 1e3);
  std::printf("  median build                   %8.1f ms   SAH / median %.2fx (target <= 2x)\n",
              median_seconds * 1e3, sah_seconds / median_seconds);
  std::printf("  box queries, SAH tree          %8.2f M/s\n", queries.size() / sah_query / 1e6);
  // Median time over SAH time, so above 1 the SAH tree is faster. Both trees hold the same boxes
  // and must report equally many hits; a mismatch is flagged here.
  std::printf("  box queries, median tree       %8.2f M/s   SAH speed-up %.2fx%s\n",
              queries.size() / median_query / 1e6, median_query / sah_query,
              sah_hits == median_hits ? "" : "   HIT COUNTS DIFFER");
  std::printf("  hits per query                 %8.1f\n",
              static_cast<double>(sah_hits) / queries.size());
  rz_bvh_destroy_host(sah);
  rz_bvh_destroy_host(median);
}

// Times closest-point queries in random and in surface order on one mesh, beside the bare triangle
// test.
void bench_mesh_queries(Soup& soup) {
  const int points = static_cast<int>(soup.points.size());
  rz::array_t<rz::vec3f> p = {};
  // The array points straight into the soup's vector and copies nothing, so the vector must not be
  // resized while the array is in use.
  p.data = soup.points.data();
  p.shape[0] = points;
  p.strides[0] = sizeof(rz::vec3f);
  p.ndim = 1;
  rz::array_t<int32_t> indices = {};
  indices.data = soup.indices.data();
  indices.shape[0] = static_cast<int>(soup.indices.size());
  indices.strides[0] = sizeof(int32_t);
  indices.ndim = 1;
  const uint64_t id =
      rz_mesh_create_host(p, p, indices, points, soup.triangles(), 0, rz::kBvhSah, nullptr, 4);
  const auto& mesh = *reinterpret_cast<const rz::Mesh*>(id);
  auto run = [&](const std::vector<rz::vec3f>& queries, double& checksum) {
    return best_seconds(2, [&] {
      checksum = 0;
      // Summing the distances uses each result, which keeps the compiler from dropping the
      // queries.
      for (const auto& q : queries) checksum += rz::mesh_query_point(mesh, q, 1.0f).distance_sq;
    });
  };
  const std::vector<rz::vec3f> queries = query_points(1'000'000, 5);
  // The same seed as above: the same million points, sorted before any timing, so the gap between
  // the two rates comes from the order alone.
  const std::vector<rz::vec3f> sorted_queries = query_points(1'000'000, 5, true);
  double checksum = 0, sorted_checksum = 0;
  const double seconds = run(queries, checksum);
  const double sorted_seconds = run(sorted_queries, sorted_checksum);
  // Baseline: the same number of closest-point-on-triangle evaluations against one triangle.
  float u = 0, v = 0;
  double weights = 0;
  // Shows what the triangle arithmetic costs with no tree to walk. Summing u keeps the calls from
  // being optimised away.
  const double one_triangle = best_seconds(2, [&] {
    for (const auto& q : queries) {
      rz::closest_point_on_triangle(q, soup.points[0], soup.points[1], soup.points[2], u, v);
      weights += u;
    }
  });
  std::printf("\nclosest-point queries, mesh of %d triangles\n", soup.triangles());
  std::printf("  mesh_query_point, random order %8.2f M queries/s (checksum %.3g)\n",
              queries.size() / seconds / 1e6, checksum);
  std::printf("  mesh_query_point, surface order%8.2f M queries/s (target >= 1 M/s)\n",
              sorted_queries.size() / sorted_seconds / 1e6);
  std::printf("  one triangle, no BVH           %8.2f M evaluations/s (checksum %.3g)\n",
              queries.size() / one_triangle / 1e6, weights);
  rz_mesh_destroy_host(id);
}

}  // namespace

int main() {
  // Line buffering shows each figure as it is printed even when the output goes to a pipe. It has
  // to be set before anything is written to stdout.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench_radix_sort();
  // Built once, untimed, and shared by the two benchmarks below, so both work on the same
  // triangles.
  Soup soup(1'000'000);
  bench_bvh(soup);
  bench_mesh_queries(soup);
  return 0;
}
