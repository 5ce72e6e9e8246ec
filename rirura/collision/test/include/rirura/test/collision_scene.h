// Scenes for the collision tests and benchmarks: a model made straight from body poses and
// shape records, every shape colliding, with no builder in between.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "rirura/sim/enums.h"
#include "rirura/sim/model.h"
#include "ruzu/array.h"

namespace rirura::test {

struct ShapeSpec {
  rirura::GeoType type;
  rz::vec3f scale;
  rz::transformf pose;  // in the body frame (the world for body -1)
  int body = -1;
  int group = 1;
  int world = -1;
  float gap = 0.0f;
  uint64_t source = 0;
};

// A model with the given bodies (world poses) and shapes, every shape colliding.
inline Model make_scene(const std::vector<rz::transformf>& bodies,
                        const std::vector<ShapeSpec>& shapes, int world_count = 0) {
  Model m;
  m.body_count = int(bodies.size());
  m.shape_count = int(shapes.size());
  m.world_count = world_count;
  std::vector<rz::transformf> pose;
  std::vector<int32_t> type, body, group, world, flags;
  std::vector<rz::vec3f> scale;
  std::vector<float> margin, gap;
  std::vector<uint64_t> source;
  for (const ShapeSpec& s : shapes) {
    pose.push_back(s.pose);
    type.push_back(int32_t(s.type));
    body.push_back(s.body);
    group.push_back(s.group);
    world.push_back(s.world);
    flags.push_back(int32_t(rirura::ShapeFlags::COLLIDE_SHAPES));
    scale.push_back(s.scale);
    margin.push_back(0.0f);
    gap.push_back(s.gap);
    source.push_back(s.source);
  }
  auto put = [](auto& field, const auto& values) {
    using T = typename std::decay_t<decltype(values)>::value_type;
    field = rz::from_values<T>(std::span<const T>(values.data(), values.size()));
  };
  put(m.shape_transform, pose);
  put(m.shape_type, type);
  put(m.shape_body, body);
  put(m.shape_collision_group, group);
  put(m.shape_world, world);
  put(m.shape_flags, flags);
  put(m.shape_scale, scale);
  put(m.shape_margin, margin);
  put(m.shape_gap, gap);
  put(m.shape_source_ptr, source);
  put(m.body_q, bodies);
  std::vector<int32_t> body_flags(bodies.size(), 0);
  put(m.body_flags, body_flags);
  return m;
}

inline rz::transformf at(float x, float y, float z, rz::quatf q = rz::quatf::identity()) {
  return rz::transformf(rz::vec3f(x, y, z), q);
}

}  // namespace rirura::test
