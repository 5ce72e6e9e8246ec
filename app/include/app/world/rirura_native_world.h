#pragma once
// The native-replay world: a recorded scene folder (its "rirura_scene.json", the recorded kernel
// graph and the raw initial parameters) simulated with no interpreter through the nr_* replay
// interface. After every replay or edit that reads back, the body poses and joint state sit in
// float32 buffers for the scene controller and the views. Main thread only; it has no lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/world/rirura_policy_host.h"
#include "app/world/scene_file.h"

struct NativeReplayHandle;

namespace yarvel::app::world {

class RiruraNativeWorld : public RiruraPolicyHost {
 public:
  using SceneFile = world::SceneFile;

  // Loads the folder. A file that cannot be read fails with WorldFileError; a scene description
  // that does not decode, whose sizes and indices do not fit the arrays it describes, or whose
  // file names leave the folder, with DecodingError naming the key; and a graph that cannot be
  // loaded or needs kernels this program lacks with MuJoCoWorld::LoadError "Rirura runtime: ...".
  explicit RiruraNativeWorld(const std::filesystem::path& folder);
  ~RiruraNativeWorld() override;
  RiruraNativeWorld(const RiruraNativeWorld&) = delete;
  RiruraNativeWorld& operator=(const RiruraNativeWorld&) = delete;

  // The whole scene, robot and props, back to the recorded start.
  void reset();
  // Reads the body poses and joint state of the graph into the buffers.
  void readState();
  // One replay of the graph: timed into lastStepMicros, then the state is read back (also after a
  // failed replay). False when the replay failed; nr_last_error says why.
  bool step();
  // The initial data of a parameter as little-endian float32 values; empty when it has none.
  std::vector<float> initialFloats(const std::string& name) const;
  // The robot alone back to its recorded start; the whole scene when the robot's coordinates are
  // not described.
  void resetRobot();
  // Adds v to the floating base's linear velocity, read from the graph first.
  void pushBase(const std::array<float, 3>& v);
  // Moves parked prop instance `instance` to (x, y) at its park height, turned by yaw about Z.
  void place(size_t instance, float x, float y, float yaw);
  // The pose of a render node at local offset p and rotation q (x, y, z, w) on `body`.
  Pose nodePose(int64_t body, const std::vector<float>& p, const std::vector<float>& q) const;
  // Heading of the floating base about Z.
  float baseYaw() const;

  std::vector<float> initialTargets() const override;
  std::optional<SceneFile::Policy> policyConfig(int robot) const override;
  std::optional<Pose> scanBodyPose(int64_t body) const override;
  void setTargets(const std::vector<int64_t>& indices, const std::vector<float>& values) override;

  const SceneFile& scene() const { return scene_; }
  NativeReplayHandle* runtime() const { return rt_; }
  const std::vector<float>& bodyQ() const { return bodyQ_; }
  const std::vector<float>& jointQ() const { return jointQ_; }
  const std::vector<float>& jointQd() const { return jointQd_; }

  double lastStepMicros = 0;

 private:
  void read(const std::string& name, std::vector<float>& into);
  void write(const std::string& name, const std::vector<float>& values);

  SceneFile scene_;
  NativeReplayHandle* rt_ = nullptr;
  std::map<std::string, std::vector<uint8_t>> initial_;
  std::vector<float> bodyQ_;
  std::vector<float> jointQ_;
  std::vector<float> jointQd_;
};

}  // namespace yarvel::app::world
