// Separate worlds step as copies of one template MuJoCo model, so the model's worlds must agree
// entity by entity; the first disagreement is worded for the user.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "ruzu/errors.h"
#include "mjcf_writer.h"
#include "solver_mujoco_internal.h"

namespace rirura {

namespace {

using mujoco_detail::host;

std::string list(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// Widened to 64 bits so that model arrays and custom attributes share the comparison helpers
// below.
std::vector<int64_t> as_ints(const std::vector<int32_t>& v) { return {v.begin(), v.end()}; }

std::vector<int64_t> as_ints(const mjcf::AttrValues& a) {
  std::vector<int64_t> out;
  for (size_t r = 0; r < a.rows(); ++r) out.push_back(a.integer(r));
  return out;
}

// Entities of world -1 are refused, naming up to three of them by label.
void refuse_global(const std::vector<int64_t>& world, const std::vector<std::string>* labels,
                   const std::string& kinds, const std::string& counted) {
  std::vector<size_t> global;
  for (size_t i = 0; i < world.size(); ++i) {
    if (world[i] == -1) global.push_back(i);
  }
  if (global.empty()) return;
  std::string message = "Global world (-1) cannot contain " + kinds + ". Found " +
                        std::to_string(global.size()) + " " + counted + " with world == -1";
  // Constraints are passed without labels, and their message ends with the count.
  if (labels != nullptr) {
    message += ": [";
    for (size_t k = 0; k < std::min<size_t>(3, global.size()); ++k) {
      const size_t i = global[k];
      // A label list shorter than the entity list yields an empty name here instead of a read past
      // its end.
      message += (k ? ", '" : "'") + (i < labels->size() ? (*labels)[i] : std::string()) + "'";
    }
    message += "]";
  }
  throw rz::InvalidValue(message);
}

// The lowest column of a worlds x n table where some world differs from world 0, or -1.
int64_t first_differing_column(const std::vector<int64_t>& table, size_t worlds, size_t n) {
  // Positions form the outer loop, so the lowest position is found even if an earlier world
  // differs further along. For 3 worlds of 2 entries, {0, 1, 0, 1, 0, 2} gives 1, because world 2
  // holds 2 where world 0 holds 1. The table must hold at least worlds * n entries.
  for (size_t p = 0; p < n; ++p) {
    for (size_t w = 1; w < worlds; ++w) {
      if (table[w * n + p] != table[p]) return int64_t(p);
    }
  }
  return -1;
}

// Column p of worlds 1 and up, in world order; worlds that agree with world 0 are listed too.
std::vector<int64_t> others(const std::vector<int64_t>& table, size_t worlds, size_t n, size_t p) {
  std::vector<int64_t> out;
  for (size_t w = 1; w < worlds; ++w) out.push_back(table[w * n + p]);
  return out;
}

}  // namespace

// The order of the checks matters: entities of world -1 are refused first, then the counts per
// world are compared, and only then the entries position by position, because the lookup at w * n
// + p needs equally long worlds. It throws at the first disagreement and returns nothing
// otherwise.
void SolverMuJoCo::validate_model_for_separate_worlds(const Model& model) {
  const int64_t W = model.world_count;
  if (W == 0) {
    throw rz::InvalidValue(
        "SolverMuJoCo with separate_worlds=True requires at least one world (world_count >= 1). "
        "Found world_count=0 (all entities in global world -1).");
  }
  auto attr = [&](const char* name) { return mjcf::mujoco_attribute(model, name); };
  const std::vector<int64_t> body_world = as_ints(host(model.body_world));
  const std::vector<int64_t> joint_world = as_ints(host(model.joint_world));
  const int64_t eq_count = mjcf::mujoco_row_count(model, "equality_constraint");
  const std::vector<int64_t> eq_world =
      eq_count > 0 ? as_ints(attr("equality_constraint_world")) : std::vector<int64_t>{};
  refuse_global(body_world, &model.body_label, "bodies", "body(ies)");
  refuse_global(joint_world, &model.joint_label, "joints", "joint(s)");
  refuse_global(eq_world, nullptr, "equality constraints", "constraint(s)");
  const std::vector<int64_t> mimic_world = as_ints(host(model.constraint_mimic_world));
  refuse_global(mimic_world, nullptr, "mimic constraints", "constraint(s)");
  // A single world has nothing to be compared with, but the refusal of global entities above still
  // applies to it.
  if (W <= 1) return;
  const size_t worlds = size_t(W);

  // Actuators of the file: the same count and template parameters in every world.
  const mjcf::AttrValues actuator_world = attr("actuator_world");
  if (actuator_world.present) {
    // rows[w] keeps the attribute rows of world w in their order, so the k-th actuator of one
    // world meets the k-th of another even when rows of different worlds are interleaved.
    std::vector<std::vector<size_t>> rows(worlds);
    for (size_t a = 0; a < actuator_world.rows(); ++a) {
      const int64_t w = actuator_world.integer(a);
      // Rows whose world lies outside 0 to W - 1 take no part in the comparison.
      if (w >= 0 && w < W) rows[size_t(w)].push_back(a);
    }
    // The lookup rows[w][k] below runs k over world 0's rows, so equal lengths must be settled
    // first.
    for (const auto& row : rows) {
      if (row.size() != rows[0].size()) {
        throw rz::InvalidValue("SolverMuJoCo with separate_worlds=True requires matching actuator layouts.");
      }
    }
    for (const char* name :
         {"actuator_damping", "actuator_dampingpoly", "actuator_armature", "actuator_ctrlspec"}) {
      const mjcf::AttrValues values = attr(name);
      if (!values.present) continue;
      for (size_t w = 1; w < worlds; ++w) {
        for (size_t k = 0; k < rows[0].size(); ++k) {
          for (int c = 0; c < values.width; ++c) {
            // The comparison is exact, without tolerance: values that differ only by rounding
            // count as different.
            if (values.at(rows[w][k], c) != values.at(rows[0][k], c)) {
              throw rz::InvalidValue(
                  std::string("SolverMuJoCo with separate_worlds=True requires identical actuator "
                              "template parameters (mujoco:") +
                  name + ") across worlds.");
            }
          }
        }
      }
    }
  }

  // The same number of each kind of entity in every world.
  const std::pair<const char*, const std::vector<int64_t>*> kinds[] = {
      {"bodies", &body_world},
      {"joints", &joint_world},
      {"equality constraints", &eq_world},
      {"mimic constraints", &mimic_world}};
  for (const auto& [kind, world] : kinds) {
    // A kind that occurs nowhere has the same count, zero, in each world.
    if (world->empty()) continue;
    // The table has at least W slots, so a world lacking a kind is noticed. With W = 3 and two
    // bodies in each of worlds 0 and 1, the counts are {2, 2, 0} and world 2 is refused.
    const int64_t last = std::max(W - 1, *std::max_element(world->begin(), world->end()));
    std::vector<int64_t> counts(size_t(last + 1), 0);
    for (int64_t w : *world) {
      if (w >= 0) ++counts[size_t(w)];
    }
    for (size_t w = 1; w < counts.size(); ++w) {
      if (counts[w] != counts[0]) {
        throw rz::InvalidValue("SolverMuJoCo requires homogeneous worlds. World 0 has " +
                               std::to_string(counts[0]) + " " + kind + ", but world " +
                               std::to_string(w) + " has " + std::to_string(counts[w]) + ".");
      }
    }
  }

  // Joints: kinds, DOF counts, connections and mimic references position by position.
  const size_t J = size_t(model.joint_count / W);
  // From here on, joint p of world w is read at w * J + p. That relies on joints being stored
  // world after world and on the equal counts checked above.
  if (J > 0) {
    const std::vector<int64_t> type = as_ints(host(model.joint_type));
    if (const int64_t p = first_differing_column(type, worlds, J); p >= 0) {
      throw rz::InvalidValue(
          "SolverMuJoCo requires homogeneous worlds. Joint types mismatch at position " +
          std::to_string(p) + ": world 0 has type " + std::to_string(type[size_t(p)]) +
          ", but other worlds have types " + list(others(type, worlds, J, size_t(p))) + ".");
    }
    const std::vector<int64_t> dim = as_ints(host(model.joint_dof_dim));
    // Each joint has two entries, linear then angular. With J = 2, joint 0 of world 1 has entries
    // 4 and 5, which are compared with 0 and 1.
    for (size_t p = 0; p < J; ++p) {
      bool differs = false;
      for (size_t w = 1; w < worlds; ++w) {
        differs = differs || dim[2 * (w * J + p)] != dim[2 * p] ||
                  dim[2 * (w * J + p) + 1] != dim[2 * p + 1];
      }
      if (!differs) continue;
      auto pair = [&](size_t w) {
        return list({dim[2 * (w * J + p)], dim[2 * (w * J + p) + 1]});
      };
      std::string rest = "[";
      for (size_t w = 1; w < worlds; ++w) rest += (w > 1 ? ", " : "") + pair(w);
      throw rz::InvalidValue(
          "SolverMuJoCo requires homogeneous worlds. Joint DOF counts mismatch at position " +
          std::to_string(p) + ": world 0 has " + pair(0) +
          " (linear, angular) DOFs, but other worlds have " + rest + "].");
    }
    const int64_t B = model.body_count / W;
    const std::pair<const char*, const rz::array<rz::int32>*> links[] = {
        {"joint_parent", &model.joint_parent}, {"joint_child", &model.joint_child}};
    for (const auto& [field, array] : links) {
      std::vector<int64_t> local = as_ints(host(*array));
      // Reduces a body to its place within its world: with 4 bodies per world, body 9 becomes 1.
      // Negative references, which stand for the world itself, all become -1.
      for (int64_t& b : local) b = b >= 0 && B > 0 ? b % B : -1;
      for (size_t w = 1; w < worlds; ++w) {
        for (size_t j = 0; j < J; ++j) {
          if (local[w * J + j] == local[j]) continue;
          throw rz::InvalidValue(std::string("SolverMuJoCo requires matching ") + field +
                                 ": world " + std::to_string(w) + ", joint " + std::to_string(j) +
                                 " references body " + std::to_string(local[w * J + j]) +
                                 ", expected " + std::to_string(local[j]) + ".");
        }
      }
    }
    std::vector<int64_t> mimic = as_ints(host(model.joint_mimic_joint));
    // A shorter array would not reach the last world's joints, so mimic references are then not
    // compared.
    if (mimic.size() >= worlds * J) {
      for (size_t w = 0; w < worlds; ++w) {
        for (size_t p = 0; p < J; ++p) {
          int64_t& m = mimic[w * J + p];
          // Subtracting the index of the world's first joint makes references comparable. With J =
          // 3, world 1 referring to joint 5 gives 2, the same as world 0 referring to joint 2.
          m = m >= 0 ? m - int64_t(w * J) : -1;
        }
      }
      if (const int64_t p = first_differing_column(mimic, worlds, J); p >= 0) {
        throw rz::InvalidValue(
            "SolverMuJoCo requires homogeneous worlds. Mimic reference mismatch at joint "
            "position " +
            std::to_string(p) + ": world 0 references " + std::to_string(mimic[size_t(p)]) +
            ", but other worlds reference " + list(others(mimic, worlds, J, size_t(p))) + ".");
      }
    }
  }

  // Equality constraints: kinds and the tendons they tie, by position within the world.
  const size_t E = size_t(eq_count / W);
  // Tendons matter here only through the equality constraints that tie them, so without
  // constraints the validation is done.
  if (E == 0) return;
  const std::vector<int64_t> eq_type = as_ints(attr("equality_constraint_type"));
  if (const int64_t p = first_differing_column(eq_type, worlds, E); p >= 0) {
    throw rz::InvalidValue(
        "SolverMuJoCo requires homogeneous worlds. Equality constraint types mismatch at "
        "position " +
        std::to_string(p) + ": world 0 has type " + std::to_string(eq_type[size_t(p)]) +
        ", but other worlds have types " + list(others(eq_type, worlds, E, size_t(p))) + ".");
  }
  const std::vector<int64_t> tendon_world = as_ints(attr("tendon_world"));
  if (tendon_world.empty()) return;
  // A tendon's key: its place among its world's tendons; distinct per global tendon.
  std::vector<int64_t> key(tendon_world.size());
  std::map<int64_t, int64_t> seen;
  for (size_t t = 0; t < tendon_world.size(); ++t) {
    // Tendon worlds {0, 0, 1, 1, -1} give the keys 0, 1, 0, 1, -6. Global tendons start at -2 to
    // stay apart from the -1 that marks no reference below, so they match only when the worlds
    // name the very same tendon.
    key[t] = tendon_world[t] < 0 ? -2 - int64_t(t) : seen[tendon_world[t]]++;
  }
  for (const char* field : {"equality_constraint_tendon1", "equality_constraint_tendon2"}) {
    const mjcf::AttrValues ref = attr(field);
    if (!ref.present) continue;
    std::vector<int64_t> local = as_ints(ref);
    for (int64_t& t : local) {
      // A reference that is negative or past the last tendon counts as none.
      t = t >= 0 && size_t(t) < key.size() ? key[size_t(t)] : -1;
    }
    if (const int64_t p = first_differing_column(local, worlds, E); p >= 0) {
      // Advancing the pointer past the common prefix leaves "tendon1" or "tendon2" for the
      // message.
      throw rz::InvalidValue(
          std::string("SolverMuJoCo requires homogeneous worlds. Equality constraint ") +
          (field + std::string("equality_constraint_").size()) + " mismatch at position " +
          std::to_string(p) + ": world 0 references tendon " + std::to_string(local[size_t(p)]) +
          ", but other worlds reference " + list(others(local, worlds, E, size_t(p))) + ".");
    }
  }
}

// Repeats a template index map once per world, shifting the entries by the world's stride;
// negative entries mean no counterpart and stay -1. The map {0, -1, 2} for 2 worlds with stride 3
// becomes {0, -1, 2, 3, -1, 5}.
std::vector<int32_t> SolverMuJoCo::_tile_world_mapping(std::span<const int32_t> template_map,
                                                       int64_t nworld, int64_t stride) {
  std::vector<int32_t> out;
  // Clamped because a negative world count would turn into a huge unsigned size; the loop then
  // adds nothing.
  out.reserve(size_t(std::max<int64_t>(nworld, 0)) * template_map.size());
  for (int64_t w = 0; w < nworld; ++w) {
    for (const int32_t entry : template_map) {
      out.push_back(entry >= 0 ? int32_t(entry + w * stride) : -1);
    }
  }
  return out;
}

}  // namespace rirura
