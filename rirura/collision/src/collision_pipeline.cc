/*
 * Turns the body poses of a state into rigid contacts by a chain of kernel launches that talk to
 * each other through lists with counters. The constructor does the work that depends on the model
 * alone: it decides which shapes collide, groups them by world, sorts the filtered pairs and
 * allocates the lists. collide() then refreshes bounds and poses, fills the candidate list, lets
 * the primitive stage write its contacts and route the other pairs to further lists, and runs one
 * stage per list. Those stages append to the same contact buffer, so their order fixes the order
 * of the contacts. Counters are zeroed at the start of a call and read back between stages to skip
 * empty lists and to choose the thread count.
 */
#include "rirura/collision/collision_pipeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <span>
#include <string>

#include "native_kernels/collision/collision_kernels.h"
#include "native_kernels/collision/shapes.h"
#include "native_kernels/collision/triangles.h"
#include "rirura/collision/contact_estimate.h"
#include "rirura/sim/enums.h"
#include "rirura/sim/reused_launch.h"
#include "ruzu/errors.h"
#include "ruzu/graph.h"
#include "ruzu/launch.h"
#include "ruzu/worker_pool.h"

namespace rirura {

namespace nk = native_kernels;
using HeightfieldData = nk::collision::HeightfieldData;

namespace {

// Upper limit of the default candidate capacity, 4194304 pairs. In a single world it takes effect
// from 2897 colliding shapes on, which form 4194856 pairs; an explicit max_candidate_pairs is not
// limited by it.
constexpr int64_t kMaxDefaultCandidatePairs = int64_t(1) << 22;
// A threaded stage gives each thread at least this many list items...
constexpr int32_t kItemsPerThread = 16;
// ...and each thread's slice at least this many contact slots.
constexpr int32_t kMinSliceCapacity = 256;

template <class T>
rz::array<T> values_on(const std::vector<T>& values, const rz::Device& device) {
  return rz::from_values<T>(std::span<const T>(values.data(), values.size()), &device);
}

template <class T>
rz::array<T> zeros_on(int64_t n, const rz::Device& device) {
  return rz::zeros<T>({n}, &device);
}

// A shape's bounds in its own frame, scale applied, for models that carry none.
void local_bounds(int32_t type, const rz::vec3f& s, uint64_t mesh_handle, rz::vec3f& lo,
                  rz::vec3f& hi) {
  using namespace nk;             // NOLINT(build/namespaces)
  using namespace nk::collision;  // NOLINT(build/namespaces)
  vec3 h;
  switch (type) {
    case kSphere:
      h = v3(s[0], s[0], s[0]);
      break;
    case kCapsule:
      // The caps add the radius to the half height along z: radius 0.1 and half height 0.5 give
      // half extents of (0.1, 0.1, 0.6).
      h = v3(s[0], s[0], s[0] + s[1]);
      break;
    case kEllipsoid:
    case kBox:
      h = s;
      break;
    case kCylinder: {
      // The widest radius depends on all three sizes, so s[0] alone would not do as the bound in x
      // and y.
      const float r = barrel_radius(s[0], s[1], s[2]);
      h = v3(r, r, s[1]);
      break;
    }
    case kCone:
      h = v3(s[0], s[0], s[1]);
      break;
    case kPlane:
      // A plane's scale holds full sizes, hence the halving: 4 by 2 gives half extents of 2 and 1.
      // Two zero sizes stand for an endless plane, which gets a finite but very large box so that
      // the broad phase can still compare bounds.
      h = s[0] == 0.0f && s[1] == 0.0f ? v3(1e6f, 1e6f, 0) : v3(s[0] * 0.5f, s[1] * 0.5f, 0);
      break;
    case kMesh:
    case kConvexMesh:
    case kHeightfield: {
      if (mesh_handle == 0) break;
      const rz::Mesh& mesh = *mesh_of(mesh_handle);
      const int32_t n = mesh_vertex_count(mesh);
      if (n == 0) break;
      // Mesh vertices need not be centred on the origin, so the box is gathered point by point and
      // returned directly instead of going through the symmetric -h to h below. The scale is
      // applied before the comparison, which keeps lo below hi even for a negative scale.
      lo = v3(1e30f, 1e30f, 1e30f);
      hi = v3(-1e30f, -1e30f, -1e30f);
      for (int32_t i = 0; i < n; ++i) {
        const vec3 p = rz::cw_mul(s, rz::mesh_point(mesh, i));
        lo = rz::min(lo, p);
        hi = rz::max(hi, p);
      }
      return;
    }
    default:
      break;
  }
  lo = -h;
  hi = h;
}

// Shapes without volume or with non-finite sizes take no part in collision: a zero-radius
// sphere or a flat box would otherwise meet everything it touches at a single point.
bool degenerate(int32_t type, const rz::vec3f& s, uint64_t mesh_handle) {
  using namespace nk;             // NOLINT(build/namespaces)
  using namespace nk::collision;  // NOLINT(build/namespaces)
  // Runs before the type is looked at, so an infinite or NaN size rules out every shape type,
  // including those the switch leaves to its default.
  for (unsigned i = 0; i < 3; ++i) {
    if (!std::isfinite(s[i])) return true;
  }
  switch (type) {
    case kSphere:
    case kCapsule:
      return !(s[0] > 0.0f);
    case kCylinder:
    case kCone:
      return !(s[0] > 0.0f && s[1] > 0.0f);
    case kEllipsoid:
    case kBox:
      return !(s[0] > 0.0f && s[1] > 0.0f && s[2] > 0.0f);
    case kMesh:
    case kConvexMesh:
      return mesh_handle == 0 || mesh_vertex_count(*mesh_of(mesh_handle)) == 0;
    // Planes and heightfields end up here and are kept. For planes this matters, because two zero
    // sizes mean an endless plane and not a flat shape.
    default:
      return false;
  }
}

// For every triangle of the mesh, the triangle across each of its edges (-1: none), with
// vertices welded by position so that meshes stored with split vertices still join.
std::vector<int32_t> triangle_neighbors(const rz::Mesh& mesh) {
  // The result has three entries per triangle: entry 3 * t + k belongs to the edge from corner k
  // to corner (k + 1) % 3 of triangle t.
  const int32_t triangles = mesh.indices.shape[0] / 3;
  std::map<std::array<float, 3>, int32_t> welded;
  std::vector<int32_t> id(size_t(nk::collision::mesh_vertex_count(mesh)));
  for (size_t v = 0; v < id.size(); ++v) {
    const rz::vec3f& p = rz::mesh_point(mesh, int(v));
    // emplace() leaves an existing position alone and returns its id, so ids count distinct
    // positions in order of first appearance. Three vertices A, B and a second copy of A get the
    // ids 0, 1, 0. Coordinates must be equal exactly; there is no tolerance.
    id[v] = welded.emplace(std::array<float, 3>{p[0], p[1], p[2]}, int32_t(welded.size()))
                .first->second;
  }
  std::map<std::pair<int32_t, int32_t>, int32_t> edge_owner;
  std::vector<int32_t> out(size_t(3 * triangles), -1);
  for (int32_t t = 0; t < triangles; ++t) {
    for (int32_t k = 0; k < 3; ++k) {
      const int32_t a = id[size_t(rz::mesh_index(mesh, 3 * t + k))];
      const int32_t b = id[size_t(rz::mesh_index(mesh, 3 * t + (k + 1) % 3))];
      // The smaller id comes first, so both triangles find the same key although they usually run
      // along the edge in opposite directions. The pair holds references to a and b, which stay
      // alive until emplace() has copied the values.
      const auto key = std::minmax(a, b);
      // The map remembers which edge slot came first, or -1 once the edge is paired. For triangles
      // (0, 1, 2) and (2, 1, 3), edge 1-2 is stored as slot 1; slot 3 then finds it, so slot 3
      // receives triangle 0 and slot 1 receives triangle 1.
      const auto [it, fresh] = edge_owner.emplace(key, 3 * t + k);
      if (fresh || it->second < 0) continue;
      // Two triangles share the edge (a third one leaves the first pairing in place).
      out[size_t(3 * t + k)] = it->second / 3;
      out[size_t(it->second)] = t;
      it->second = -1;
    }
  }
  return out;
}

// Smallest number of bits, at least one, that can hold the indices 0 to n - 1: 128 shapes need 7
// bits, 129 need 8, and a single shape still gets 1.
int bits_for(int64_t n) {
  int bits = 1;
  while ((int64_t(1) << bits) < n) ++bits;
  return bits;
}

}  // namespace

// Everything that survives from one collide() to the next. The constructor allocates all of it but
// the slices, which grow on demand, and the launches, which are built on first use. Because the
// stages write into these arrays, two calls on one pipeline must not overlap.
struct CollisionPipeline::Buffers {
  // Borrowed from the model, like the model pointer itself.
  const rz::Device* device = nullptr;
  int64_t shapes = 0;
  // Per shape.
  rz::array<rz::vec3f> aabb_lower, aabb_upper, local_lower, local_upper;
  rz::array<rz::vec4f> shape_data;
  rz::array<rz::transformf> world_transform;
  // 1 for a shape that collides with nothing: the bounds kernel skips it when its flags say so.
  rz::array<rz::uint8> bounds_filter, empty_u8;
  rz::array<rz::int32> sdf_index;
  rz::array<rz::vec2i> sdf_descriptor;
  // Broad phase.
  rz::array<rz::int32> pair_cumsum, shape_cumsum, shape_list, colliding_list, order;
  rz::array<float> sweep_lower, sweep_upper;
  int32_t regular_world_count = 0;
  // Sum over all segments, used as the launch size of the all-pairs broad phase, so it has to fit
  // an int32.
  int64_t nxn_pairs = 0;
  rz::array<rz::vec2i> excluded;
  int32_t excluded_count = 0;
  rz::array<rz::vec2i> candidate_pair;
  // Narrow phase lists, each with its counter.
  rz::array<rz::vec2i> generic_pair, mesh_pair, mesh_plane_pair, sdf_pair, heightfield_pair;
  rz::array<rz::vec3i> triangle_pair;
  rz::array<rz::int32> candidate_count, generic_count, mesh_count, mesh_plane_count,
      mesh_plane_vertex_end, mesh_plane_vertex_total, sdf_count, heightfield_count, triangle_count,
      warning_flag;
  // Heightfields.
  rz::array<HeightfieldData> heightfield_data;
  // Triangle neighbours of the meshes of mesh shapes.
  rz::array<rz::int32> neighbor_start, neighbors;
  rz::array<float> heightfield_samples;
  rz::array<rz::int32> shape_heightfield_index;
  bool has_heightfields = false;
  // Scratch writer of the threaded stages: one slice per thread, one counter per thread.
  int64_t slice_slots = 0;
  int32_t slice_threads = 0;
  rz::array<rz::int32> slice_shape0, slice_shape1, slice_zeroed, slice_counts, slice_overflow;
  rz::array<rz::vec3f> slice_point0, slice_point1, slice_offset0, slice_offset1, slice_normal;
  rz::array<float> slice_margin0, slice_margin1;
  rz::array<rz::uint64> slice_sort_key;

  // Makes room for one slice of `capacity` contacts per thread. The contact arrays only grow: 8
  // threads of 256 slots allocate 2048, and a later call for 4 threads of 256 keeps them. The
  // counters are different, they are allocated anew whenever the thread count changes so that
  // there is exactly one per thread.
  void ensure_slices(int32_t threads, int32_t capacity) {
    const int64_t slots = int64_t(threads) * capacity;
    if (slots > slice_slots) {
      slice_slots = slots;
      slice_shape0 = zeros_on<rz::int32>(slots, *device);
      slice_shape1 = zeros_on<rz::int32>(slots, *device);
      slice_zeroed = zeros_on<rz::int32>(slots, *device);
      slice_point0 = zeros_on<rz::vec3f>(slots, *device);
      slice_point1 = zeros_on<rz::vec3f>(slots, *device);
      slice_offset0 = zeros_on<rz::vec3f>(slots, *device);
      slice_offset1 = zeros_on<rz::vec3f>(slots, *device);
      slice_normal = zeros_on<rz::vec3f>(slots, *device);
      slice_margin0 = zeros_on<float>(slots, *device);
      slice_margin1 = zeros_on<float>(slots, *device);
      slice_sort_key = zeros_on<rz::uint64>(slots, *device);
    }
    if (threads != slice_threads) {
      slice_threads = threads;
      slice_counts = zeros_on<rz::int32>(threads, *device);
    }
    if (slice_overflow.size() != 1) slice_overflow = zeros_on<rz::int32>(1, *device);
  }
  // Collision groups and worlds for a model that has none, and poses for one without bodies.
  rz::array<rz::int32> default_groups, default_worlds;
  rz::array<rz::transformf> no_body_q;
  // Every launch of a call, built on the first call and re-pointed where buffers change.
  struct StageLaunches {
    // Kept apart because the three run different kernels with different arguments, and one stage
    // may use all of them in a single call.
    ReusedLaunch threaded, gather, serial;
  };
  ReusedLaunch aabbs, broad_phase, primitive, split_heightfields, heightfield_overlaps, mesh_plane,
      verify;
  StageLaunches gjk_mpr, heightfield_triangles, mesh_triangles, mesh_mesh;
  // Bookkeeping and unused slots.
  rz::array<rz::int32> cleared_values, generation, cleared_total, empty_i32, zero_count;
  rz::array<float> empty_f32;
  rz::array<rz::vec3f> empty_vec3;
  rz::array<rz::vec4f> empty_vec4;
  rz::array<rz::vec2i> empty_vec2i;
  rz::array<rz::uint64> empty_u64;
};

// Flags, groups, worlds, types, scales and mesh handles are read here on the host to decide which
// shapes collide. The lists built from them are not refreshed by collide(), so a model whose
// collision setup changes needs a new pipeline; poses may change freely between calls.
CollisionPipeline::CollisionPipeline(const Model& model, CollisionPipelineOptions options)
    : model_(&model), options_(std::move(options)), buffers_(std::make_unique<Buffers>()) {
  Buffers& b = *buffers_;
  const rz::Device& device = model.device();
  b.device = &device;
  const int64_t n = model.shape_count;
  b.shapes = n;
  if (options_.rigid_contact_max && *options_.rigid_contact_max < 0) {
    throw rz::InvalidValue("rigid_contact_max must not be negative, got " +
                           std::to_string(*options_.rigid_contact_max));
  }
  if (options_.max_candidate_pairs && *options_.max_candidate_pairs < 0) {
    throw rz::InvalidValue("max_candidate_pairs must not be negative, got " +
                           std::to_string(*options_.max_candidate_pairs));
  }
  // An array that was never allocated has no device, so that is tested before its size.
  const auto sized = [n](const rz::array_base& a) { return a.has_device() && a.size() == n; };
  for (const auto& [name, array] :
       std::initializer_list<std::pair<const char*, const rz::array_base*>>{
           {"shape_transform", &model.shape_transform},
           {"shape_body", &model.shape_body},
           {"shape_type", &model.shape_type},
           {"shape_scale", &model.shape_scale},
           {"shape_margin", &model.shape_margin},
           {"shape_gap", &model.shape_gap}}) {
    if (n > 0 && !sized(*array)) {
      throw rz::InvalidValue(std::string("Model array ") + name +
                             " must hold one entry per shape (" + std::to_string(n) + ")");
    }
  }
  if (options_.narrow_phase_threads < 0) {
    throw rz::InvalidValue("narrow_phase_threads must not be negative, got " +
                           std::to_string(options_.narrow_phase_threads));
  }
  narrow_phase_threads_ =
      options_.narrow_phase_threads > 0 ? options_.narrow_phase_threads : int(rz::machine_cores());
  // The estimate is a 64-bit count and is cut to INT32_MAX because slots are counted in int32. It
  // is worked out even when the options give a capacity.
  rigid_contact_max_ = int(options_.rigid_contact_max.value_or(
      int(std::min<int64_t>(estimate_rigid_contact_details(model).capacity, INT32_MAX))));

  // Per-shape host views of the model.
  const std::vector<int32_t> types = host_values(model.shape_type);
  const std::vector<rz::vec3f> scales = host_values(model.shape_scale);
  const std::vector<uint64_t> sources = host_values(model.shape_source_ptr);
  const std::vector<int32_t> flags = host_values(model.shape_flags);
  const std::vector<int32_t> groups = host_values(model.shape_collision_group);
  const std::vector<int32_t> worlds = host_values(model.shape_world);
  // A shape without an entry falls back to group 1 and world -1, the same values that
  // default_groups and default_worlds hand to the kernels. The two must agree, or the lists built
  // here would not match the filters applied later.
  auto group_of = [&](int64_t s) { return size_t(s) < groups.size() ? groups[size_t(s)] : 1; };
  auto world_of = [&](int64_t s) { return size_t(s) < worlds.size() ? worlds[size_t(s)] : -1; };
  // Group 0 collides with nothing, and a model without flags counts every shape as colliding. This
  // one test decides the segments, the sweep list and the bounds filter, so a shape is either in
  // the search with fresh bounds or out of both.
  auto collides = [&](int64_t s) {
    const bool flagged =
        size_t(s) >= flags.size() || has_flag(flags[size_t(s)], ShapeFlags::COLLIDE_SHAPES);
    return flagged && group_of(s) != 0 &&
           !degenerate(types[size_t(s)], scales[size_t(s)],
                       size_t(s) < sources.size() ? sources[size_t(s)] : 0);
  };

  b.aabb_lower = zeros_on<rz::vec3f>(n, device);
  b.aabb_upper = zeros_on<rz::vec3f>(n, device);
  b.shape_data = zeros_on<rz::vec4f>(n, device);
  b.world_transform = zeros_on<rz::transformf>(n, device);
  // No stage reads the bounds, pose or shape data of a shape outside the broad phase's lists
  // (visual-only shapes, most of a robot's); the filter reads the flags, so it needs them.
  std::vector<uint8_t> skipped;
  // Uses the same length test as `flagged` in collide(), which passes the filter just when the
  // flags cover every shape. Without flags it stays empty.
  if (int64_t(flags.size()) == n) {
    for (int64_t s = 0; s < n; ++s) skipped.push_back(collides(s) ? 0 : 1);
  }
  b.bounds_filter = values_on(skipped, device);
  b.empty_u8 = zeros_on<rz::uint8>(0, device);
  if (sized(model.shape_collision_aabb_lower) && sized(model.shape_collision_aabb_upper)) {
    b.local_lower = model.shape_collision_aabb_lower;
    b.local_upper = model.shape_collision_aabb_upper;
  } else {
    std::vector<rz::vec3f> lo(static_cast<size_t>(n)), hi(static_cast<size_t>(n));
    for (size_t s = 0; s < static_cast<size_t>(n); ++s) {
      local_bounds(types[s], scales[s], s < sources.size() ? sources[s] : 0, lo[s], hi[s]);
    }
    b.local_lower = values_on(lo, device);
    b.local_upper = values_on(hi, device);
  }
  // A heightfield with a grid is bounded by its grid.
  if (!options_.heightfields.empty() && !sized(model.shape_collision_aabb_lower) &&
      int64_t(options_.shape_heightfield_index.size()) == n) {
    // The grid replaces the bounds worked out from the shape's mesh, which may not exist for such
    // a shape. hx and hy are half extents around the origin, and min and max put the two heights
    // in order if the grid gives them reversed.
    std::vector<rz::vec3f> lo = b.local_lower.numpy(), hi = b.local_upper.numpy();
    for (size_t s = 0; s < static_cast<size_t>(n); ++s) {
      const int32_t g = options_.shape_heightfield_index[s];
      if (types[s] != nk::collision::kHeightfield || g < 0 ||
          g >= int32_t(options_.heightfields.size())) {
        // An index beyond the grids is passed over here and rejected with an error further down.
        continue;
      }
      const HeightfieldGrid& grid = options_.heightfields[size_t(g)];
      lo[s] = rz::vec3f(-grid.hx, -grid.hy, std::min(grid.min_z, grid.max_z));
      hi[s] = rz::vec3f(grid.hx, grid.hy, std::max(grid.min_z, grid.max_z));
    }
    b.local_lower = values_on(lo, device);
    b.local_upper = values_on(hi, device);
  }
  b.sdf_index = rz::full<rz::int32>({n}, -1, &device);
  b.sdf_descriptor = zeros_on<rz::vec2i>(n, device);
  {
    // One table holds the neighbours of every distinct mesh, and `start` tells where a shape's
    // mesh begins. If shapes 0 and 2 share a mesh of 12 triangles and shape 1 uses another, the
    // starts are 0, 36, 0. The values are triangle numbers within their own mesh, not positions in
    // the table. Shapes that are no triangle mesh keep -1.
    std::vector<int32_t> start(size_t(n), -1), table;
    std::map<uint64_t, int32_t> seen;
    for (size_t s = 0; s < size_t(n); ++s) {
      const uint64_t handle = s < sources.size() ? sources[s] : 0;
      if (types[s] != nk::collision::kMesh || handle == 0) continue;
      const auto [it, fresh] = seen.emplace(handle, int32_t(table.size()));
      if (fresh) {
        const std::vector<int32_t> own = triangle_neighbors(*nk::collision::mesh_of(handle));
        table.insert(table.end(), own.begin(), own.end());
      }
      start[s] = it->second;
    }
    // Keeps the array from being empty when the model has no triangle mesh.
    if (table.empty()) table.push_back(-1);
    b.neighbor_start = values_on(start, device);
    b.neighbors = values_on(table, device);
  }

  // World segments: every world lists its own and the global shapes; the global shapes pair
  // among themselves in one segment after the worlds.
  std::vector<int32_t> list, shape_cumsum, pair_cumsum, colliding;
  int64_t pairs = 0;
  // Appends one group of shapes that are paired among themselves and stores running totals, so a
  // segment ends where its entry says and begins at the entry before. Groups of 3 and 4 shapes
  // give shape totals 3 and 7 and pair totals 3 and 9. The pair total is cut to fit its type, but
  // the full count in `pairs` is checked before the arrays are used.
  auto add_segment = [&](const std::vector<int32_t>& shapes) {
    const int64_t k = int64_t(shapes.size());
    list.insert(list.end(), shapes.begin(), shapes.end());
    shape_cumsum.push_back(int32_t(list.size()));
    pairs += k * (k - 1) / 2;
    pair_cumsum.push_back(int32_t(std::min<int64_t>(pairs, INT32_MAX)));
  };
  std::vector<int32_t> globals;
  for (int64_t s = 0; s < n; ++s) {
    if (!collides(s)) continue;
    colliding.push_back(int32_t(s));
    if (world_of(s) == -1) globals.push_back(int32_t(s));
  }
  // Without worlds there is one segment of all colliding shapes, and a regular world count of 0.
  if (model.world_count <= 0) {
    add_segment(colliding);
    b.regular_world_count = 0;
  } else {
    std::vector<std::vector<int32_t>> per_world(size_t(model.world_count));
    for (const int32_t s : colliding) {
      const int32_t w = world_of(s);
      if (w == -1) {
        // A global shape is repeated in every world's list, so `pairs` counts more than the
        // distinct pairs. Two worlds with 3 shapes each and 2 global ones give segments of 5, 5
        // and 2 shapes, that is 10 + 10 + 1 = 21 pairs to test. Going through `colliding` in order
        // keeps each list sorted by shape index.
        for (auto& shapes : per_world) shapes.push_back(s);
      } else if (w >= 0 && w < model.world_count) {
        per_world[size_t(w)].push_back(s);
      }
    }
    for (const auto& shapes : per_world) add_segment(shapes);
    // Leaves out the segment of the global shapes, so the broad phase can tell it from the
    // segments of the worlds.
    b.regular_world_count = model.world_count;
    // A single global shape forms no pair, so its segment would be empty work.
    if (globals.size() >= 2) add_segment(globals);
  }
  // One segment may hold 65536 shapes, which form 2147450880 pairs; one shape more goes past the
  // limit. The test does not depend on the broad phase in use, since the same count also sets the
  // default candidate capacity.
  if (pairs > INT32_MAX) {
    throw rz::InvalidValue("Too many shape pairs for the all-pairs broad phase: " +
                           std::to_string(pairs));
  }
  b.nxn_pairs = pairs;
  b.pair_cumsum = values_on(pair_cumsum, device);
  b.shape_cumsum = values_on(shape_cumsum, device);
  b.shape_list = values_on(list, device);
  b.colliding_list = values_on(colliding, device);
  const int64_t c = int64_t(colliding.size());
  b.order = zeros_on<rz::int32>(c, device);
  b.sweep_lower = zeros_on<float>(c, device);
  b.sweep_upper = zeros_on<float>(c, device);
  // AUTO compares the number of colliding shapes over all worlds, not the model's shape count, so
  // many visual shapes do not switch the method.
  use_sap_ = options_.broad_phase == BroadPhaseMode::SAP ||
             (options_.broad_phase == BroadPhaseMode::AUTO && c >= options_.sap_shape_threshold);

  // The model's filtered pairs, sorted for the bisection of the broad phase.
  std::vector<rz::vec2i> excluded;
  for (const ShapePair& p : model.shape_collision_filter_pairs()) {
    // The smaller index goes first, so a filter given as (8, 3) matches the same entry as (3, 8).
    excluded.emplace_back(std::min(p.first, p.second), std::max(p.first, p.second));
  }
  for (const uint64_t packed : model.shape_collision_filter_packed()) {
    // The upper 32 bits hold the first shape and the lower 32 the second: 0x0000000300000008
    // becomes (3, 8). The order is taken over as packed, so the smaller index must already be in
    // the upper half.
    excluded.emplace_back(int32_t(packed >> 32), int32_t(packed & 0xFFFFFFFFu));
  }
  // Orders by first shape and then by second. std::unique below removes only neighbouring
  // duplicates and therefore depends on this sort as well.
  std::sort(excluded.begin(), excluded.end(), [](const rz::vec2i& x, const rz::vec2i& y) {
    return x[0] < y[0] || (x[0] == y[0] && x[1] < y[1]);
  });
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  b.excluded = values_on(excluded, device);
  b.excluded_count = int32_t(excluded.size());

  // At least one slot is kept when no pair can form. Lists of this capacity can overflow when the
  // limit applies; the excess then shows in the counts.
  max_candidate_pairs_ = int(options_.max_candidate_pairs.value_or(
      int(std::min<int64_t>(std::max<int64_t>(pairs, 1), kMaxDefaultCandidatePairs))));
  const int64_t cap = max_candidate_pairs_;
  // collide() gives the final check this same capacity for the lists routed from the candidates,
  // so a change to one allocation has to be carried over there.
  b.candidate_pair = zeros_on<rz::vec2i>(cap, device);
  b.generic_pair = zeros_on<rz::vec2i>(cap, device);
  b.mesh_pair = zeros_on<rz::vec2i>(cap, device);
  b.mesh_plane_pair = zeros_on<rz::vec2i>(cap, device);
  b.mesh_plane_vertex_end = zeros_on<rz::int32>(cap, device);
  b.sdf_pair = zeros_on<rz::vec2i>(cap, device);
  b.heightfield_pair = zeros_on<rz::vec2i>(cap, device);
  // Triangle pairs get eight slots per candidate and at least 1024 in total: 100 candidates give
  // 1024 slots, 1000 give 8000. One candidate can meet many triangles, so this list may fill up
  // before the others.
  b.triangle_pair = zeros_on<rz::vec3i>(std::max<int64_t>(cap * 8, 1024), device);
  // Each counter is an array of one value because the kernels add to it. collide() zeroes the
  // eight list counters among them and leaves the other five alone.
  for (rz::array<rz::int32>* counter :
       {&b.candidate_count, &b.generic_count, &b.mesh_count, &b.mesh_plane_count,
        &b.mesh_plane_vertex_total, &b.sdf_count, &b.heightfield_count, &b.triangle_count,
        &b.warning_flag, &b.cleared_values, &b.generation, &b.cleared_total, &b.zero_count}) {
    *counter = zeros_on<rz::int32>(1, device);
  }
  b.default_groups = rz::full<rz::int32>({n}, 1, &device);
  b.default_worlds = rz::full<rz::int32>({n}, -1, &device);
  b.no_body_q = zeros_on<rz::transformf>(0, device);
  b.empty_i32 = zeros_on<rz::int32>(0, device);
  b.empty_f32 = zeros_on<float>(0, device);
  b.empty_vec3 = zeros_on<rz::vec3f>(0, device);
  b.empty_vec4 = zeros_on<rz::vec4f>(0, device);
  b.empty_vec2i = zeros_on<rz::vec2i>(0, device);
  b.empty_u64 = zeros_on<rz::uint64>(0, device);

  if (!options_.heightfields.empty()) {
    if (int64_t(options_.shape_heightfield_index.size()) != n) {
      throw rz::InvalidValue("shape_heightfield_index must hold one entry per shape (" +
                             std::to_string(n) + ")");
    }
    std::vector<HeightfieldData> grids;
    for (const HeightfieldGrid& g : options_.heightfields) {
      // Computed in 64 bits so that a large grid cannot wrap around and pass the test. A grid of
      // 100 by 50 samples at offset 200 needs 5200 samples.
      const int64_t end = int64_t(g.data_offset) + int64_t(g.nrow) * int64_t(g.ncol);
      // Fewer than two rows or columns span no cell, so such a grid would have no triangles.
      if (g.nrow < 2 || g.ncol < 2 || g.data_offset < 0 ||
          end > int64_t(options_.heightfield_samples.size())) {
        throw rz::InvalidValue(
            "Heightfield grid of " + std::to_string(g.nrow) + " x " + std::to_string(g.ncol) +
            " samples at offset " + std::to_string(g.data_offset) + " does not fit the " +
            std::to_string(options_.heightfield_samples.size()) + " samples given");
      }
      grids.push_back(g);
    }
    // Only the upper end is checked, since a negative index means that the shape has no grid.
    for (const int32_t index : options_.shape_heightfield_index) {
      if (index >= int32_t(grids.size())) {
        throw rz::InvalidValue("shape_heightfield_index " + std::to_string(index) +
                               " names no heightfield (" + std::to_string(grids.size()) +
                               " given)");
      }
    }
    b.heightfield_data = values_on(grids, device);
    b.heightfield_samples = values_on(options_.heightfield_samples, device);
    b.shape_heightfield_index = values_on(options_.shape_heightfield_index, device);
    b.has_heightfields = true;
  } else {
    b.heightfield_data = zeros_on<HeightfieldData>(0, device);
    b.heightfield_samples = zeros_on<float>(0, device);
    b.shape_heightfield_index = rz::full<rz::int32>({n}, -1, &device);
  }
}

// Defined here because the unique_ptr can destroy Buffers only where that type is complete, which
// it is not in the header.
CollisionPipeline::~CollisionPipeline() = default;

Contacts CollisionPipeline::contacts(bool requires_grad) const {
  return Contacts(rigid_contact_max_, 0, requires_grad, &model_->device());
}

namespace {

// The span looks into the list's own storage, which ends with the full expression of the call. Use
// the result within that call and do not keep it.
std::span<const rz::Arg> list_of(std::initializer_list<rz::Arg> args) {
  return {args.begin(), args.size()};
}

}  // namespace

int CollisionPipeline::candidate_pair_count() const {
  return first_value(buffers_->candidate_count);
}
int CollisionPipeline::generic_convex_pair_count() const {
  return first_value(buffers_->generic_count);
}
int CollisionPipeline::mesh_pair_count() const { return first_value(buffers_->mesh_count); }
int CollisionPipeline::triangle_pair_count() const { return first_value(buffers_->triangle_count); }

// The counter may exceed the capacity, so the result is cut to what was stored: 120 pairs offered
// to a list of 100 give 100 pairs. The whole list is fetched from the device, which makes this too
// slow for a simulation loop.
std::vector<std::pair<int32_t, int32_t>> CollisionPipeline::candidate_pairs() const {
  const std::vector<rz::vec2i> all = buffers_->candidate_pair.numpy();
  const int count = std::min<int>(candidate_pair_count(), int(all.size()));
  std::vector<std::pair<int32_t, int32_t>> out;
  for (int i = 0; i < count; ++i) out.emplace_back(all[size_t(i)][0], all[size_t(i)][1]);
  return out;
}

// Both checks come before the first write, so a call that throws for them leaves the contacts of
// the previous step in place. After that the launches depend on each other from top to bottom:
// bounds, broad phase, primitive routing, then the stages that work off the routed lists.
void CollisionPipeline::collide(const State& state, Contacts& contacts) {
  const Model& model = *model_;
  Buffers& b = *buffers_;
  const auto& k = nk::collision_kernels();
  const rz::Device& on = *b.device;
  if (model.body_count > 0 && state.body_q.size() != model.body_count) {
    throw rz::InvalidValue("State body_q holds " + std::to_string(state.body_q.size()) +
                           " poses for a model of " + std::to_string(model.body_count) + " bodies");
  }
  if (contacts.rigid_contact_max < 0 ||
      contacts.rigid_contact_point0.size() < contacts.rigid_contact_max) {
    throw rz::InvalidValue("Contacts buffer holds fewer slots than its rigid_contact_max");
  }
  contacts.clear();
  last_contact_count_ = 0;
  // The contacts are cleared by now, so a model without shapes reports none.
  if (b.shapes == 0) return;
  // The kernels append behind the current count, so a counter left over from the last call would
  // bring its old pairs back.
  for (rz::array<rz::int32>* counter :
       {&b.candidate_count, &b.generic_count, &b.mesh_count, &b.mesh_plane_count,
        &b.mesh_plane_vertex_total, &b.sdf_count, &b.heightfield_count, &b.triangle_count}) {
    counter->zero_();
  }
  const rz::array<rz::transformf>& body_q = model.body_count > 0 ? state.body_q : b.no_body_q;
  const bool flagged = model.shape_flags.size() == b.shapes;

  // Has to come first, because the broad phase reads the bounds and the narrow phases read the
  // shape data and world poses written here.
  b.aabbs.launch(k.compute_shape_aabbs, b.shapes,
                 {body_q,
                  model.shape_transform,
                  model.shape_body,
                  model.shape_type,
                  model.shape_scale,
                  b.empty_f32,
                  model.shape_source_ptr,
                  model.shape_margin,
                  model.shape_gap,
                  b.local_lower,
                  b.local_upper,
                  flagged ? model.shape_flags : b.empty_i32,
                  flagged ? b.bounds_filter : b.empty_u8,
                  b.cleared_values,
                  b.generation,
                  b.cleared_total,
                  int32_t(0),
                  b.aabb_lower,
                  b.aabb_upper,
                  b.shape_data,
                  b.world_transform},
                 on);

  const rz::array<rz::int32> body_flags =
      model.body_flags.size() == model.body_count ? model.body_flags : b.empty_i32;
  const rz::array<rz::int32>& groups = model.shape_collision_group.size() == b.shapes
                                           ? model.shape_collision_group
                                           : b.default_groups;
  const rz::array<rz::int32>& worlds =
      model.shape_world.size() == b.shapes ? model.shape_world : b.default_worlds;
  const int32_t max_pairs = max_candidate_pairs_;
  // Both branches fill the same candidate list and counter, so nothing below depends on the
  // choice. If neither launches, the counter stays 0 and the later stages find no pairs. The sweep
  // is one task over the whole list, whereas the all-pairs search has one item per pair.
  if (use_sap_) {
    if (b.colliding_list.size() > 1) {
      b.broad_phase.launch(k.sap_broadphase, 1,
                           {b.aabb_lower, b.aabb_upper, b.empty_f32, b.empty_vec3, groups, worlds,
                            model.shape_body, body_flags, options_.immovable_static_only,
                            b.colliding_list, b.excluded, b.excluded_count, b.sweep_lower,
                            b.sweep_upper, b.order, b.candidate_pair, b.candidate_count, max_pairs},
                           on);
    }
  } else if (b.nxn_pairs > 0) {
    b.broad_phase.launch(
        k.nxn_broadphase, b.nxn_pairs,
        {b.aabb_lower, b.aabb_upper, b.empty_f32, b.empty_vec3, groups, worlds, model.shape_body,
         body_flags, options_.immovable_static_only, b.pair_cumsum, b.shape_cumsum, b.shape_list,
         b.regular_world_count, b.excluded, b.excluded_count, b.candidate_pair, b.candidate_count,
         max_pairs},
        on);
  }

  // Two shape indices of `bits` each and the sub-index must share 63 bits. With 1000 shapes, 10
  // bits per index leave 43, of which 16 are used; from 24 bits per index on the sub-index
  // shrinks, to 15 there.
  const int bits = bits_for(b.shapes);
  const int32_t sub_bits = std::min(16, std::max(0, 63 - 2 * bits));
  // This block sits in the middle of every contact-writing launch and is matched by position.
  // `scratch` below repeats the same order with the slices in place of the contact arrays, so a
  // change to one must be made to the other.
  const rz::Arg writer[] = {int32_t(contacts.rigid_contact_max),
                            int32_t(bits),
                            sub_bits,
                            body_q,
                            model.shape_body,
                            model.shape_gap,
                            contacts.rigid_contact_count,
                            contacts.rigid_contact_shape0,
                            contacts.rigid_contact_shape1,
                            contacts.rigid_contact_point0,
                            contacts.rigid_contact_point1,
                            contacts.rigid_contact_offset0,
                            contacts.rigid_contact_offset1,
                            contacts.rigid_contact_normal,
                            contacts.rigid_contact_margin0,
                            contacts.rigid_contact_margin1,
                            contacts.rigid_contact_tids,
                            b.empty_f32,
                            b.empty_f32,
                            b.empty_f32,
                            contacts.rigid_contact_sort_key,
                            b.empty_f32,
                            b.empty_f32,
                            b.empty_f32,
                            0.0f,
                            0.0f};
  // A launch whose arguments are `head`, the contact writer's, then `tail`.
  auto launch_writing = [&](ReusedLaunch& launch, const rz::Kernel& kernel, int32_t dim,
                            std::initializer_list<rz::Arg> head,
                            std::initializer_list<rz::Arg> tail) {
    launch.launch_joined(kernel, dim, {list_of(head), writer, list_of(tail)}, on);
  };
  // The serial kernels run as a single task, and the same number is passed to them as their thread
  // count.
  const int32_t threads = 1;
  // While a graph records, the lists are filled only when it replays: every stage is recorded,
  // in its serial form, whatever the counts read now.
  const bool recording = rz::active_capture(*b.device).has_value();
  // A contact-writing stage over a list of n items: across the worker pool when the list is
  // long enough (each thread into its slice of the scratch writer, gathered in thread order,
  // which is the serial order), serially otherwise or when a slice overflowed.
  auto stage = [&](Buffers::StageLaunches& launches, const rz::Kernel& serial,
                   const rz::Kernel& threaded, std::initializer_list<rz::Arg> head, int32_t n) {
    // Threads are added by full groups of 16 items: with 8 threads allowed, 100 items use 6, and
    // 31 items give 1, which takes the serial path.
    const int32_t t = std::min<int32_t>(narrow_phase_threads_, n / kItemsPerThread);
    if (t >= 2 && !recording) {
      // Twice the even share, rounded up, leaves room for threads that find more contacts than
      // others. A capacity of 1000 over 4 threads gives slices of 500, while 100 over 6 would give
      // 34 and is raised to 256.
      const int32_t slice =
          std::max<int32_t>(kMinSliceCapacity, 2 * ((contacts.rigid_contact_max + t - 1) / t));
      b.ensure_slices(t, slice);
      // All threaded stages use the same slices in turn, so the counts of the stage before must go
      // first.
      b.slice_counts.zero_();
      const rz::Arg scratch[] = {slice,
                                 int32_t(bits),
                                 sub_bits,
                                 body_q,
                                 model.shape_body,
                                 model.shape_gap,
                                 b.slice_counts,
                                 b.slice_shape0,
                                 b.slice_shape1,
                                 b.slice_point0,
                                 b.slice_point1,
                                 b.slice_offset0,
                                 b.slice_offset1,
                                 b.slice_normal,
                                 b.slice_margin0,
                                 b.slice_margin1,
                                 b.slice_zeroed,
                                 b.empty_f32,
                                 b.empty_f32,
                                 b.empty_f32,
                                 b.slice_sort_key,
                                 b.empty_f32,
                                 b.empty_f32,
                                 b.empty_f32,
                                 0.0f,
                                 0.0f};
      const rz::Arg extent[] = {t, slice};
      launches.threaded.launch_joined(threaded, t, {list_of(head), scratch, extent}, on);
      // Runs after the threads have finished and appends their slices to the real contact buffer
      // through `writer`.
      launch_writing(
          launches.gather, k.gather_thread_contacts, 1,
          {b.slice_shape0, b.slice_shape1, b.slice_point0, b.slice_point1, b.slice_offset0,
           b.slice_offset1, b.slice_normal, b.slice_margin0, b.slice_margin1, b.slice_zeroed,
           b.slice_sort_key, b.slice_counts, t, slice, b.slice_overflow},
          {});
      // On overflow the serial launch below works through the entire list again. This relies on
      // the gather step having added no contacts in that case, or they would appear twice.
      if (first_value(b.slice_overflow) == 0) return;
    }
    launch_writing(launches.serial, serial, threads, head, {threads});
  };
  // Takes every candidate pair, writes the contacts it can solve directly and sorts the others
  // into the convex, mesh, mesh-plane and SDF lists. The stages below read those lists, so none of
  // them can move ahead of it.
  launch_writing(
      b.primitive, k.narrow_phase_primitive, threads,
      {b.candidate_pair, b.candidate_count, model.shape_type, b.shape_data, b.world_transform,
       b.empty_vec3, b.empty_vec3, 0.0, model.shape_source_ptr, model.shape_gap, b.empty_i32,
       b.sdf_index, b.sdf_descriptor, b.empty_i32},
      {threads, b.generic_pair, b.generic_count, b.mesh_pair, b.mesh_count, b.mesh_plane_pair,
       b.mesh_plane_vertex_end, b.mesh_plane_count, b.mesh_plane_vertex_total, b.sdf_pair,
       b.sdf_count, b.empty_vec2i, b.empty_i32, b.warning_flag});
  // Lists nothing was routed to need no launch.
  if (const int32_t n =
          std::min<int32_t>(first_value(b.generic_count), int32_t(b.generic_pair.size()));
      n > 0 || recording) {
    // `n` is the smaller of count and capacity, because the counter also includes pairs that found
    // no slot.
    stage(b.gjk_mpr, k.narrow_phase_gjk_mpr, k.narrow_phase_gjk_mpr_threads,
          {b.generic_pair, b.generic_count, model.shape_type, b.shape_data, b.world_transform,
           model.shape_source_ptr, b.empty_vec4, b.empty_i32, b.empty_i32, b.empty_i32,
           model.shape_gap, b.empty_i32, b.aabb_lower, b.aabb_upper, b.local_lower, b.local_upper},
          n);
  }

  // Heightfield pairs with a grid take the heightfield path; the rest of the list collides
  // through the shapes' meshes.
  if (b.has_heightfields && (recording || first_value(b.mesh_count) > 0)) {
    // Must run before the mesh stages, which read the mesh list and its counter and are meant to
    // see only what this step leaves there.
    b.split_heightfields.launch(
        k.split_heightfield_pairs, 1,
        {b.mesh_pair, b.mesh_count, model.shape_type, b.shape_heightfield_index, b.heightfield_pair,
         b.heightfield_count},
        on);
    // Expands each heightfield pair into the grid triangles that the other shape may touch, one
    // entry per triangle. The count read for the next stage is therefore valid only after this
    // launch.
    b.heightfield_overlaps.launch(
        k.find_heightfield_triangle_overlaps, threads,
        {model.shape_type, b.world_transform, model.shape_gap, b.shape_data, b.local_lower,
         b.local_upper, b.shape_heightfield_index, b.heightfield_data, b.heightfield_samples,
         b.heightfield_pair, b.heightfield_count, threads, b.triangle_pair, b.triangle_count},
        on);
    stage(b.heightfield_triangles, k.heightfield_triangle_contacts,
          k.heightfield_triangle_contacts_threads,
          {b.triangle_pair, b.triangle_count, b.heightfield_data, b.heightfield_samples,
           b.shape_heightfield_index, model.shape_type, b.shape_data, b.world_transform,
           model.shape_source_ptr, model.shape_gap, b.aabb_lower, b.aabb_upper},
          std::min<int32_t>(first_value(b.triangle_count), int32_t(b.triangle_pair.size())));
  }
  // Meshes against convex shapes, then meshes against meshes (the SDF list's mesh pairs).
  auto mesh_stage = [&](Buffers::StageLaunches& launches, const rz::Kernel& serial,
                        const rz::Kernel& threaded, const rz::array<rz::vec2i>& list,
                        const rz::array<rz::int32>& count) {
    // Read when the stage is about to run and not at the top of the call, so it includes what the
    // steps before have done to the list.
    const int32_t n = std::min<int32_t>(first_value(count), int32_t(list.size()));
    if (n <= 0 && !recording) return;
    stage(launches, serial, threaded,
          {list, count, model.shape_type, b.shape_data, b.world_transform, model.shape_source_ptr,
           model.shape_gap, b.aabb_lower, b.aabb_upper, b.neighbor_start, b.neighbors},
          n);
  };
  mesh_stage(b.mesh_triangles, k.mesh_triangle_contacts, k.mesh_triangle_contacts_threads,
             b.mesh_pair, b.mesh_count);
  // Uses the list called SDF for pairs of two meshes. It comes after the mesh-against-convex
  // stage, and its contacts follow in that order in the buffer.
  mesh_stage(b.mesh_mesh, k.mesh_mesh_contacts, k.mesh_mesh_contacts_threads, b.sdf_pair,
             b.sdf_count);
  // This stage has no threaded form here, so it goes directly through the serial writer.
  if (recording || first_value(b.mesh_plane_count) > 0) {
    launch_writing(b.mesh_plane, k.mesh_plane_contacts, threads,
                   {b.mesh_plane_pair, b.mesh_plane_count, model.shape_type, b.shape_data,
                    b.world_transform, model.shape_source_ptr, model.shape_gap},
                   {threads});
  }
  const int32_t cap = max_pairs;
  // Comes last so that the counters, the contact count included, are final. The arguments run in
  // pairs of counter and capacity, and a list that this pipeline does not keep is given as a zero
  // counter with capacity -1.
  b.verify.launch(k.verify_narrow_phase_buffers, 1,
                  {b.candidate_count,
                   cap,
                   b.zero_count,
                   int32_t(-1),
                   b.generic_count,
                   cap,
                   b.zero_count,
                   int32_t(-1),
                   b.zero_count,
                   int32_t(-1),
                   b.mesh_count,
                   cap,
                   b.triangle_count,
                   int32_t(b.triangle_pair.size()),
                   b.mesh_plane_count,
                   cap,
                   b.empty_i32,
                   int32_t(0),
                   b.sdf_count,
                   cap,
                   contacts.rigid_contact_count,
                   int32_t(contacts.rigid_contact_max),
                   b.empty_i32,
                   int32_t(0),
                   b.empty_i32,
                   b.empty_i32,
                   int32_t(0)},
                  on);
  // While recording, no stage has run and the counter says nothing about this state. The count
  // then stays at the 0 set above, and replaying the graph does not update it; read the contact
  // buffer's own counter after a replay.
  if (!recording) last_contact_count_ = first_value(contacts.rigid_contact_count);
}

// Allocates every list and builds the neighbour tables anew on each call. To collide the same
// model repeatedly, keep one CollisionPipeline. The capacity comes from the buffer, so the
// estimate does not decide how many contacts fit.
void collide(const Model& model, const State& state, Contacts& contacts) {
  CollisionPipelineOptions options;
  options.rigid_contact_max = contacts.rigid_contact_max;
  CollisionPipeline pipeline(model, options);
  pipeline.collide(state, contacts);
}

}  // namespace rirura
