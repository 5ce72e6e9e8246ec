/*
 * Decodes the bytes of a scene file into a SceneFile. decode() parses them into one JSON object
 * and reads its fields, and the nested records are built by their own fromJson. Text is converted
 * from QString to std::string on the way, so the decoded scene holds its strings in standard
 * types.
 */
#include "app/world/scene_file.h"

#include "app/world/record_coding.h"

namespace yarvel::app::world {
namespace {

using coding::Reader;

std::string text(const QString& value) { return value.toStdString(); }

// An absent value stays absent instead of turning into an empty string.
template <typename T>
std::optional<std::string> text(const std::optional<T>& value) {
  return value ? std::optional(value->toStdString()) : std::nullopt;
}

}  // namespace

SceneFile::Param SceneFile::Param::fromJson(const QJsonObject& json, const QString& where) {
  const Reader r(json, where);
  return {r.integer("bytes"), text(r.text("file"))};
}

SceneFile::Node SceneFile::Node::fromJson(const QJsonObject& json, const QString& where) {
  const Reader r(json, where);
  return {text(r.text("node")), r.integer("body"), r.reals32("p"), r.reals32("q")};
}

SceneFile::Asset SceneFile::Asset::fromJson(const QJsonObject& json, const QString& where) {
  const Reader r(json, where);
  return {text(r.text("asset")), text(r.text("name")), text(r.fileName("usdz", "robot library")),
          text(r.fileName("thumbnail", "robot library"))};
}

// Filled by position: the two q integers come before the two qd integers, and swapping any of them
// would still compile.
SceneFile::Instance SceneFile::Instance::fromJson(const QJsonObject& json, const QString& where) {
  const Reader r(json, where);
  return {text(r.text("asset")),   r.integer("q_start"),  r.integer("q_count"),
          r.integer("qd_start"),   r.integer("qd_count"), r.reals32("park_q"),
          r.records<Node>("parts")};
}

// Reads the joint count, scale, default pose and index maps. The observation settings and base
// offsets that the policy controller also consults are not read here.
SceneFile::Policy SceneFile::Policy::fromJson(const QJsonObject& json, const QString& where) {
  const Reader r(json, where);
  Policy policy;
  policy.num_dofs = r.integer("num_dofs");
  policy.action_scale = r.real32("action_scale");
  policy.default_joint_pos = r.reals32("default_joint_pos");
  policy.q_index = r.optIntegers("q_index");
  policy.qd_index = r.optIntegers("qd_index");
  return policy;
}

SceneFile SceneFile::decode(const QByteArray& bytes) {
  const Reader r(coding::parseObject(bytes), kFileName);
  SceneFile scene;
  scene.robot = text(r.text("robot"));
  scene.solver = text(r.text("solver"));
  scene.substeps = r.integer("substeps");
  scene.frame_dt = r.real64("frame_dt");
  scene.body_count = r.integer("body_count");
  scene.joint_coord_count = r.integer("joint_coord_count");
  scene.joint_dof_count = r.integer("joint_dof_count");
  scene.period_dt = r.optReal64("period_dt");
  scene.robot_coords = r.optInteger("robot_coords");
  scene.robot_dofs = r.optInteger("robot_dofs");
  scene.graph = text(r.optText("graph"));
  r.object("params");  // required, though it may be empty
  const auto params = r.optRecordMap<Param>("params");
  // The dereference relies on the r.object() call above having insisted on the key. An empty
  // object passes and leaves scene.params empty.
  for (const auto& [name, param] : *params) scene.params[text(name)] = param;
  scene.output = text(r.text("output"));
  scene.robot_nodes = r.records<Node>("robot_nodes");
  // Policy, assets and instances may each be missing, while robot_nodes is read as a plain list.
  scene.policy = r.optRecord<Policy>("policy");
  scene.assets = r.optRecords<Asset>("assets");
  scene.instances = r.optRecords<Instance>("instances");
  return scene;
}

}  // namespace yarvel::app::world
