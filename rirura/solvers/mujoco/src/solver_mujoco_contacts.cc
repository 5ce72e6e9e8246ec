// Contact readback: MuJoCo's contacts of the last step in the physics library's contact arrays.
#include <mujoco/mujoco.h>

#include <span>

#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "solver_mujoco_internal.h"

namespace rirura {

void SolverMuJoCo::update_contacts(Contacts& contacts) const {
  const MjcfConversion& c = *conversion_;
  const size_t capacity = size_t(contacts.rigid_contact_max);
  std::vector<int32_t> shape0(capacity, -1), shape1 = shape0;
  std::vector<rz::vec3f> normal(capacity), point0(capacity), point1(capacity);
  int n = 0;
  for (size_t w = 0; w < datas_.size(); ++w) {
    const mjData* data = datas_[w];
    // Shapes of a world sit at the world's offset; global shapes are shared.
    auto shape_of = [&](int geom) {
      const int32_t s = c.mjc_geom_to_rirura_shape[size_t(geom)];
      return shape_world_.empty() || shape_world_[size_t(s)] < 0 ? s : s + offsets_[w].shape;
    };
    for (int i = 0; i < data->ncon && size_t(n) < capacity; ++i, ++n) {
      const mjContact& k = data->contact[i];
      shape0[size_t(n)] = shape_of(k.geom1);
      shape1[size_t(n)] = shape_of(k.geom2);
      // MuJoCo's frame x axis is the normal, from geom1 toward geom2.
      normal[size_t(n)] = rz::vec3f(float(k.frame[0]), float(k.frame[1]), float(k.frame[2]));
      for (int side = 0; side < 2; ++side) {
        const int body = mj_model_->geom_bodyid[side == 0 ? k.geom1 : k.geom2];
        // The contact point sits midway; each side's point is half the penetration away.
        const mjtNum sign = side == 0 ? -0.5 : 0.5;
        mjtNum world[3], rel[3], local[3];
        for (int a = 0; a < 3; ++a) world[a] = k.pos[a] + sign * k.dist * k.frame[a];
        mju_sub3(rel, world, data->xpos + 3 * body);
        mju_rotVecMatT(local, rel, data->xmat + 9 * body);
        (side == 0 ? point0 : point1)[size_t(n)] =
            rz::vec3f(float(local[0]), float(local[1]), float(local[2]));
      }
    }
  }
  const std::vector<int32_t> count{n};
  contacts.rigid_contact_count.assign(std::span<const int32_t>(count));
  contacts.rigid_contact_shape0.assign(std::span<const int32_t>(shape0));
  contacts.rigid_contact_shape1.assign(std::span<const int32_t>(shape1));
  contacts.rigid_contact_normal.assign(std::span<const rz::vec3f>(normal));
  contacts.rigid_contact_point0.assign(std::span<const rz::vec3f>(point0));
  contacts.rigid_contact_point1.assign(std::span<const rz::vec3f>(point1));
}


}  // namespace rirura
