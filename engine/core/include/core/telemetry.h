// The telemetry rows a built world publishes to the application: up to 256 contact rows, the
// contact count, one joint torque per degree of freedom, one summary row per robot and one per
// object. The arrays live in host memory, are allocated once at construction and keep their
// addresses for the life of the object; `info` reports the addresses and `fill` rewrites the
// rows in place after every period. Engine thread only; the application reads the rows in
// place between engine calls without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/telemetry_geometry.h"
#include "ruzu/array.h"
#include "ruzu/native/spatial.h"
#include "ruzu/native/transform.h"

namespace rirura {
class ModelBuilder;
class Model;
class State;
class Control;
class Contacts;
class SolverMuJoCo;
}  // namespace rirura

namespace yarvel::engine::core {

// The contacts of one period in the solver's order, at most TEL_CONTACTS: world points, unit
// normals from side A toward side B, normal forces (N) and the bodies of both sides (-1 for
// the world).
struct ContactRows {
  std::vector<std::array<float, 3>> pos;
  std::vector<std::array<float, 3>> nrm;
  std::vector<double> force;
  std::vector<int64_t> ba;
  std::vector<int64_t> bb;
  size_t size() const { return force.size(); }
};

// What `fill` needs of one robot, and what the application reported for it (`set`).
struct TelemetryRobot {
  int b0 = 0;
  int base = 0;
  int d0 = 0;
  int d1 = 0;
  bool floating = false;
  std::vector<int64_t> feet;
  int n_feet = 0;
  std::array<float, 3> cmd{};
  double latency = -1.0;
  double rate = 0.0;
};

class Telemetry {
 public:
  using Json = nlohmann::ordered_json;

  // `robots` are the build's robot reply records ("bodies" and "dofs" required; "links",
  // "joint_names", "qd_index", "q_index", "grasp_bodies", "gripper", "floating" optional),
  // `objects` the engine's object records ("bodies", first = root). `mj_solver` is the CPU
  // MuJoCo solver when the world steps with it, else null; `floor_z` the floor height (m).
  // Throws MissingKey / WrongArgument for records without their required keys.
  Telemetry(const rirura::ModelBuilder& builder, const rirura::Model& model, const Json& robots,
            const Json& objects, const std::string& solver_name,
            const rirura::SolverMuJoCo* mj_solver = nullptr, double floor_z = 0.0);

  // The 14-key description of the rows for the load reply ("contacts_addr", ...).
  Json info() const;
  // The "telemetry" command: switches the rows on or off ("on") and records a robot's
  // "command", "latency_ms" and "policy_rate_hz"; replies {"ok": true, "on": ...}.
  Json set(const Json& a);
  // The current contacts of the CPU MuJoCo data; none without contacts.
  std::optional<ContactRows> _mj_contacts() const;
  // The current contacts of the physics library's contact set with penalty normal forces, at
  // the body poses `bq` and velocities `bqd`; none without contacts.
  std::optional<ContactRows> _fs_contacts(const rirura::Contacts* ct,
                                          std::span<const rz::transformf> bq,
                                          std::span<const rz::spatial_vectorf> bqd) const;
  // Rewrites the rows from the state after a period (nothing while switched off).
  void fill(const rirura::State& state, const rirura::Control& ctl,
            const rirura::Contacts* contacts = nullptr);

  const rirura::ModelBuilder* builder = nullptr;
  const rirura::Model* model = nullptr;
  const rirura::SolverMuJoCo* mj = nullptr;
  bool mujoco = false;
  bool on = true;

  // The shared rows (host memory on DEV) and their shapes.
  rz::array<float> contacts;        // TEL_CONTACTS x TEL_CONTACT_W
  rz::array<int32_t> contact_count; // 1
  rz::array<float> joint_torque;    // max(dofs, 1)
  rz::array<float> robot_summary;   // max(robots, 1) x TEL_ROBOT_W
  rz::array<float> object_summary;  // max(objects, 1) x TEL_OBJECT_W

  double floor_z = 0.0;
  // Lookups by body or shape index with one trailing sentinel, so that index -1 reaches it.
  std::vector<int64_t> shape_body;
  std::vector<int64_t> body_root;
  std::vector<bool> is_robot;
  std::vector<int64_t> grasp_groups;

  std::vector<TelemetryRobot> robots;
  Json layout = Json::array();  // one robot layout record per robot, reported as "robots"
  std::vector<int64_t> objects;  // the objects' root bodies
  std::map<int64_t, std::vector<GeometryEntry>> object_geometry;
  std::optional<std::vector<double>> rest_z;

  // MuJoCo path: geom -> shape, and the MuJoCo DOFs paired with the model's DOFs.
  std::vector<int64_t> geom_shape;
  std::vector<int64_t> mj_dofs;
  std::vector<int64_t> nt_dofs;
  bool pyramidal = false;
  // Other solvers: per-shape contact stiffness and damping, per-body centre of mass.
  std::vector<float> ke;
  std::vector<float> kd;
  std::vector<std::array<float, 3>> com;

  // Set after the first failed contact extraction, which alone is reported.
  bool _warned = false;
};

}  // namespace yarvel::engine::core
