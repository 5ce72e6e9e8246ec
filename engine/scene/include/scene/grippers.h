// Gripper geometry the robot assembly asks about: whether a planned finger pad lies on the
// finger's visible mesh, and the tool flange frame of a serial chain.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "usd/geom.h"

namespace usd {
class Stage;
}

namespace yarvel::engine::scene {

inline constexpr double FINGER_PAD_THICKNESS = 0.003;

// True when all nine samples of the pad's contact face lie within FINGER_PAD_THICKNESS of the
// visible meshes of `body` (in the body's frame). InvalidValue for a visible mesh without
// triangles.
bool _pad_follows_visual(const rirura::ModelBuilder& b, int body, const std::array<double, 3>& center,
                         const std::array<double, 3>& half, const std::array<double, 3>& inward);

struct FlangeSite {
  const char* pattern;  // for messages and tests
  std::optional<std::array<double, 3>> rpy_deg;
};
extern const std::array<FlangeSite, 8> FLANGE_SITES;

// {"site", "offset", "rpy_deg"} of the best flange prim below the group's bodies, in the frame
// of the body at `body_path`.
nlohmann::ordered_json _flange_frame(const usd::Stage& st, usd::geom::XformCache& xc,
                                     const std::string& body_path,
                                     const std::vector<std::string>& group_bodies,
                                     const std::vector<std::string>& bodies);

}  // namespace yarvel::engine::scene
