// The structure of an articulated USD asset (bodies, welded groups, root, chain ends and their
// flange frames), the pose conversions it reports with, the role classification of an asset and
// the mounting of a tool on an arm. Every function only reads the stage.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "robots/types.h"
#include "usd/gf.h"

namespace usd {
class Stage;
namespace geom {
class XformCache;
}
}  // namespace usd

namespace yarvel::engine::robots {

// ---- pose conversions ----

// A 4x4 pose matrix in column-vector convention.
using PoseMatrix = std::array<std::array<double, 4>, 4>;
using Rotation = std::array<std::array<double, 3>, 3>;
struct PosePair {
  std::array<double, 3> position;
  std::array<double, 3> rpy_deg;
};

// USD's row-vector matrix as a pose matrix whose rotation block is made orthonormal.
PoseMatrix gf_to_np(const usd::gf::Matrix4d& m);
PosePair mat_to_pose(const usd::gf::Matrix4d& m);
std::array<double, 3> rot_to_rpy_deg(const Rotation& r);
Rotation rpy_to_rot(const std::vector<double>& rpy_deg);
PoseMatrix pose_mat(const std::vector<double>& offset, const std::vector<double>& rpy_deg);
PosePair np_to_pose(const PoseMatrix& m);
PoseMatrix pose_mul(const PoseMatrix& a, const PoseMatrix& b);
PoseMatrix pose_inverse(const PoseMatrix& m);

// ---- structure ----

struct Leaf {
  std::string group, link, path;
  int joints = 0, revolute = 0;
  bool serial = true;
  Json frame;  // {"site", "offset", "rpy_deg"}
};
struct Structure {
  bool fixed_base = false;
  std::optional<std::string> root_body;
  std::optional<PoseMatrix> root_pose;
  std::vector<Leaf> leaves;
  int bodies = 0;
  int movable = 0;
};
Structure structure(const usd::Stage& st);

// The tool-mounting frame of a chain end relative to the body at `body_path`.
Json flange_frame(const usd::Stage& st, usd::geom::XformCache& xc, const std::string& body_path,
                  const std::vector<std::string>& group_bodies,
                  const std::vector<std::string>& bodies);

// ---- roles ----

// The opened stage prepared for reading its physics, and the asset's reply.
Json asset_articulation(const usd::Stage& st, const std::string& path, const std::string& title = "");
Json role(const usd::Stage& st, const std::string& path, const std::string& title, int driven);
// `arg`: a path, or {"path", "title"}.
Json articulation_info(const Json& arg);

// ---- mounts ----

void set_mounts_json(const std::string& path);
Json known_mounts();
Json mount_pair(const std::vector<std::optional<std::string>>& arm_keys,
                const std::vector<std::optional<std::string>>& tool_keys);
std::optional<PoseMatrix> frame_in_body(const usd::Stage& stage, const std::string& body,
                                        const std::string& link);
Json mount_spec(const Json& arg);

}  // namespace yarvel::engine::robots
