// Robot entries of an engine specification, imported robot records, short body names and the
// attach targets of robots mounted on earlier robots.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rirura/sim/model_builder.h"

namespace yarvel::engine::scene {

using Json = nlohmann::ordered_json;

// The robots of the specification: shallow copies of the `robots` list when it is not null,
// else one entry {name, robot, state} from the single-robot keys, else none.
Json _robot_entries(const Json& spec);

// The library record of an imported robot folder: robot_spec of the import module.
using RobotSpecLookup = std::function<Json(const Json& imported)>;
// The record itself when it names no imported folder or is already expanded; otherwise the
// folder's record overlaid with the record's own non-null values (without `imported`).
Json _expand_imported(const Json& robot, const RobotSpecLookup& robot_spec);

// The last "/" component of each body label in [b0, b1); "body{i}" for bodies without one.
std::vector<std::string> _body_names(const rirura::ModelBuilder& b, int b0, int b1);

struct AttachTarget {
  int body = -1;
  rz::transformf xform;
  int to = 0;
  std::string link;
};
// Resolves an attach request against the placement records of the robots built so far.
// InvalidValue "attach: robot {to} is not in the scene yet (attach to an earlier robot)" and
// "attach: {name} has no link '{link}' (links: {links})".
AttachTarget _attach_target(const rirura::ModelBuilder& b, const Json& placed, const Json& att);

}  // namespace yarvel::engine::scene
