// The adjoint of the mimic fold of the joint-space mass matrix (reduce_mimic_inertia).
#include "articulation_adjoint_entries.h"
#include "native_kernels/articulation/articulation_adjoints.h"

namespace rirura::native_kernels {

// The forward only adds into reduced_mass_matrix: its adjoint is read, never cleared. The unit
// diagonal of followers adds a constant and passes nothing back; the fold pass runs in reverse,
// each gain's adjoint summed over the elements it scaled.
void reduce_mimic_inertia_adj(Tid t, const i32a& articulation_start, const i32a& articulation_end,
                              const i32a& mass_matrix_start, const i32a& articulation_dof_count,
                              const i32a& articulation_dof_start, const i32a& joint_qd_start,
                              const i32a& joint_mimic_joint, const vec2a& joint_mimic_coeffs,
                              const f32a& joint_armature, const f32a& mass_matrix,
                              const f32a& reduced_mass_matrix, const i32a&, const i32a&,
                              const i32a&, const i32a&, const i32a&, const i32a&, const i32a&,
                              const vec2a& adj_coeffs, const f32a& adj_armature,
                              const f32a& adj_mass_matrix, const f32a& adj_reduced) {
  const int32_t a = t.i();
  const int32_t m0 = at(mass_matrix_start, a), n = at(articulation_dof_count, a);
  const int32_t d0 = at(articulation_dof_start, a);
  const int32_t start = at(articulation_start, a), end = at(articulation_end, a);
  auto add_gain = [&](const MimicMap& m, int32_t j, float g) {
    if (m.follower) add_read_adjoint(joint_mimic_coeffs, adj_coeffs, j, rz::vec2f(0.0f, g));
  };
  for (int32_t i = end - 1; i >= start; --i) {
    const MimicMap row = mimic_map(i, joint_qd_start, joint_mimic_joint, joint_mimic_coeffs);
    float row_gain_adjoint = 0.0f;
    for (int32_t p = row.count - 1; p >= 0; --p) {
      const int32_t u = row.own + p;
      for (int32_t j = end - 1; j >= start; --j) {
        const MimicMap col = mimic_map(j, joint_qd_start, joint_mimic_joint, joint_mimic_coeffs);
        const float w = row.gain * col.gain;
        float col_gain_adjoint = 0.0f;
        for (int32_t q = col.count - 1; q >= 0; --q) {
          const int32_t source = m0 + (u - d0) * n + (col.own + q - d0);
          const int32_t target = m0 + (row.target + p - d0) * n + (col.target + q - d0);
          const float g = atomic_add_adjoint(reduced_mass_matrix, adj_reduced, target);
          const bool diagonal = col.own + q == u;
          float v = at(mass_matrix, source);
          if (diagonal) {
            v += at(joint_armature, u);
            add_read_adjoint(joint_armature, adj_armature, u, w * g);
          }
          add_read_adjoint(mass_matrix, adj_mass_matrix, source, w * g);
          row_gain_adjoint += v * g * col.gain;
          col_gain_adjoint += v * g * row.gain;
        }
        add_gain(col, j, col_gain_adjoint);
      }
    }
    add_gain(row, i, row_gain_adjoint);
  }
}

}  // namespace rirura::native_kernels
