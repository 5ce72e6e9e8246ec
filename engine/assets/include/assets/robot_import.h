#pragma once
// Bringing an uploaded robot (USD, URDF or MJCF) into the builder, and the robot catalogue.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "rirura/sim/model_builder.h"

namespace yarvel::engine::assets {

// A robot mounted on a body already in the builder.
struct Attachment {
  rz::transformf xform;
  int body = -1;
};

struct ImportSummary {
  bool floating = false;
  std::vector<int> q_index, qd_index, joints;
  std::pair<int, int> shapes, bodies;  // (first, end), end exclusive
};

// Imports the robot record's prepared file and post-processes it. May write "_policy_off"
// into `robot`. InvalidAsset "the URDF has no robot (no bodies or joints)" (and USD, MJCF) when
// the import adds no joint; MissingKey for a record without "imported_meta", "imported_folder"
// or "prepared".
// `is_mac` is the platform flag of yarvel_platform (the USD import checks).
ImportSummary import_imported(rirura::ModelBuilder& b, nlohmann::json& robot,
                              const std::optional<Attachment>& attach = std::nullopt,
                              bool is_mac = false);

// The URDF or MJCF importer on `sub`, warnings suppressed; then `sub` into `into` when given.
void import_xml(rirura::ModelBuilder& sub, const std::string& fmt, const std::string& path,
                const std::optional<rz::transformf>& xf, std::optional<bool> floating,
                std::optional<int> parent_body, rirura::ModelBuilder* into = nullptr,
                const std::optional<rz::transformf>& xf_whole = std::nullopt);

// The catalogue file robots.json beside the engine module (set when the module loads):
// id -> entry, later ids win.
void set_robots_json_path(std::string path);
std::string robots_json_path();
nlohmann::json robots();

}  // namespace yarvel::engine::assets
