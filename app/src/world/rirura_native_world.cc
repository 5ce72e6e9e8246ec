/*
 * Runs a recorded scene graph through the native runtime and hands out its body poses and joint
 * values. The scene description is decoded and checked first; then the graph is loaded and the
 * starting bytes of each parameter are kept, so that a reset can write them back. Parameters are
 * read and written by name, while bodyQ_, jointQ_ and jointQd_ are local copies of the runtime's
 * state. Pose queries look only at these copies, so a prop that was moved shows its new pose no
 * sooner than the next step or reset refreshes them.
 */
#include "app/world/rirura_native_world.h"

#include <QFile>
#include <QQuaternion>
#include <QVector3D>
#include <chrono>
#include <cmath>
#include <cstring>

#include "app/world/errors.h"
#include "app/world/mujoco_world.h"
#include "app/world/record_coding.h"
#include "native_kernels/kernel_table.h"
#include "ruzu/native/replay_interface.h"

namespace yarvel::app::world {
namespace {

constexpr int32_t kErrorBufferSize = 512;

QByteArray readFile(const std::filesystem::path& path) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) {
    throw WorldFileError("Could not read " + path.string() + ": " +
                         file.errorString().toStdString());
  }
  return file.readAll();
}

QQuaternion quaternion(const float* xyzw) { return {xyzw[3], xyzw[0], xyzw[1], xyzw[2]}; }

// Builds a message that leads to the bad entry, such as the file name followed by
// ".instances[2].park_q: holds fewer than q_count values".
[[noreturn]] void refuse(const std::string& where, const std::string& why) {
  throw DecodingError(std::string(SceneFile::kFileName) + "." + where + ": " + why);
}

// The end is exclusive, so a range may stop exactly at size. With size 14, start 7 and count 7
// pass, while start 8 and count 7 are refused as "8 to 15".
void checkRange(const std::string& where, int64_t start, int64_t count, int64_t size,
                const char* sizeKey) {
  if (start < 0 || count < 0 || start + count > size) {
    refuse(where, std::to_string(start) + " to " + std::to_string(start + count) + " is outside " +
                      sizeKey + " " + std::to_string(size));
  }
}

// nodePose uses the body index and the p and q values unchecked and relies on this test for nodes
// from the description.
void checkNode(const std::string& where, const SceneFile::Node& node, int64_t bodies) {
  if (node.body < 0 || node.body >= bodies) {
    refuse(where + ".body",
           std::to_string(node.body) + " is not one of the " + std::to_string(bodies) + " bodies");
  }
  if (node.p.size() < 3 || node.q.size() < 4) refuse(where, "p needs 3 values and q 4");
}

// A file the description names must lie inside the scene folder.
void checkFileName(const std::string& where, const std::string& name) {
  if (!coding::namesFileInside(name)) {
    refuse(where, "\"" + name + "\" is not a file inside the scene folder");
  }
}

// The world writes into its buffers at the description's sizes and indices, so a description
// that does not fit itself is refused before anything is loaded.
SceneFile fitting(SceneFile scene) {
  // These counts become vector sizes in the constructor, where a negative one would turn into a
  // huge unsigned number.
  for (const auto& [key, count] : {std::pair{"body_count", scene.body_count},
                                   std::pair{"joint_coord_count", scene.joint_coord_count},
                                   std::pair{"joint_dof_count", scene.joint_dof_count}}) {
    if (count < 0) refuse(key, "must not be negative");
  }
  // The robot's coordinates start at 0, ahead of any others, which is why a count alone describes
  // them.
  if (scene.robot_coords) {
    checkRange("robot_coords", 0, *scene.robot_coords, scene.joint_coord_count,
               "joint_coord_count");
  }
  if (scene.robot_dofs) {
    checkRange("robot_dofs", 0, *scene.robot_dofs, scene.joint_dof_count, "joint_dof_count");
  }
  checkFileName("graph", scene.graphFile());
  for (const auto& [name, param] : scene.params)
    checkFileName("params." + name + ".file", param.file);
  for (size_t i = 0; i < scene.robot_nodes.size(); ++i) {
    checkNode("robot_nodes[" + std::to_string(i) + "]", scene.robot_nodes[i], scene.body_count);
  }
  const auto instances = scene.instances.value_or(std::vector<SceneFile::Instance>{});
  for (size_t i = 0; i < instances.size(); ++i) {
    const SceneFile::Instance& prop = instances[i];
    const std::string where = "instances[" + std::to_string(i) + "]";
    // place writes q[0] to q[6] for the prop, so a shorter range would spill into its neighbour's
    // coordinates.
    if (prop.q_count < 7) refuse(where + ".q_count", "a prop needs its 7 pose coordinates");
    checkRange(where + ".q_start", prop.q_start, prop.q_count, scene.joint_coord_count,
               "joint_coord_count");
    checkRange(where + ".qd_start", prop.qd_start, prop.qd_count, scene.joint_dof_count,
               "joint_dof_count");
    // place copies q_count values out of park_q.
    if (static_cast<int64_t>(prop.park_q.size()) < prop.q_count) {
      refuse(where + ".park_q", "holds fewer than q_count values");
    }
    for (size_t k = 0; k < prop.parts.size(); ++k) {
      checkNode(where + ".parts[" + std::to_string(k) + "]", prop.parts[k], scene.body_count);
    }
  }
  return scene;
}

}  // namespace

// Description errors are thrown while scene_ is being initialised, before the runtime exists.
RiruraNativeWorld::RiruraNativeWorld(const std::filesystem::path& folder)
    : scene_(fitting(SceneFile::decode(readFile(folder / SceneFile::kFileName)))) {
  // The engine records its periods with these kernels; this program carries their compiled code.
  rirura::native_kernels::register_compiled_kernels();
  char error[kErrorBufferSize] = {};
  const std::string graph = (folder / scene_.graphFile()).string();
  rt_ = nr_load(graph.c_str(), error, kErrorBufferSize);
  try {
    // A graph that loads is still refused if some of its kernels have no registered code.
    if (rt_ == nullptr || nr_kernels_registered(rt_) != nr_kernel_count(rt_)) {
      throw MuJoCoWorld::LoadError("Rirura runtime: " + std::string(error));
    }
    for (const auto& [name, param] : scene_.params) {
      const QByteArray bytes = readFile(folder / param.file);
      initial_[name].assign(bytes.begin(), bytes.end());
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the runtime has to be
    // released here.
    nr_destroy(rt_);
    throw;
  }
  // Each body takes seven floats, position x, y, z and then quaternion x, y, z, w, so 3 bodies
  // need 21. The sizes must be set before reset, because read asks for as many bytes as its vector
  // holds.
  bodyQ_.assign(static_cast<size_t>(7 * scene_.body_count), 0.0f);
  jointQ_.assign(static_cast<size_t>(scene_.joint_coord_count), 0.0f);
  jointQd_.assign(static_cast<size_t>(scene_.joint_dof_count), 0.0f);
  reset();
}

RiruraNativeWorld::~RiruraNativeWorld() { nr_destroy(rt_); }

void RiruraNativeWorld::read(const std::string& name, std::vector<float>& into) {
  nr_get_param(rt_, name.c_str(), into.data(), 4 * into.size());
}

void RiruraNativeWorld::write(const std::string& name, const std::vector<float>& values) {
  nr_set_param(rt_, name.c_str(), values.data(), 4 * values.size());
}

// Restores each parameter that has a recorded start and leaves others as they are, then refreshes
// the local copies.
void RiruraNativeWorld::reset() {
  for (const auto& [name, bytes] : initial_) {
    nr_set_param(rt_, name.c_str(), bytes.data(), bytes.size());
  }
  readState();
}

void RiruraNativeWorld::readState() {
  read(scene_.output, bodyQ_);
  read("joint_q", jointQ_);
  read("joint_qd", jointQd_);
}

// Only the runtime's own step is timed, not the read that follows. The local copies are refreshed
// even when the step reports failure, which the caller learns from the false result.
bool RiruraNativeWorld::step() {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = nr_step(rt_) == 1;
  lastStepMicros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  readState();
  return ok;
}

// Returns an empty list for a name with no recorded start. Bytes that do not fill a whole float
// are dropped, so 10 bytes give 2 values.
std::vector<float> RiruraNativeWorld::initialFloats(const std::string& name) const {
  const auto found = initial_.find(name);
  if (found == initial_.end()) return {};
  std::vector<float> values(found->second.size() / 4);
  std::memcpy(values.data(), found->second.data(), 4 * values.size());
  return values;
}

// Puts back the robot's leading coordinates, stops its joints and restores the starting targets,
// while props stay where they are. Falls back to a full reset when the description does not say
// how much of the state is the robot's.
void RiruraNativeWorld::resetRobot() {
  if (!scene_.robot_coords || !scene_.robot_dofs) {
    reset();
    return;
  }
  const std::vector<float> init = initialFloats("joint_q");
  // Without the robot's recorded start there is only the whole scene's to go back to.
  if (static_cast<int64_t>(init.size()) < *scene_.robot_coords) {
    reset();
    return;
  }
  // The whole arrays are written back below, so they must first hold the current values, or the
  // props would jump to an older state.
  read("joint_q", jointQ_);
  read("joint_qd", jointQd_);
  std::copy_n(init.begin(), *scene_.robot_coords, jointQ_.begin());
  std::fill_n(jointQd_.begin(), *scene_.robot_dofs, 0.0f);
  write("joint_q", jointQ_);
  write("joint_qd", jointQd_);
  write("joint_target_q", initialFloats("joint_target_q"));
  readState();
}

// Adds v to the current first three joint velocities, so repeated pushes build up.
void RiruraNativeWorld::pushBase(const std::array<float, 3>& v) {
  if (jointQd_.size() < 3) return;  // no floating base to push
  read("joint_qd", jointQd_);
  for (size_t i = 0; i < 3; ++i) jointQd_[i] += v[i];
  write("joint_qd", jointQd_);
}

// Puts a prop upright at x, y with the given yaw. Its height, q[2], and any coordinates past the
// seventh come from park_q. An instance beyond the list makes at() throw std::out_of_range.
void RiruraNativeWorld::place(size_t instance, float x, float y, float yaw) {
  if (!scene_.instances) return;
  const SceneFile::Instance& prop = scene_.instances->at(instance);
  read("joint_q", jointQ_);
  read("joint_qd", jointQd_);
  float* q = jointQ_.data() + prop.q_start;
  std::copy_n(prop.park_q.begin(), prop.q_count, q);
  q[0] = x;
  q[1] = y;
  q[3] = 0;
  q[4] = 0;
  // A turn about Z alone: a yaw of 90 degrees gives z and w of about 0.707 each, and x and y stay
  // 0.
  q[5] = std::sin(yaw / 2);
  q[6] = std::cos(yaw / 2);
  // Clears the old motion so that the prop does not carry it to the new place.
  std::fill_n(jointQd_.begin() + prop.qd_start, prop.qd_count, 0.0f);
  write("joint_q", jointQ_);
  write("joint_qd", jointQd_);
}

// Turns the node's offset by the body's rotation and adds the body's position. For a body at (1,
// 0, 0) turned 90 degrees about Z, an offset of (1, 0, 0) ends at (1, 1, 0).
Pose RiruraNativeWorld::nodePose(int64_t body, const std::vector<float>& p,
                                 const std::vector<float>& q) const {
  const float* row = bodyQ_.data() + 7 * body;
  const QQuaternion rotation = quaternion(row + 3);
  const QVector3D position =
      QVector3D(row[0], row[1], row[2]) + rotation.rotatedVector(QVector3D(p[0], p[1], p[2]));
  const QQuaternion node = rotation * quaternion(q.data());
  return {{position.x(), position.y(), position.z()},
          {node.x(), node.y(), node.z(), node.scalar()}};
}

float RiruraNativeWorld::baseYaw() const {
  if (jointQ_.size() < 7) return 0;  // no floating base
  const float x = jointQ_[3], y = jointQ_[4], z = jointQ_[5], w = jointQ_[6];
  // Heading about Z in radians, from -pi to pi. With z and w both 0.707 this is atan2(1, 0), a
  // quarter turn.
  return std::atan2(2 * (x * y + z * w), 1 - 2 * (y * y + z * z));
}

std::vector<float> RiruraNativeWorld::initialTargets() const {
  return initialFloats("joint_target_q");
}

std::optional<SceneFile::Policy> RiruraNativeWorld::policyConfig(int robot) const {
  if (robot != 0) return std::nullopt;
  return scene_.policy;
}

std::optional<Pose> RiruraNativeWorld::scanBodyPose(int64_t body) const {
  // The body's last float must lie inside the buffer: with 3 bodies, body 2 ends at 21 and passes,
  // body 3 would need 28.
  if (body < 0 || static_cast<size_t>(7 * (body + 1)) > bodyQ_.size()) return std::nullopt;
  const float* row = bodyQ_.data() + 7 * body;
  return Pose{{row[0], row[1], row[2]}, {row[3], row[4], row[5], row[6]}};
}

void RiruraNativeWorld::setTargets(const std::vector<int64_t>& indices,
                                   const std::vector<float>& values) {
  // Starts from the recorded targets rather than the current ones, so joints not named in this
  // call return to their starting target. Indices out of range are skipped, and the longer list's
  // surplus is ignored.
  std::vector<float> targets = initialTargets();
  for (size_t i = 0; i < indices.size() && i < values.size(); ++i) {
    if (indices[i] >= 0 && static_cast<size_t>(indices[i]) < targets.size()) {
      targets[indices[i]] = values[i];
    }
  }
  write("joint_target_q", targets);
}

}  // namespace yarvel::app::world
