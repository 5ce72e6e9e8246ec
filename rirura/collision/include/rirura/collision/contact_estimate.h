// How many rigid contact slots a model's collision pipeline needs, over all worlds, and how the
// number was reached: a neighbour heuristic (every colliding non-plane shape meets a fixed number
// of neighbours, planes meet the non-plane shapes of their world) against a budget per
// precomputed shape pair; the smaller wins, never below RIGID_CONTACT_MIN_CAPACITY.
#pragma once

#include <cstdint>
#include <string>

#include "rirura/sim/model.h"

namespace rirura {

inline constexpr int64_t RIGID_CONTACTS_PER_PRIMITIVE_PAIR = 5;
inline constexpr int64_t RIGID_CONTACTS_PER_MESH_PAIR = 40;
inline constexpr int64_t RIGID_CONTACT_MAX_NEIGHBORS_PER_SHAPE = 20;
inline constexpr int64_t RIGID_CONTACT_MIN_CAPACITY = 1000;

struct RigidContactCountEstimate {
  int64_t capacity = RIGID_CONTACT_MIN_CAPACITY;
  int64_t world_count = 0;
  int64_t primitive_count = 0;
  int64_t mesh_count = 0;
  int64_t plane_count = 0;
  int64_t pair_count = 0;
  int64_t pair_estimate_contacts_per_pair = 0;
  std::string source = "fallback";  // "neighbor heuristic", "precomputed pairs", "minimum"
};

// Shapes that take part in rigid collision (COLLIDE_SHAPES set), and those collided as meshes
// (triangle meshes and heightfields).
std::vector<bool> shape_collide_mask(const Model& model);
std::vector<bool> shape_may_be_mesh(const Model& model);

RigidContactCountEstimate estimate_rigid_contact_details(const Model& model);

}  // namespace rirura
