/*
 * Lists, as JSON, the bounding boxes of shapes numbered from robot_shapes up, leaving out planes
 * and wide shapes. Every body is placed at the identity pose first, so each box is relative to its
 * own body.
 */
#include "core/height_scan_colliders.h"

#include <algorithm>

#include "scene/shape_bounds.h"

namespace yarvel::engine::core {

nlohmann::ordered_json height_scan_colliders(const rirura::ModelBuilder& b, int robot_shapes,
                                             double max_extent) {
  const std::vector<scene::Pose> at_origin(size_t(b.body_count()), scene::Pose{0, 0, 0, 0, 0, 0, 1});
  std::vector<int> shapes;
  for (int s = std::max(robot_shapes, 0); s < b.shape_count(); ++s) shapes.push_back(s);
  auto out = nlohmann::ordered_json::array();
  for (const auto& [s, box] : scene::_builder_aabbs(b, shapes, at_origin)) {
    if (rirura::GeoType(b.shape_type[size_t(s)]) == rirura::GeoType::PLANE) continue;
    const auto& [lo, hi] = box;
    // Only the horizontal sides count: with max_extent 1, a post 0.1 by 0.1 by 5 stays.
    if (std::max(hi.x() - lo.x(), hi.y() - lo.y()) > max_extent) continue;
    out.push_back({{"shape", s},
                   {"body", int(b.shape_body[size_t(s)])},
                   {"lo", {lo.x(), lo.y(), lo.z()}},
                   {"hi", {hi.x(), hi.y(), hi.z()}}});
  }
  return out;
}

}  // namespace yarvel::engine::core
