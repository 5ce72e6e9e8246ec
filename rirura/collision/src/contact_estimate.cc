/*
 * Works out how many rigid contacts to reserve room for in a model. Two mask functions copy shape
 * flags and types to the host; the estimator combines the masks into counts of colliding
 * primitives, meshes and planes. From these it budgets contacts for an assumed number of
 * neighbours per shape, plus contacts between planes and the shapes that share a world with them.
 * A precomputed pair table, if the model has one, can only lower that budget, and a minimum
 * capacity bounds it from below.
 */
#include "rirura/collision/contact_estimate.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "rirura/sim/enums.h"

namespace rirura {

std::vector<bool> shape_collide_mask(const Model& model) {
  const std::vector<int32_t> flags = host_values(model.shape_flags);
  // Shapes past the end of the flag array stay false, so a short array makes them non-colliding
  // instead of being read out of bounds.
  std::vector<bool> mask(size_t(model.shape_count), false);
  for (size_t s = 0; s < mask.size() && s < flags.size(); ++s) {
    mask[s] = has_flag(flags[s], ShapeFlags::COLLIDE_SHAPES);
  }
  return mask;
}

std::vector<bool> shape_may_be_mesh(const Model& model) {
  const std::vector<int32_t> types = host_values(model.shape_type);
  std::vector<bool> mask(types.size(), false);
  for (size_t s = 0; s < types.size(); ++s) {
    mask[s] = types[s] == int32_t(GeoType::MESH) || types[s] == int32_t(GeoType::HFIELD);
  }
  return mask;
}

namespace {

// Precomputed pairs that involve no mesh-like shape; none when the pair table does not match
// the model's pair count.
std::optional<int64_t> primitive_pair_count(const Model& model, const std::vector<bool>& mesh) {
  const std::vector<rz::vec2i> pairs = host_values(model._shape_contact_pair_data);
  if (int64_t(pairs.size()) != int64_t(model._shape_contact_pair_count)) return std::nullopt;
  int64_t count = 0;
  for (const rz::vec2i& p : pairs) {
    // An index outside the mask counts as no mesh, which puts the pair in the primitive class.
    const auto is_mesh = [&](int32_t s) {
      return s >= 0 && size_t(s) < mesh.size() && mesh[size_t(s)];
    };
    if (!is_mesh(p[0]) && !is_mesh(p[1])) ++count;
  }
  return count;
}

}  // namespace

RigidContactCountEstimate estimate_rigid_contact_details(const Model& model) {
  RigidContactCountEstimate out;
  out.world_count = std::max(model.world_count, 0);
  out.pair_count = std::max(model._shape_contact_pair_count, 0);
  // Without a type array only the world and pair counts are set; the other fields keep the
  // struct's defaults.
  if (!model.shape_type.has_device()) return out;
  const std::vector<int32_t> types = host_values(model.shape_type);
  const size_t n = types.size();
  std::vector<bool> colliding = shape_collide_mask(model);
  colliding.resize(n, false);
  std::vector<bool> mesh = shape_may_be_mesh(model);
  std::vector<bool> plane(n), non_plane(n);
  int64_t num_meshes = 0, num_non_planes = 0, num_planes = 0;
  for (size_t s = 0; s < n; ++s) {
    // Masking by collision keeps the meshes a subset of non_plane, so the subtraction for
    // num_primitives cannot go negative.
    mesh[s] = mesh[s] && colliding[s];
    plane[s] = colliding[s] && types[s] == int32_t(GeoType::PLANE);
    non_plane[s] = colliding[s] && !plane[s];
    num_meshes += mesh[s];
    num_non_planes += non_plane[s];
    num_planes += plane[s];
  }
  const int64_t num_primitives = num_non_planes - num_meshes;
  // A pair is seen from both of its shapes, hence the halving. With 20 neighbours and 5 or 40
  // contacts per pair, 100 primitives and 10 meshes give (10000 + 8000) / 2 = 9000.
  const int64_t non_plane_contacts =
      (num_primitives * RIGID_CONTACT_MAX_NEIGHBORS_PER_SHAPE * RIGID_CONTACTS_PER_PRIMITIVE_PAIR +
       num_meshes * RIGID_CONTACT_MAX_NEIGHBORS_PER_SHAPE * RIGID_CONTACTS_PER_MESH_PAIR) /
      2;
  const int64_t per_shape_contacts = num_primitives * RIGID_CONTACTS_PER_PRIMITIVE_PAIR +
                                     num_meshes * RIGID_CONTACTS_PER_MESH_PAIR;
  const int64_t avg_cpp =
      num_non_planes > 0 ? per_shape_contacts / std::max<int64_t>(num_non_planes, 1) : 0;
  int64_t plane_contacts = 0;
  if (num_planes > 0 && num_non_planes > 0) {
    const std::vector<int32_t> worlds =
        out.world_count > 0 ? host_values(model.shape_world) : std::vector<int32_t>{};
    if (out.world_count > 0 && worlds.size() == n) {
      const int64_t n_worlds = out.world_count;
      int64_t global_planes = 0, global_non_planes = 0;
      std::vector<int64_t> local_planes(size_t(n_worlds), 0), local_non_planes(size_t(n_worlds), 0);
      for (size_t s = 0; s < n; ++s) {
        // World -1 is shared by all worlds; any other index out of range is left out of the count.
        if (worlds[s] == -1) {
          global_planes += plane[s];
          global_non_planes += non_plane[s];
        } else if (worlds[s] >= 0 && worlds[s] < n_worlds) {
          local_planes[size_t(worlds[s])] += plane[s];
          local_non_planes[size_t(worlds[s])] += non_plane[s];
        }
      }
      int64_t plane_pairs = 0;
      for (size_t w = 0; w < size_t(n_worlds); ++w) {
        plane_pairs +=
            (local_planes[w] + global_planes) * (local_non_planes[w] + global_non_planes);
      }
      // The loop counts shared planes with shared shapes once per world, but they meet only once.
      // For 3 worlds, 2 shared planes and 4 shared shapes it adds 24 pairs; taking off 16 leaves
      // the real 8.
      if (n_worlds > 1) plane_pairs -= (n_worlds - 1) * global_planes * global_non_planes;
      plane_contacts = plane_pairs * avg_cpp;
    } else {
      plane_contacts = num_planes * per_shape_contacts;
    }
  }
  const int64_t heuristic = non_plane_contacts + plane_contacts;
  int64_t total = heuristic;
  out.source = "neighbor heuristic";
  int64_t weighted_cpp = std::max(avg_cpp, RIGID_CONTACTS_PER_PRIMITIVE_PAIR);
  if (out.pair_count > 0) {
    int64_t pair_contacts = out.pair_count * weighted_cpp;
    if (num_meshes > 0) {
      const std::optional<int64_t> primitive_pairs = primitive_pair_count(model, mesh);
      if (primitive_pairs && *primitive_pairs <= out.pair_count) {
        pair_contacts = *primitive_pairs * RIGID_CONTACTS_PER_PRIMITIVE_PAIR +
                        (out.pair_count - *primitive_pairs) * RIGID_CONTACTS_PER_MESH_PAIR;
        weighted_cpp = std::max(RIGID_CONTACTS_PER_PRIMITIVE_PAIR, pair_contacts / out.pair_count);
      }
    }
    total = std::min(heuristic, pair_contacts);
    if (pair_contacts < heuristic) out.source = "precomputed pairs";
  }
  out.capacity = std::max(total, RIGID_CONTACT_MIN_CAPACITY);
  // A total exactly equal to the minimum keeps the source that produced it.
  if (out.capacity == RIGID_CONTACT_MIN_CAPACITY && total < RIGID_CONTACT_MIN_CAPACITY) {
    out.source = "minimum";
  }
  out.primitive_count = num_primitives;
  out.mesh_count = num_meshes;
  out.plane_count = num_planes;
  out.pair_estimate_contacts_per_pair = weighted_cpp;
  return out;
}

}  // namespace rirura
