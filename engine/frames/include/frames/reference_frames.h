// A robot's tool-centre-point and camera frames: authored as invisible sites into a stage's
// session layer before import, and read back from the builder's site shapes after the build.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "rirura/sim/model_builder.h"
#include "usd/stage.h"

namespace yarvel::engine::frames {

using Json = nlohmann::ordered_json;

// A frame that cannot be authored or reported (ValueError).
struct FrameError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// A calibration entry without one of the keys it needs (KeyError; the message is the key).
struct MissingKey : std::out_of_range {
  using std::out_of_range::out_of_range;
};

// "tcp", "front_camera", "wrist_camera", "exterior_camera" or "exterior2_camera" for a prim
// name or path (its last component) that names one, else none.
std::optional<std::string> semantic_name(const std::string& label);

// Authors every frame the stage names (an Xform or Camera called after a frame) and every
// calibrated frame it lacks (`calibrated_frames`: entries with "name", "body", "position",
// "orientation" x, y, z, w and "source") as an invisible 1 mm site sphere in the session layer.
// FrameError when there is something to author and the stage is not in metres, or for a
// calibration entry with a bad pose.
void prepare_usd_frames(const usd::Stage::Ptr& stage, const Json& calibrated_frames = Json::array());

// One record {"name", "body", "position", "orientation", "source"} per site shape of the
// builder on the bodies first <= body < end whose label names a frame; `site_flag` is the
// shape flag that marks sites. FrameError for a reported shape with a non-finite pose or a zero
// rotation.
Json robot_reference_frames(const rirura::ModelBuilder& builder, int first, int end, int site_flag);

// Makes stage preparation author the frames (a no-op there until this runs).
void install_reference_frames();

}  // namespace yarvel::engine::frames
