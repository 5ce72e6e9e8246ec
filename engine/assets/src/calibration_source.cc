/*
 * Keeps one shared callback that authors calibrated frames on a stage; until
 * set_reference_frames_author has installed one, prepare_usd_frames does nothing.
 */
#include "assets/calibration_source.h"

namespace yarvel::engine::assets {

namespace {
ReferenceFramesAuthor& installed() {
  static ReferenceFramesAuthor author;
  return author;
}
}  // namespace

void set_reference_frames_author(ReferenceFramesAuthor author) { installed() = std::move(author); }

void prepare_usd_frames(usd::Stage& stage, const nlohmann::json& calibrated_frames) {
  if (installed()) installed()(stage, calibrated_frames);
}

}  // namespace yarvel::engine::assets
