#pragma once
// Preparing an opened robot or asset stage for the builder's USD import. Every edit goes to the
// stage's session layer through an edit context that restores the previous target on leaving
// (also on failure); the asset's files are never written.

#include <optional>
#include <string>
#include <vector>

#include "usd/prim.h"
#include "usd/stage.h"

namespace yarvel::engine::assets {

// Re-points mimic followers whose leader is itself a follower at the leader's leader with
// composed coefficients ("rirura:mimicJoint" and PhysX mimic forms); at most 16 passes.
// Returns the number of rewrites.
int flatten_mimic_chains(const usd::Stage::Ptr& stage);

// Takes the collision API (and the mesh collision API) off every "Xform" prim that has it,
// de-instancing instances on the way. Returns the paths, in traversal order.
std::vector<std::string> remove_collision_wrappers(const usd::Stage::Ptr& stage);

// The choice inside a "Physics" variant set: a selection of the asset's own stays; otherwise
// "rirura_parallel_grip", then a name starting with "rirura", then "mujoco". Authors into the
// stage's current edit target. Returns the selected name or none.
std::optional<std::string> select_rirura_physics(const usd::VariantSet& vset);

// Selects the per-engine physics variants, the "Physics" variant and file-matched calibration
// variants of `root` (none: the default prim) in the session layer. Returns the prim. Throws
// InvalidAsset "<base name> has no default prim" when there is no root.
usd::Prim select_asset_physics(const usd::Stage::Ptr& stage, const std::string& path,
                               std::optional<usd::Prim> root = std::nullopt,
                               bool prefer_mujoco = false);

// The asset-wide selection, then a "Physics" selection falling back to "physx".
void activate_robot_physics(const usd::Stage::Ptr& stage);

// Collision wrappers, calibrated frames, the up-axis fallback, mimic chains, convex
// decompositions, then the joint-graph repairs (disabled and loop-closing joints and rejected
// actuators deactivated, joints against the walk direction reversed). Returns the stage.
usd::Stage::Ptr prepare_stage(const usd::Stage::Ptr& stage);

// Opens a catalogue asset with the import checks and prepares it; adds an articulation root
// when joints have none and makes an asset without rigid bodies one rigid body of density 500
// with convex-hull colliders on its meshes.
usd::Stage::Ptr open_simready(const std::string& path, bool robot = false, bool is_mac = false);

}  // namespace yarvel::engine::assets
