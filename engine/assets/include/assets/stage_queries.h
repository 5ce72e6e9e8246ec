#pragma once
// Reading and repairing an opened USD stage: composition arcs to missing files, joint bodies,
// the root handed to the USD import, world bounds.

#include <string>
#include <utility>
#include <vector>

#include "usd/gf.h"
#include "usd/prim.h"
#include "usd/stage.h"

namespace yarvel::engine::assets {

// Removes sublayers, references and payloads (also inside variants) whose files cannot be
// found, editing the used layers in memory (never saved); at most four passes. Writes one line
// naming the first six when any was removed. Returns the sorted distinct removed asset paths.
std::vector<std::string> drop_missing_arcs(usd::Stage& stage);

// The first targets of physics:body0 and physics:body1, each "" when none.
std::pair<std::string, std::string> joint_bodies(const usd::Prim& joint);

// The default prim's path when its subtree (instance proxies included) holds a rigid body or an
// articulation root, else "/".
std::string robot_root(const usd::Stage& stage);

// The prim's world bound over geometry of purpose "default"; computations are serialised
// unless `is_mac` (the platform flag of yarvel_platform).
usd::gf::BBox3d world_bound(const usd::Prim& prim, bool is_mac = false);

}  // namespace yarvel::engine::assets
