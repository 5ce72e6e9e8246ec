// Free-standing scene content: primitive props, conveyor belts and the playground arena.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "scene/hulls.h"

namespace yarvel::engine::scene {

using Json = nlohmann::ordered_json;

inline constexpr double PG_BALL_MU_ROLLING = 0.01;
inline constexpr int PG_BALL_CONDIM = 6;
inline const std::vector<std::string> PRIMITIVE_KEYS = {"name",  "shape", "size", "mass",
                                                        "color", "rough", "metal"};

// A transform from a position and a yaw about +Z (radians).
rz::transformf yaw_pose(double x, double y, double z, double yaw);

// One free box, sphere or cylinder body of the entry's mass, resting 2 mm above z0; returns its
// object record. InvalidValue for another shape word; MissingKey for a missing "shape", "size"
// or "mass" (nothing is added then).
Json _add_primitive(rirura::ModelBuilder& b, const Json& prim, double x, double y, double z0,
                    double yaw = 0.0, const std::string& solver = "featherstone");

// Conveyor records, one per entry; one invisible, nearly frictionless box per free-standing belt.
Json _add_conveyors(rirura::ModelBuilder& b, const Json& conveyors, double floor_z);

// The playground layout: the platform description and the three layout operations.
struct PlaygroundLayout {
  Json platform;  // {"radius", "height", "bevel", "segments"}
  std::function<std::pair<Points, Triangles>()> platform_mesh;
  std::function<std::pair<Json, Json>()> layout;  // (pieces, props)
  std::function<std::pair<Points, Triangles>(double, double, double)> wedge_mesh;
};
// The radius and bevel of the platform: a point is on it when strictly inside their sum.
bool on_platform(const Json& platform, double x, double y);
bool _on_playground(const PlaygroundLayout& pg, double x, double y);

// The arena's static shapes and its props (all, or those named, in the order of `names`).
std::pair<Json, Json> _add_playground(rirura::ModelBuilder& b, const PlaygroundLayout& pg,
                                      const std::string& solver = "featherstone",
                                      const std::optional<std::vector<std::string>>& names =
                                          std::nullopt);

// A mesh of the rows and triangles, without mass properties.
std::shared_ptr<rirura::Mesh> plain_mesh(const Points& v, const Triangles& f);

}  // namespace yarvel::engine::scene
