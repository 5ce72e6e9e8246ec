#pragma once
// The author of calibrated reference frames (tool and camera frames) that stage preparation
// calls; installed by the area that owns the frames, a no-op until then.

#include <functional>
#include <nlohmann/json.hpp>

#include "usd/stage.h"

namespace yarvel::engine::assets {

using ReferenceFramesAuthor = std::function<void(usd::Stage& stage, const nlohmann::json& calibrated_frames)>;
void set_reference_frames_author(ReferenceFramesAuthor author);
void prepare_usd_frames(usd::Stage& stage, const nlohmann::json& calibrated_frames);

}  // namespace yarvel::engine::assets
