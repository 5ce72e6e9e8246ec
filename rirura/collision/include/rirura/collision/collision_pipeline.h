// The collision pipeline of a finalised model: one call of collide() writes every rigid contact
// of a state into a Contacts buffer. Per call: shape bounds and world poses, the broad phase
// (all pairs per world for small scenes, sort and sweep for large ones; both apply the
// collision groups, worlds, same-body and static filters and the model's filtered pairs), the
// analytic primitive narrow phase, the GJK/MPR narrow phase for the other convex pairs, the
// triangles of heightfields and meshes (through the mesh BVH) against convex shapes and against
// other meshes, and the buffer checks, which print a warning for every list that overflowed.
// The stages that search many pairs run across the machine's cores with the serial order of
// their contacts. The contact count may exceed the capacity; then the contacts beyond it were
// dropped and `overflowed()` says so.
//
// The pipeline keeps the model's address and its own buffers; the model must outlive it.
// Thread-safety: none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "native_kernels/collision/triangles.h"
#include "rirura/sim/contacts.h"
#include "rirura/sim/model.h"
#include "rirura/sim/state.h"
#include "ruzu/array.h"

namespace rirura {

enum class BroadPhaseMode : int32_t { AUTO = 0, NXN = 1, SAP = 2 };

// A heightfield's grid as the heightfield kernels read it.
using HeightfieldGrid = native_kernels::collision::HeightfieldData;

struct CollisionPipelineOptions {
  // Contact capacity; unset: the model's estimate (estimate_rigid_contact_details).
  std::optional<int> rigid_contact_max;
  // Candidate-pair capacity; unset: every pair the broad phase can form.
  std::optional<int> max_candidate_pairs;
  BroadPhaseMode broad_phase = BroadPhaseMode::AUTO;
  // AUTO uses sort and sweep from this many colliding shapes on.
  int sap_shape_threshold = 128;
  // Threads of the narrow phases that write contacts (0: the machine's cores). Their contacts
  // come out in the same order whatever the count.
  int narrow_phase_threads = 0;
  // The immovable filter drops only pairs of two static shapes (not kinematic ones).
  bool immovable_static_only = false;
  // Heightfield grids, their samples (normalised to [0, 1]) and each shape's grid (-1: none).
  // Without them heightfield shapes collide through their mesh (shape_source_ptr).
  std::vector<HeightfieldGrid> heightfields;
  std::vector<float> heightfield_samples;
  std::vector<int32_t> shape_heightfield_index;
};

class CollisionPipeline {
 public:
  // Throws rz::InvalidValue for negative capacities, a heightfield table that does not fit the
  // model, or per-shape arrays of the wrong length.
  explicit CollisionPipeline(const Model& model, CollisionPipelineOptions options = {});
  ~CollisionPipeline();
  CollisionPipeline(const CollisionPipeline&) = delete;
  CollisionPipeline& operator=(const CollisionPipeline&) = delete;

  // A contact buffer of this pipeline's capacity on the model's device.
  Contacts contacts(bool requires_grad = false) const;
  // Writes the contacts of `state` into `contacts` (its counts are reset first). Throws
  // rz::InvalidValue when the state's body arrays or the buffer's capacity do not fit.
  void collide(const State& state, Contacts& contacts);

  int rigid_contact_max() const { return rigid_contact_max_; }
  int max_candidate_pairs() const { return max_candidate_pairs_; }
  bool uses_sort_and_sweep() const { return use_sap_; }
  // Counts of the last collide(), as offered (they may exceed the capacities).
  int candidate_pair_count() const;
  int generic_convex_pair_count() const;
  int mesh_pair_count() const;
  int triangle_pair_count() const;
  int contact_count() const { return last_contact_count_; }
  bool overflowed() const { return last_contact_count_ > rigid_contact_max_; }
  // The candidate pairs of the last collide(), for checks and tools.
  std::vector<std::pair<int32_t, int32_t>> candidate_pairs() const;

 private:
  struct Buffers;
  const Model* model_;
  CollisionPipelineOptions options_;
  int rigid_contact_max_ = 0;
  int max_candidate_pairs_ = 0;
  int narrow_phase_threads_ = 1;
  bool use_sap_ = false;
  int last_contact_count_ = 0;
  std::unique_ptr<Buffers> buffers_;
};

// One-shot convenience: builds a pipeline for the model, sized for `contacts`, and collides.
void collide(const Model& model, const State& state, Contacts& contacts);

}  // namespace rirura
