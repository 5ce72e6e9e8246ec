/*
 * Reads placement facts from robot assets: how far to raise a USD stage so that it clears the
 * ground, and the joint positions stored in an MJCF keyframe.
 */
#include "assets/robot_metadata.h"

#include <filesystem>
#include <map>
#include <sstream>

#include "assets/errors.h"
#include "assets/stage_queries.h"
#include "import/xml_tree.h"
#include "rirura/sim/enums.h"
#include "text_forms.h"

namespace yarvel::engine::assets {

double floor_offset(const usd::Stage& stage, bool is_mac) {
  const usd::gf::BBox3d bound = world_bound(stage.get_default_prim(), is_mac);
  // The lowest point ends 0.002 above zero: a minimum z of -0.25 gives 0.252.
  return -bound.compute_aligned_range().min()[2] + 0.002;
}

namespace {

double parse_float(const std::string& piece) {
  try {
    size_t used = 0;
    const double v = std::stod(piece, &used);
    // stod stops at the first character it can't use, so comparing lengths is what rejects a piece
    // such as 1.5x.
    if (used == piece.size()) return v;
  } catch (const std::exception&) {
  }
  throw InvalidAsset("could not convert string to float: " + common::python_text_repr(piece));
}

}  // namespace

std::optional<std::vector<double>> mjcf_keyframe(const std::string& path,
                                                 const std::optional<std::string>& name) {
  std::vector<import::ElementPtr> roots{import::parse_xml_file(path)};
  const std::filesystem::path scene = std::filesystem::path(path).parent_path() / "scene.xml";
  std::error_code ec;
  // A neighbouring scene.xml is searched second, so a match in the model file wins.
  if (std::filesystem::exists(scene, ec)) roots.push_back(import::parse_xml_file(scene.string()));
  for (const auto& root : roots) {
    for (const auto& key : root->iter(root, "key")) {
      const std::string* key_name = key->get("name");
      // Without a name, the first key in document order is taken.
      if (name && !(key_name && *key_name == *name)) continue;
      const std::string* qpos = key->get("qpos");
      if (!qpos) throw MissingKey("qpos");
      std::vector<double> out;
      std::istringstream in(*qpos);
      for (std::string piece; in >> piece;) out.push_back(parse_float(piece));
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace yarvel::engine::assets
