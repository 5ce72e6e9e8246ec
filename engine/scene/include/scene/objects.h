// Objects of the specification (primitives or USD assets), fixtures and the scene loader.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "rirura/importers/usd.h"
#include "rirura/sim/model_builder.h"
#include "scene/assets_interface.h"

namespace yarvel::engine::scene {

// Where an object at (x, y, yaw) must stand so that its footprint keeps out of the circle
// (ax, ay, r) of `avoid`; pushed straight away from the circle's centre.
std::pair<double, double> _clear_of(const AssetServices& a, const usd::Stage& stage, double x,
                                    double y, double yaw, const Json& avoid);

// A loaded object: the record the engine keeps and, for a USD asset, its render meshes.
struct ObjectResult {
  Json record;
  RenderMeshes render_meshes;
};
// Adds one object entry. InvalidValue "This fixed asset does not support uniform scaling"
// (nothing added) and "This multi-body asset does not support uniform scaling" (the asset stays).
ObjectResult _add_object(rirura::ModelBuilder& b, const Json& obj, const std::string& solver,
                         const AssetServices& a);

// The fixture's stage, scaled, with its rigid bodies removed; and whether it can be scaled.
std::pair<StagePtr, bool> _fixture_stage(const AssetServices& a, const std::string& path, double scale);
double fixture_top(const AssetServices& a, const Json& fx, double z0 = 0.0);
ObjectResult _add_fixture(rirura::ModelBuilder& b, const Json& fx, double z0, const AssetServices& a);

// The builder's add_usd that leaves the builder as it was when the import fails.
void add_usd_whole(rirura::ModelBuilder& b, const StagePtr& stage, const rirura::UsdOptions& options);

// The scene loader: the scene file's content in the builder, prepared for the solver.
ObjectResult _add_scene(rirura::ModelBuilder& b, const Json& scene, const std::string& solver,
                        const AssetServices& a);

}  // namespace yarvel::engine::scene
