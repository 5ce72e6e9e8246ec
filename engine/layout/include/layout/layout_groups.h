// Layout groups of a built engine (its placed objects, robot assemblies and fixtures), their
// coordinate keys and origins, and the saved layout state of a specification entry.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "layout/layout_world.h"

namespace yarvel::engine::layout {

using Pose = std::array<double, 7>;  // x, y, z, then the quaternion x, y, z, w

// One record per movable unit: {"id", "scope", "index", "title", "bodies", "shapes", "joints",
// "entry"[, "can_scale"]}; objects (scanned-room objects left out), then robots with whatever is
// mounted on them, then fixtures. MissingKey for a robot record without "entry", "name" or
// "ranges", or a fixture record without "shapes".
Json groups(const LayoutWorld& world);

// `value` as a float when it is a number (not a truth value) from 0.25 to 4, else LayoutError
// "Asset scale must be between 0.25 and 4".
double uniform_scale(const Json& value);
// The uniform scale the entry's "layout_state" saves; 1.0 without one.
double asset_scale(const Json& entry);
// Whether the entry's "layout_state" holds a placement or joint state worth restoring.
bool has_saved_placement(const Json& entry);

// The coordinate indices (velocity indices with `velocity`) of `joints`, joint by joint.
std::vector<int> _indices(const rirura::ModelBuilder& builder, const std::vector<int>& joints,
                          bool velocity = false);
// "owner|joint label|joint type|position" for each index that _indices gives for the group's
// joints; the owner is the robot owning the joint's child body (its "layout_id", else its name),
// else the group's "id".
std::vector<std::string> _keys(const LayoutWorld& world, const Json& group, bool velocity = false);
// The pose of the group's first body (from `poses` when given, else the builder), or for a
// group without bodies the entry's "x", "y" and "yaw_deg" at the spawn point's height.
Pose _origin(const LayoutWorld& world, const Json& group, const std::vector<Pose>* poses = nullptr);

}  // namespace yarvel::engine::layout
