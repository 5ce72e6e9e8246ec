#include "app/world/scene_file.h"

#include "app/policy/strict_json.h"

namespace yarvel::app::world {
namespace {

using policy::StrictJsonReader;

SceneFile::Node readNode(const StrictJsonReader& r) {
  return {r.text("node"), r.integer("body"), r.floats("p"), r.floats("q")};
}

std::vector<SceneFile::Node> readNodes(const StrictJsonReader& r, const char* key) {
  std::vector<SceneFile::Node> nodes;
  for (const StrictJsonReader& item : r.objects(key)) nodes.push_back(readNode(item));
  return nodes;
}

SceneFile::Policy readPolicy(const StrictJsonReader& r) {
  SceneFile::Policy policy;
  policy.num_dofs = r.integer("num_dofs");
  policy.action_scale = static_cast<float>(r.number("action_scale"));
  policy.default_joint_pos = r.floats("default_joint_pos");
  policy.q_index = r.optional<std::vector<int64_t>>("q_index", &StrictJsonReader::integers);
  policy.qd_index = r.optional<std::vector<int64_t>>("qd_index", &StrictJsonReader::integers);
  return policy;
}

}  // namespace

SceneFile SceneFile::decode(const QByteArray& bytes) {
  const StrictJsonReader r(policy::parse_json_object(bytes, kFileName), kFileName);
  SceneFile scene;
  scene.robot = r.text("robot");
  scene.solver = r.text("solver");
  scene.substeps = r.integer("substeps");
  scene.frame_dt = r.number("frame_dt");
  scene.body_count = r.integer("body_count");
  scene.joint_coord_count = r.integer("joint_coord_count");
  scene.joint_dof_count = r.integer("joint_dof_count");
  scene.period_dt = r.optional<double>("period_dt", &StrictJsonReader::number);
  scene.robot_coords = r.optional<int64_t>("robot_coords", &StrictJsonReader::integer);
  scene.robot_dofs = r.optional<int64_t>("robot_dofs", &StrictJsonReader::integer);
  scene.graph = r.optional<std::string>("graph", &StrictJsonReader::text);
  for (const auto& [name, param] : r.members("params")) {
    scene.params[name] = Param{param.integer("bytes"), param.text("file")};
  }
  scene.output = r.text("output");
  scene.robot_nodes = readNodes(r, "robot_nodes");
  if (r.present("policy")) scene.policy = readPolicy(r.child("policy"));
  if (r.present("assets")) {
    scene.assets.emplace();
    for (const StrictJsonReader& a : r.objects("assets")) {
      scene.assets->push_back(
          {a.text("asset"), a.text("name"), a.text("usdz"), a.text("thumbnail")});
    }
  }
  if (r.present("instances")) {
    scene.instances.emplace();
    for (const StrictJsonReader& i : r.objects("instances")) {
      scene.instances->push_back({i.text("asset"), i.integer("q_start"), i.integer("q_count"),
                                  i.integer("qd_start"), i.integer("qd_count"), i.floats("park_q"),
                                  readNodes(i, "parts")});
    }
  }
  return scene;
}

}  // namespace yarvel::app::world
