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
  return -bound.compute_aligned_range().min()[2] + 0.002;
}

namespace {

double parse_float(const std::string& piece) {
  try {
    size_t used = 0;
    const double v = std::stod(piece, &used);
    if (used == piece.size()) return v;
  } catch (const std::exception&) {
  }
  throw InvalidAsset("could not convert string to float: " + python_str_repr(piece));
}

}  // namespace

std::optional<std::vector<double>> mjcf_keyframe(const std::string& path,
                                                 const std::optional<std::string>& name) {
  std::vector<import::ElementPtr> roots{import::parse_xml_file(path)};
  const std::filesystem::path scene = std::filesystem::path(path).parent_path() / "scene.xml";
  std::error_code ec;
  if (std::filesystem::exists(scene, ec)) roots.push_back(import::parse_xml_file(scene.string()));
  for (const auto& root : roots) {
    for (const auto& key : root->iter(root, "key")) {
      const std::string* key_name = key->get("name");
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

ActuatedAxes actuated(const rirura::ModelBuilder& b, int first_joint) {
  using rirura::JointType;
  ActuatedAxes out;
  for (int j = std::max(first_joint, 0); j < b.joint_count(); ++j) {
    const auto t = static_cast<JointType>(b.joint_type[size_t(j)]);
    int n = 0;
    if (t == JointType::REVOLUTE || t == JointType::PRISMATIC) {
      n = 1;
    } else if (t == JointType::D6) {
      n = b.joint_dof_dim[size_t(j)][0] + b.joint_dof_dim[size_t(j)][1];
    }
    for (int k = 0; k < n; ++k) {
      out.coords.push_back(b.joint_q_start[size_t(j)] + k);
      out.dofs.push_back(b.joint_qd_start[size_t(j)] + k);
      out.joints.push_back(j);
    }
  }
  return out;
}

std::vector<std::string> dof_names(const rirura::ModelBuilder& b, const std::vector<int>& joints) {
  const std::vector<std::string>& labels = b.joint_label;
  std::map<int, size_t> first_at, seen;
  for (size_t i = 0; i < joints.size(); ++i) {
    first_at.try_emplace(joints[i], i);
    ++seen[joints[i]];
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < joints.size(); ++i) {
    const int j = joints[i];
    std::string name;
    if (j >= 0 && size_t(j) < labels.size()) {
      const std::string& label = labels[size_t(j)];
      const size_t slash = label.rfind('/');
      name = slash == std::string::npos ? label : label.substr(slash + 1);
    }
    if (seen[j] > 1) name += ":" + std::to_string(i - first_at[j]);
    out.push_back(name);
  }
  return out;
}

}  // namespace yarvel::engine::assets
