// The telemetry's view of robot and object geometry: link groups from link names, the colliding
// shapes of an object prepared once, their lowest world height every period, and the test for
// an object held between opposed contacts of one hand. Stateless; engine thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "rirura/sim/enums.h"
#include "ruzu/native/transform.h"

namespace rirura {
class ModelBuilder;
}

namespace yarvel::engine::core {

// Link indices (positions in the robot's link names) of its feet, hands, head and base.
struct LinkGroups {
  std::vector<int> feet;
  std::vector<int> hands;
  int head = -1;
  int base = 0;
};

// Feet by the first of the foot patterns that matches, preferring `leaves` (links that are the
// parent of no joint); hands, head and base by their own patterns.
LinkGroups _link_groups(const std::vector<std::string>& names, const std::set<int>& leaves);

// One colliding shape of an object, ready for the lowest-point test: its body, kind, size
// parameters, origin and rotation in the body frame, and for meshes the scaled vertices.
struct GeometryEntry {
  int bi = 0;
  rirura::GeoType kind = rirura::GeoType::NONE;
  std::array<double, 3> scale{};
  std::array<double, 3> offset{};
  std::array<double, 9> local_rot{};  // row-major, shape frame to body frame
  std::optional<std::vector<std::array<double, 3>>> points;
};

// The colliding shapes of `bodies` in the builder's shape order; shapes of other bodies,
// non-colliding shapes, planes, heightfields and meshes without vertices are left out.
std::vector<GeometryEntry> _telemetry_geometry(const rirura::ModelBuilder& builder,
                                               const std::vector<int>& bodies);

// The lowest world height the shapes reach at the poses `body_q`; none without shapes.
std::optional<double> _telemetry_lowest_z(const std::vector<GeometryEntry>& geometry,
                                          std::span<const rz::transformf> body_q);

// True when two contacts of different robot bodies of one grasp group press on the object
// (roots == object_root, force > 0.01) with normals more than 120° apart. Normals are rows of
// three; every array but `grasp_groups` has one entry per contact.
bool _opposed_grasp_contacts(int64_t object_root, std::span<const int64_t> roots,
                             std::span<const int64_t> robot_bodies,
                             std::span<const std::array<float, 3>> normals,
                             std::span<const double> forces,
                             std::span<const int64_t> grasp_groups);

}  // namespace yarvel::engine::core
