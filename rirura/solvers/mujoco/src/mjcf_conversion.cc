// The physics model as MJCF text: the articulated joints become MuJoCo's body tree (depth
// first), standalone joints from the world become root bodies, and joints that would close a
// loop become equality constraints. Shapes become geoms and sites; meshes, cones and
// heightfields become assets.
#include <mujoco/mujoco.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string_view>

#include "base/check.h"
#include "mjcf_writer.h"
#include "rirura/geometry/heightfield.h"
#include "rirura/geometry/mesh.h"
#include "rirura/sim/enums.h"
#include "rirura/solvers/mujoco/solref.h"

namespace rirura::mjcf {

namespace {
// Half width of the range that holds a DOF whose lower and upper limits coincide.
constexpr double kHeldRange = 1e-6;
}  // namespace

// Returns no range only if both sides are unbounded. A one-sided limit such as 0 to 1e10 is still
// a range, with the huge bound written as it is. Two equal bounds of 0.5 become 0.499999 to
// 0.500001 with the held flag set, which makes write_joint warn.
std::optional<LimitRange> limit_range(float lower, float upper, int32_t joint, int32_t dof) {
  // Bounds at or beyond +-1e6 mean unlimited.
  if (!(lower > -1e6f || upper < 1e6f)) return std::nullopt;
  // Crossed limits stop the conversion rather than being swapped or dropped.
  if (lower > upper) {
    throw MuJoCoConversionError("SolverMuJoCo: joint " + std::to_string(joint) + " DOF " +
                                std::to_string(dof) + " has a lower limit " + num(lower) +
                                " above its upper limit " + num(upper) + ".");
  }
  // MuJoCo needs lower < upper: a DOF held at one value keeps a range that narrow.
  if (!(lower < upper)) return LimitRange{lower - kHeldRange, upper + kHeldRange, true};
  return LimitRange{lower, upper, false};
}

// Seventeen significant digits let a double survive the trip through text unchanged. A float is
// widened first, so 0.1f prints as 0.10000000149011612. The longest such text has 24 characters
// and fits the buffer.
std::string num(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%.17g", v);
  return buffer;
}

std::string vec(const rz::vec3f& v) { return num(v[0]) + " " + num(v[1]) + " " + num(v[2]); }

// Gives the numbers MuJoCo expects in a geom's size, one to three depending on the type. Types
// that refer to an asset give an empty list; write_shapes handles those on its own.
std::vector<double> primitive_size(GeoType type, const rz::vec3f& k) {
  switch (type) {
    case GeoType::PLANE:
      // Zero half extents mean an infinite plane; MuJoCo draws it with its own grid size.
      return k[0] > 0.0f && k[1] > 0.0f ? std::vector<double>{k[0], k[1], 1.0}
                                        : std::vector<double>{0.0, 0.0, 1.0};
    case GeoType::SPHERE:
      return {k[0]};
    case GeoType::CAPSULE:
    case GeoType::CYLINDER:
      return {k[0], k[1]};
    case GeoType::ELLIPSOID:
    case GeoType::BOX:
      return {k[0], k[1], k[2]};
    default:
      return {};
  }
}

// Reads the arrays once, so that the call operator can be used shape by shape without fetching
// them again.
ShapeSolref::ShapeSolref(const Model& model)
    : mode_(mujoco_attribute(model, "solref_mode")),
      authored_(mujoco_attribute(model, "solref")),
      ke_(host_values(model.shape_material_ke)),
      kd_(host_values(model.shape_material_kd)) {}

// Authored values are used as they stand only in raw mode. In the other modes, and when the
// authored array is absent, the pair is derived from the shape's contact stiffness and damping,
// with 0 for missing entries.
std::array<double, 2> ShapeSolref::operator()(size_t shape) const {
  const int64_t mode = mode_.integer(shape, 0, mujoco::SOLREF_MODE_MJCF_DEFAULT);
  if (mode == mujoco::SOLREF_MODE_RAW && authored_.present) {
    return {authored_.at(shape, 0), authored_.at(shape, 1)};
  }
  return mujoco::convert_solref(at_or(ke_, shape, 0.0f), at_or(kd_, shape, 0.0f), 1.0, 1.0);
}

std::string nums(const double* v, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += (i ? " " : "") + num(v[i]);
  return text;
}

// MuJoCo writes quaternions with the scalar part first, hence w before x, y and z.
std::string quat(const rz::quatf& q) {
  return num(q.w) + " " + num(q.x) + " " + num(q.y) + " " + num(q.z);
}

// Works character by character, so an ampersand it inserts is not escaped a second time. Single
// quotes can stay because the writer puts attribute values in double quotes. Labels must pass
// through here before they enter the text, also because the slot marks rely on there being no raw
// angle bracket in them.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The leading space belongs to the result, so it can follow another attribute directly or fill a
// slot that was empty before.
std::string pair_attribute(const char* name, double a, double b) {
  return std::string(" ") + name + "=\"" + num(a) + " " + num(b) + "\"";
}

namespace {
// A slot's marks: escaped text has no '<' inside a tag, so these pairs are the writer's own.
constexpr std::string_view kSlotOpen = "<\x01", kSlotClose = "<\x02";
// Ends the decimal key. The search takes the first colon after the kind, so a colon in the slot's
// own text does no harm.
constexpr char kSlotKeyEnd = ':';

// The text without its slot marks, and the slots it held.
std::string take_slots(const std::string& marked,
                       std::vector<MjcfConversion::CompiledSlot>& slots) {
  std::string text;
  text.reserve(marked.size());
  size_t at = 0;
  // Copies the text between slots, then each slot's content, and notes where the content lands in
  // the stripped text. For "a", a slot with key 12 holding "bc", and "d", the result is "abcd"
  // with begin 1 and size 2. The slots come out in ascending order of begin, which
  // write_compiled_values relies on.
  for (size_t open; (open = marked.find(kSlotOpen, at)) != std::string::npos;) {
    text.append(marked, at, open - at);
    const size_t kind = open + kSlotOpen.size();
    const size_t key_end = marked.find(kSlotKeyEnd, kind);
    const size_t close = marked.find(kSlotClose, key_end);
    YARVEL_CHECK(key_end != std::string::npos && close != std::string::npos,
                 "every slot mark of the text is closed");
    // The begin has to be taken before the content is appended, as text.size() is then the offset
    // of its first character.
    MjcfConversion::CompiledSlot slot{MjcfConversion::CompiledSlot::Kind(marked[kind]),
                                      std::stoi(marked.substr(kind + 1, key_end - kind - 1)),
                                      text.size(), close - key_end - 1};
    text.append(marked, key_end + 1, slot.size);
    slots.push_back(slot);
    at = close + kSlotClose.size();
  }
  text.append(marked, at);
  return text;
}
}  // namespace

// Marks a piece of the text that the compiled model may replace later. The kind is stored as a
// single character and the key in decimal; the text may be empty. Slots must not be nested, since
// take_slots ends a slot at the first closing mark.
std::string slot(MjcfConversion::CompiledSlot::Kind kind, int32_t key, const std::string& text) {
  return std::string(kSlotOpen) + char(kind) + std::to_string(key) + kSlotKeyEnd + text +
         std::string(kSlotClose);
}

namespace {

// Flattens the array into doubles, row after row. An array with vector elements is first viewed as
// its scalars, so three rows of two components give six values. Integers are exact as doubles up
// to 2^53.
template <class S>
std::vector<double> scalars(const rz::array_base& a) {
  const rz::array<S> view(a.dtype().components > 1 ? a.view(rz::dtype_of<S>()) : a);
  const std::vector<S> values = view.numpy();
  return std::vector<double>(values.begin(), values.end());
}

}  // namespace

// Reads an attribute of the "mujoco" namespace on the host. A missing name, an array without a
// device and a scalar type not listed below all come back with present false, so callers test that
// one flag. The values lie row by row, width numbers to a row.
AttrValues mujoco_attribute(const Model& model, const std::string& name) {
  AttrValues out;
  const auto ns = model.namespaces().find("mujoco");
  if (ns == model.namespaces().end() || !ns->second.has(name)) return out;
  const rz::array_base& a = ns->second.get(name);
  // An array that was declared but not placed on a device counts as absent.
  if (!a.has_device()) return out;
  const std::string& scalar = a.dtype().scalar;
  out.width = std::max(1, int(a.dtype().components));
  if (scalar == "float32")
    out.values = scalars<float>(a);
  else if (scalar == "float64")
    out.values = scalars<double>(a);
  else if (scalar == "int32")
    out.values = scalars<rz::int32>(a);
  else if (scalar == "int64")
    out.values = scalars<int64_t>(a);
  else if (scalar == "uint32")
    out.values = scalars<uint32_t>(a);
  else if (scalar == "uint8")
    out.values = scalars<uint8_t>(a);
  else if (scalar == "bool")
    out.values = scalars<uint8_t>(a.view(rz::dtype_of<uint8_t>()));
  else
    return out;
  out.present = true;
  return out;
}

// The model's own text attribute wins over the one in the namespace. The result can be null, so
// callers have to check it.
const std::vector<std::string>* mujoco_texts(const Model& model, const std::string& name) {
  if (const auto* texts = model.text_attribute("mujoco:" + name)) return texts;
  const auto ns = model.namespaces().find("mujoco");
  return ns == model.namespaces().end() ? nullptr : ns->second.texts(name);
}

// An unknown frequency counts as zero rows, so loops over the rows simply do not run.
int64_t mujoco_row_count(const Model& model, const std::string& frequency) {
  const auto it = model.custom_frequency_counts.find("mujoco:" + frequency);
  return it == model.custom_frequency_counts.end() ? 0 : it->second;
}

// Serves the error text of write_joint. The names are indexed by the numeric joint type, so their
// order has to follow that of JointType.
const char* joint_type_name(int32_t type) {
  static const char* kNames[] = {"PRISMATIC", "REVOLUTE", "BALL", "FIXED",
                                 "FREE",      "DISTANCE", "D6",   "ROD"};
  return type >= 0 && type < 8 ? kNames[type] : "UNKNOWN";
}

// Fetches the model arrays the writer needs into host memory up front, so the rest reads plain
// vectors. The world indices are not among them: write() fetches those only if there are several
// worlds. The writer keeps references to its arguments, which have to outlive it.
Writer::Writer(const Model& m, const SolverMuJoCoOptions& options, MjcfConversion& out)
    : model_(m), options_(options), out_(out) {
  s_.joint_type = host_values(m.joint_type);
  s_.joint_parent = host_values(m.joint_parent);
  s_.joint_child = host_values(m.joint_child);
  s_.joint_articulation = host_values(m.joint_articulation);
  s_.q_start = host_values(m.joint_q_start);
  s_.qd_start = host_values(m.joint_qd_start);
  s_.dof_dim = host_values(m.joint_dof_dim);
  s_.joint_mimic_joint = host_values(m.joint_mimic_joint);
  s_.joint_mimic_coeffs = host_values(m.joint_mimic_coeffs);
  s_.X_p = host_values(m.joint_X_p);
  s_.X_c = host_values(m.joint_X_c);
  s_.axis = host_values(m.joint_axis);
  s_.com = host_values(m.body_com);
  s_.inertia = host_values(m.body_inertia);
  s_.mass = host_values(m.body_mass);
  s_.body_q = host_values(m.body_q);
  s_.body_flags = host_values(m.body_flags);
  s_.armature = host_values(m.joint_armature);
  s_.damping = host_values(m.joint_damping);
  s_.stiffness = host_values(m.joint_stiffness);
  s_.rest_q = host_values(m.joint_rest_q);
  s_.limit_lower = host_values(m.joint_limit_lower);
  s_.limit_upper = host_values(m.joint_limit_upper);
  s_.target_ke = host_values(m.joint_target_ke);
  s_.target_kd = host_values(m.joint_target_kd);
  s_.target_mode = host_values(m.joint_target_mode);
  s_.friction = host_values(m.joint_friction);
  s_.effort_limit = host_values(m.joint_effort_limit);
  s_.shape_body = host_values(m.shape_body);
  s_.shape_type = host_values(m.shape_type);
  s_.shape_flags = host_values(m.shape_flags);
  s_.shape_group = host_values(m.shape_collision_group);
  s_.shape_transform = host_values(m.shape_transform);
  s_.shape_scale = host_values(m.shape_scale);
  s_.mu = host_values(m.shape_material_mu);
  s_.mu_torsional = host_values(m.shape_material_mu_torsional);
  s_.mu_rolling = host_values(m.shape_material_mu_rolling);
  s_.margin = host_values(m.shape_margin);
  s_.gap = host_values(m.shape_gap);
}

// Replaces slashes and adds a counter until the name is new in the given set. "arm/hand" used
// twice gives "arm_hand" and then "arm_hand_1". The name is entered in the set at once, so a call
// reserves it.
std::string Writer::unique_name(const std::string& label, const std::string& fallback,
                                std::set<std::string>& taken) {
  std::string base = label.empty() ? fallback : label;
  std::replace(base.begin(), base.end(), '/', '_');
  std::string name = base;
  for (int k = 1; !taken.insert(name).second; ++k) name = base + "_" + std::to_string(k);
  return name;
}

// Gives the name under which the body was written, and "world" for a negative index. Before
// body_attributes has run for the body, it falls back to the label, which lacks any counter added
// for uniqueness; references should therefore be written after the tree.
std::string Writer::body_name(int32_t body) const {
  if (body < 0) return "world";
  if (size_t(body) < body_names_.size() && !body_names_[size_t(body)].empty()) {
    return body_names_[size_t(body)];
  }
  std::string label = at_or(model_.body_label, size_t(body), std::string());
  std::replace(label.begin(), label.end(), '/', '_');
  return label;
}

// Which joints build the tree, which stand alone from the world and which close loops.
void Writer::plan_topology() {
  const int32_t nb = model_.body_count, nj = model_.joint_count;
  // -1 marks a body that no joint has claimed yet. The passes below depend on this value.
  body_joint_.assign(size_t(nb), -1);
  mocap_body_.assign(size_t(nb), 0);
  body_names_.assign(size_t(nb), "");
  joint_names_.assign(size_t(nj), {});
  // Joints an equality row closes stay loop joints.
  std::set<int32_t> equality_targets;
  const AttrValues kind = mujoco_attribute(model_, "equality_constraint_target_kind");
  const AttrValues target = mujoco_attribute(model_, "equality_constraint_target");
  for (size_t r = 0; r < kind.rows() && r < target.rows(); ++r) {
    // Kind 1 rows name a joint as their target. Such a joint must not become a root joint, even if
    // it would qualify.
    if (kind.integer(r) == 1 && target.integer(r) >= 0) {
      equality_targets.insert(int32_t(target.integer(r)));
    }
  }
  std::vector<int32_t> unassigned;
  // The first pass gives a body to the first articulated joint that has it as child. A second
  // joint to the same body, and any joint outside an articulation, waits for the next pass.
  for (int32_t j = 0; j < nj; ++j) {
    if (!in_template(joint_world_, j)) continue;
    const int32_t child = s_.joint_child[size_t(j)];
    if (at_or(s_.joint_articulation, size_t(j), -1) < 0 || body_joint_[size_t(child)] != -1) {
      unassigned.push_back(j);
      continue;
    }
    body_joint_[size_t(child)] = j;
    children_[s_.joint_parent[size_t(j)]].push_back(j);
  }
  // Runs after all articulated joints have claimed their bodies, so a standalone joint from the
  // world can take only a body that is still free. If two such joints lead to one body, the first
  // becomes its root joint and the second a loop joint.
  for (int32_t j : unassigned) {
    const int32_t child = s_.joint_child[size_t(j)];
    if (s_.joint_parent[size_t(j)] == -1 && body_joint_[size_t(child)] == -1 &&
        equality_targets.count(j) == 0) {
      body_joint_[size_t(child)] = j;
      root_joints_.push_back(j);
    } else {
      out_.loop_joints.push_back(j);
      // Counts coordinates, not DOFs, from the joint's share of the coordinate array.
      out_.loop_coord_count += s_.q_start[size_t(j) + 1] - s_.q_start[size_t(j)];
    }
  }
  // Every body a joint moves needs a tree or root joint; a body reached only through loop
  // joints has no place in MuJoCo's tree.
  std::vector<int32_t> missing;
  std::string related;
  // A loop joint's child is fine as long as some other joint placed it. A body can appear behind
  // several loop joints, so it is listed once while all those joints are named.
  for (int32_t j : out_.loop_joints) {
    const int32_t child = s_.joint_child[size_t(j)];
    if (body_joint_[size_t(child)] != -1) continue;
    if (std::find(missing.begin(), missing.end(), child) == missing.end()) missing.push_back(child);
    related += (related.empty() ? "" : ", ") + std::to_string(j);
  }
  if (!missing.empty()) {
    std::string labels;
    for (int32_t b : missing) {
      labels +=
          (labels.empty() ? "'" : ", '") + at_or(model_.body_label, size_t(b), std::string()) + "'";
    }
    throw MuJoCoConversionError(
        "SolverMuJoCo cannot convert bodies that are outside articulations and have no "
        "standalone joint to world. Bodies: [" +
        labels + "]. Related joints: [" + related + "].");
  }
  if (!root_joints_.empty()) {
    std::string labels;
    // Sorts a copy: the order of root_joints_ decides the order of the bodies in the text and
    // stays as it is. The message names at most five joints.
    std::vector<int32_t> sorted = root_joints_;
    std::sort(sorted.begin(), sorted.end());
    for (size_t k = 0; k < sorted.size() && k < 5; ++k) {
      labels +=
          (k ? ", '" : "'") + at_or(model_.joint_label, size_t(sorted[k]), std::string()) + "'";
    }
    if (sorted.size() > 5) labels += ", '...'";
    warn("SolverMuJoCo is converting " + std::to_string(sorted.size()) +
         " joint(s) outside articulations as standalone world roots: [" + labels +
         "]. This fallback is specific to SolverMuJoCo.");
  }
  // Shapes by body, in shape order.
  for (int32_t s = 0; s < model_.shape_count; ++s) {
    // Shapes fixed to the world collect under body -1, where write() picks them up first.
    if (in_template(shape_world_, s)) body_shape_list_[s_.shape_body[size_t(s)]].push_back(s);
  }
  for (int32_t j = 0; j < nj; ++j) {
    if (!in_template(joint_world_, j)) continue;
    const int32_t child = s_.joint_child[size_t(j)];
    for (int32_t d = s_.qd_start[size_t(j)]; d < s_.qd_start[size_t(j) + 1]; ++d) {
      // Loop joints are included here, so their DOFs know their child body too; DOFs outside the
      // template keep -1.
      out_.rirura_dof_to_body[size_t(d)] = child;
    }
  }
  // Fixed roots and kinematic roots without mass become mocap bodies: MuJoCo moves them only
  // where the run time puts them (a massless body cannot be held by a weld).
  const std::vector<std::vector<uint8_t>> world_massless = this->world_massless();
  const size_t template_bodies = world_massless[0].size();
  // Candidates are the standalone roots and the articulated joints from the world. Sorting them
  // puts kinematic_mocap_root_joints in joint order.
  std::vector<int32_t> from_world = root_joints_;
  for (int32_t j : children_[-1]) from_world.push_back(j);
  std::sort(from_world.begin(), from_world.end());
  for (int32_t j : from_world) {
    const int32_t child = s_.joint_child[size_t(j)];
    if (is_fixed_root(j)) {
      // A standalone fixed root is a mocap body only while it is kinematic.
      const bool standalone =
          std::find(root_joints_.begin(), root_joints_.end(), j) != root_joints_.end();
      // A fixed root inside an articulation becomes a mocap body whether it is kinematic or not.
      if (!standalone || kinematic_in_some_world(child)) mocap_body_[size_t(child)] = 1;
      continue;
    }
    size_t massless_worlds = 0;
    for (const auto& world : world_massless)
      massless_worlds += world[size_t(child) % template_bodies];
    // All worlds share one tree, so a root is a mocap body in all of them or in none. With four
    // worlds, a kinematic root without usable mass in all four becomes mocap, one without it in
    // three raises the error, and one with mass everywhere keeps its joint.
    if (!kinematic_in_some_world(child) || massless_worlds == 0) continue;
    if (massless_worlds != world_massless.size()) {
      throw MuJoCoConversionError(
          "Body '" + at_or(model_.body_label, size_t(child), std::string()) +
          "' is kinematic without mass or inertia in some worlds but not in others. SolverMuJoCo "
          "drives such a root as a MuJoCo mocap body in every world; give it mass and inertia in "
          "every world or in none.");
    }
    mocap_body_[size_t(child)] = 1;
    out_.kinematic_mocap_root_joints.push_back(j);
  }
}

// A D6 joint without linear and angular axes moves nothing and counts as fixed. dof_dim holds two
// numbers per joint, the linear count and then the angular one.
bool Writer::is_fixed_root(int32_t j) const {
  const auto type = JointType(s_.joint_type[size_t(j)]);
  return s_.joint_parent[size_t(j)] == -1 &&
         (type == JointType::FIXED ||
          (type == JointType::D6 &&
           s_.dof_dim[2 * size_t(j)] + s_.dof_dim[2 * size_t(j) + 1] == 0));
}

// Checks the same template body in all worlds, which lie one stride apart. With eight bodies in
// four worlds the stride is 2, and body 1 is looked up at 1, 3, 5 and 7. Missing flags count as
// not kinematic.
bool Writer::kinematic_in_some_world(int32_t body) const {
  const size_t worlds = size_t(std::max(model_.world_count, 1));
  const size_t stride = size_t(model_.body_count) / worlds;
  for (size_t w = 0; w < worlds; ++w) {
    if (at_or(s_.body_flags, size_t(body) + w * stride, 0) & int32_t(BodyFlags::KINEMATIC)) {
      return true;
    }
  }
  return false;
}

// Per template body and world, whether the body's weld group (the bodies joined to it by
// joints without DOFs) has no mass or inertia MuJoCo can use.
std::vector<std::vector<uint8_t>> Writer::world_massless() const {
  const size_t worlds = size_t(std::max(model_.world_count, 1));
  const size_t T = size_t(model_.body_count) / worlds;
  // Each body starts as its own group; the loop over the tree then lets welded children take over
  // their parent's group.
  std::vector<int32_t> group(T);
  for (size_t b = 0; b < T; ++b) group[b] = int32_t(b);
  // Parents come before children in the tree, so chains take their head's group.
  std::vector<int32_t> tree_order;
  std::vector<int32_t> pending = children_.count(-1) ? children_.at(-1) : std::vector<int32_t>{};
  // A joint is queued only when the joint above it is taken out, so tree_order lists parents
  // before children. The regrouping below needs that, as it copies the parent's final group.
  while (!pending.empty()) {
    const int32_t j = pending.back();
    pending.pop_back();
    tree_order.push_back(j);
    const auto below = children_.find(s_.joint_child[size_t(j)]);
    if (below != children_.end())
      pending.insert(pending.end(), below->second.begin(), below->second.end());
  }
  for (int32_t j : tree_order) {
    const int32_t parent = s_.joint_parent[size_t(j)];
    // A body fixed to the world keeps its own group, because the world has no group to join.
    if (parent < 0 || s_.dof_dim[2 * size_t(j)] + s_.dof_dim[2 * size_t(j) + 1] != 0) continue;
    group[size_t(s_.joint_child[size_t(j)]) % T] = group[size_t(parent) % T];
  }
  std::vector<std::vector<uint8_t>> out(worlds, std::vector<uint8_t>(T, 1));
  for (size_t w = 0; w < worlds; ++w) {
    // One body with usable mass is enough for its whole group. If body 0 is massless and body 1,
    // welded to it, has mass, both have group 0 and neither is reported as massless. Masses are
    // read per world, so the answer can differ between worlds.
    std::vector<uint8_t> group_mass(T, 0);
    for (size_t b = 0; b < T; ++b) {
      if (has_mass(b + w * T)) group_mass[size_t(group[b])] = 1;
    }
    for (size_t b = 0; b < T; ++b) out[w][b] = !group_mass[size_t(group[b])];
  }
  return out;
}

// True if mass and smallest principal inertia both exceed mjMINVAL. A body without an inertia
// entry has none to use, and the negated comparison also rejects a mass that is not a number.
bool Writer::has_mass(size_t body) const {
  if (!(at_or(s_.mass, body, 0.0f) > float(mjMINVAL)) || body >= s_.inertia.size()) return false;
  const rz::mat33f& I = s_.inertia[body];
  // The smallest eigenvalue of the symmetric inertia, from its lower triangle.
  mjtNum full[9], eigval[3], eigvec[9], quat[4];
  for (unsigned r = 0; r < 3; ++r) {
    for (unsigned c = 0; c < 3; ++c) full[3 * r + c] = r >= c ? I(r, c) : I(c, r);
  }
  mju_eig3(eigval, eigvec, quat, full);
  return std::min({eigval[0], eigval[1], eigval[2]}) > mjMINVAL;
}

// Plans first, then writes the body tree, then the sections that refer to its names and indices.
// The tree fills the name lists, the index maps and the assets as it goes, so moving a later
// section ahead of it would leave that section without them.
void Writer::write(int disableflags, int enableflags) {
  // Several worlds: world 0 and the global entities are the template every world repeats.
  if (model_.world_count > 1) {
    body_world_ = host_values(model_.body_world);
    joint_world_ = host_values(model_.joint_world);
    shape_world_ = host_values(model_.shape_world);
  }
  // These maps cover all worlds of the model, not just the template; entries that get no MuJoCo
  // object stay at -1.
  out_.rirura_dof_to_body.assign(size_t(model_.joint_dof_count), -1);
  out_.rirura_body_to_mjc_body.assign(size_t(model_.body_count), -1);
  out_.rirura_joint_to_mjc_jnt.assign(size_t(model_.joint_count), -1);
  out_.rirura_shape_to_mjc_geom.assign(size_t(model_.shape_count), -1);
  shape_names_.assign(size_t(model_.shape_count), "");
  site_names_.assign(size_t(model_.shape_count), "");
  plan_topology();
  plan_collision_masks();

  std::ostringstream xml;
  xml << "<mujoco model=\"rirura\">\n"
      << "  <compiler angle=\"radian\" inertiafromgeom=\"false\"";
  // MuJoCo derives limits from ranges only with autolimits; the conversion says limited itself.
  xml << " autolimits=\""
      << (mujoco_attribute(model_, "autolimits").at(0, 0, 1.0) != 0.0 ? "true" : "false")
      << "\"/>\n";
  write_option(xml, disableflags, enableflags);
  std::ostringstream world;
  world << "  <worldbody>\n";
  // MuJoCo's body 0 is the world. This entry keeps the position in the map equal to MuJoCo's body
  // index.
  out_.mjc_body_to_rirura.push_back(-1);
  write_shapes(world, -1, "    ");
  for (int32_t j : children_[-1]) write_body(world, j, 2);
  for (int32_t j : root_joints_) write_root_body(world, s_.joint_child[size_t(j)], j);
  // Bodies without any joint hang from the world where they stand (welded).
  for (int32_t b = 0; b < model_.body_count; ++b) {
    // Bodies reached through loop joints alone have already been refused in plan_topology, so what
    // is left here has no joint at all.
    if (body_joint_[size_t(b)] != -1 || !in_template(body_world_, b)) continue;
    write_root_body(world, b, -1);
  }
  world << "  </worldbody>\n";
  check_counts();

  std::ostringstream contact, eq, ten, act;
  write_excludes(contact);
  write_pairs(contact);
  write_tendons(ten);  // before the equalities, which name tendons
  write_equalities(eq);
  // Drives come before the custom rows; the actuator maps are filled in this order.
  write_drive_actuators(act);
  write_custom_actuators(act);
  // Every equality is one line of its section.
  const std::string equalities = eq.str();
  // The size element stands near the top of the text but needs the number of equalities, so they
  // are written to their own stream first. Counting line ends works only while an equality ends
  // with exactly one.
  write_size(xml, std::count(equalities.begin(), equalities.end(), '\n'));
  // Meshes and heightfields were collected while the shapes were written, so the assets are
  // complete only now.
  const std::string assets = assets_.str();
  if (!assets.empty()) xml << "  <asset>\n" << assets << "  </asset>\n";
  xml << world.str();
  for (const auto& [section, text] : {std::pair{"contact", contact.str()},
                                      {"equality", eq.str()},
                                      {"tendon", ten.str()},
                                      {"actuator", act.str()}}) {
    if (!text.empty()) xml << "  <" << section << ">\n" << text << "  </" << section << ">\n";
  }
  xml << "</mujoco>\n";
  // Has to be the last step: the slots hold offsets into the finished text, and anything inserted
  // afterwards would shift them.
  out_.xml = take_slots(xml.str(), out_.compiled_slots);
}

// Names the body and gives it the next MuJoCo index. MuJoCo numbers bodies in the order their
// elements open, so this must be called once per body, as its element opens and before its
// children are written.
std::string Writer::body_attributes(int32_t body) {
  body_names_[size_t(body)] = unique_name(at_or(model_.body_label, size_t(body), std::string()),
                                          "body" + std::to_string(body), taken_body_);
  out_.rirura_body_to_mjc_body[size_t(body)] = int32_t(out_.mjc_body_to_rirura.size());
  out_.mjc_body_to_rirura.push_back(body);
  ++body_count_;
  return "name=\"" + escape(body_names_[size_t(body)]) + "\"";
}

// The six inertia values go in MuJoCo's order: the three diagonal ones, then xy, xz and yz.
// Because the compiler element sets inertiafromgeom to false, a body without this element gets no
// mass from its geoms.
void Writer::write_inertial(std::ostringstream& xml, int32_t body, const std::string& pad) {
  const float mass = at_or(s_.mass, size_t(body), 0.0f);
  if (!(mass > 0.0f)) return;  // MuJoCo keeps a massless body massless
  const rz::mat33f& I = s_.inertia[size_t(body)];
  xml << pad << "<inertial pos=\"" << vec(s_.com[size_t(body)]) << "\" mass=\"" << num(mass)
      << "\" fullinertia=\"" << num(I(0, 0)) << " " << num(I(1, 1)) << " " << num(I(2, 2)) << " "
      << num(I(0, 1)) << " " << num(I(0, 2)) << " " << num(I(1, 2)) << "\"/>\n";
}

void Writer::write_body(std::ostringstream& xml, int32_t j, int depth) {
  const std::string pad(size_t(depth) * 2, ' ');
  const int32_t body = s_.joint_child[size_t(j)];
  // Mocap flags are set only for children of the world, so this branch is taken at the top of the
  // tree. The other function writes the body without inertia and joint.
  if (mocap_body_[size_t(body)]) return write_root_body(xml, body, j);
  // The child frame at zero coordinates: X_p * inverse(X_c).
  const rz::transformf frame =
      rz::transform_multiply(s_.X_p[size_t(j)], rz::transform_inverse(s_.X_c[size_t(j)]));
  xml << pad << "<body " << body_attributes(body) << " pos=\"" << vec(frame.p) << "\" quat=\""
      << quat(frame.q) << "\">\n";
  write_inertial(xml, body, pad + "  ");
  write_joint(xml, j, pad + "  ");
  // The body's shapes come before its children, which matches MuJoCo's numbering: geoms are
  // counted body by body in tree order. The geom maps depend on it.
  write_shapes(xml, body, pad + "  ");
  for (int32_t child_joint : children_[body]) write_body(xml, child_joint, depth + 1);
  xml << pad << "</body>\n";
}

// A body from the world: a standalone joint (-1: none, welded where it stands).
void Writer::write_root_body(std::ostringstream& xml, int32_t body, int32_t j) {
  const bool mocap = mocap_body_[size_t(body)] != 0;
  const auto type = j < 0 ? JointType::FIXED : JointType(s_.joint_type[size_t(j)]);
  // Free and mocap bodies start where the body stands; others at their joint's frame.
  rz::transformf frame = s_.body_q[size_t(body)];
  // A jointless body and one with a free or distance joint keep the pose from body_q. The other
  // types use the joint frame at zero coordinates, and this includes a mocap body held by a fixed
  // joint.
  if (j >= 0 && type != JointType::FREE && type != JointType::DISTANCE) {
    frame = rz::transform_multiply(s_.X_p[size_t(j)], rz::transform_inverse(s_.X_c[size_t(j)]));
  }
  xml << "    <body " << body_attributes(body) << " pos=\"" << vec(frame.p) << "\" quat=\""
      << quat(frame.q) << "\"" << (mocap ? " mocap=\"true\"" : "") << ">\n";
  // MuJoCo allows no joints on a mocap body, so its joint goes into the mocap maps instead of the
  // joint maps, and its DOFs get no MuJoCo counterpart.
  if (mocap) {
    out_.mjc_mocap_to_rirura_body.push_back(body);
    out_.mjc_mocap_to_rirura_jnt.push_back(j);
  } else {
    write_inertial(xml, body, "      ");
    if (j >= 0) write_joint(xml, j, "      ");
  }
  write_shapes(xml, body, "      ");
  for (int32_t child_joint : children_[body]) write_body(xml, child_joint, 3);
  xml << "    </body>\n";
}

// Writes the MuJoCo joints that stand for one joint: none if it is fixed, one per axis for a D6,
// otherwise a single one. The lambdas share the work; scalar covers hinges and slides, while ball
// and free joints are written directly.
void Writer::write_joint(std::ostringstream& xml, int32_t j, const std::string& pad) {
  const auto type = JointType(s_.joint_type[size_t(j)]);
  const rz::transformf& Xc = s_.X_c[size_t(j)];
  const int32_t dof0 = s_.qd_start[size_t(j)];
  const std::string label = at_or(model_.joint_label, size_t(j), std::string());
  const AttrValues margin = mujoco_attribute(model_, "limit_margin");
  const AttrValues solreflimit = mujoco_attribute(model_, "solreflimit");
  // A zero solref means "MuJoCo's default" (the importer left it unset).
  auto authored_solreflimit = [&](size_t d) {
    if (!solreflimit.present || (solreflimit.at(d, 0) == 0.0 && solreflimit.at(d, 1) == 0.0))
      return std::string();
    return pair_attribute("solreflimit", solreflimit.at(d, 0), solreflimit.at(d, 1));
  };
  // The limit softness the solver derives for the compiled model, limited or not; until then
  // the authored one of a limited DOF.
  auto limit_solref = [&](int32_t dof, bool limited) {
    // The slot is present even on an unlimited DOF, where it is empty, so a compiled value can be
    // filled in later. Its key is the DOF.
    return slot(MjcfConversion::CompiledSlot::LIMIT_SOLREF, dof,
                limited ? authored_solreflimit(size_t(dof)) : std::string());
  };
  const AttrValues solimplimit = mujoco_attribute(model_, "solimplimit");
  const AttrValues solreffriction = mujoco_attribute(model_, "solreffriction");
  const AttrValues solimpfriction = mujoco_attribute(model_, "solimpfriction");
  const AttrValues springref = mujoco_attribute(model_, "dof_springref");
  const AttrValues passive_stiffness = mujoco_attribute(model_, "dof_passive_stiffness");
  const std::vector<double> spring = mujoco_joint_stiffness(model_);
  auto spring_stiffness = [&](size_t d) { return at_or(spring, d, 0.0); };
  auto record = [&](int32_t dof, int32_t dofs, const std::string& name) {
    // Stores the first MuJoCo joint of this joint; the further axes of a D6 leave it alone. The
    // lists below grow together, and their positions are MuJoCo's joint and DOF indices, so record
    // has to be called once for each written joint, in text order.
    if (out_.rirura_joint_to_mjc_jnt[size_t(j)] < 0) {
      out_.rirura_joint_to_mjc_jnt[size_t(j)] = int32_t(out_.mjc_jnt_to_rirura_jnt.size());
    }
    out_.mjc_jnt_to_rirura_jnt.push_back(j);
    out_.mjc_jnt_to_rirura_dof.push_back(dof);
    for (int32_t d = 0; d < dofs; ++d) out_.mjc_dof_to_rirura_dof.push_back(dof + d);
    joint_names_[size_t(j)].push_back(name);
  };
  // Passive coefficients: a spring or damper the flags switch off alone is zero here.
  auto passive = [&](size_t d) {
    std::string text = " armature=\"" + num(at_or(s_.armature, d, 0.0f)) + "\"";
    // Zeroing the coefficient here lets one of the two passive forces be switched off while the
    // other stays.
    text += " damping=\"" + num(out_.dampers_off ? 0.0f : at_or(s_.damping, d, 0.0f)) + "\"";
    text += " stiffness=\"" + num(out_.springs_off ? 0.0 : spring_stiffness(d)) + "\"";
    if (at_or(s_.friction, d, 0.0f) > 0.0f) text += " frictionloss=\"" + num(s_.friction[d]) + "\"";
    if (solreffriction.present) {
      text += " solreffriction=\"" + num(solreffriction.at(d, 0)) + " " +
              num(solreffriction.at(d, 1)) + "\"";
    }
    if (solimpfriction.present) {
      // Five numbers belong to a DOF, so DOF 2 starts at value 10.
      text += " solimpfriction=\"" + nums(&solimpfriction.values[d * 5], 5) + "\"";
    }
    return text;
  };
  auto name_of = [&](int32_t axis, size_t axes) {
    // Several axes get the axis number as suffix: a joint "arm" with three axes gives "arm_0",
    // "arm_1" and "arm_2". A single axis keeps the plain label.
    const std::string base = label.empty() ? "joint" + std::to_string(j) : label;
    return unique_name(axes > 1 ? base + "_" + std::to_string(axis) : base, "", taken_joint_);
  };
  auto scalar = [&](int32_t dof, const char* mj_type, size_t axes) {
    const size_t d = size_t(dof);
    const std::string name = name_of(dof - dof0, axes);
    // MuJoCo wants anchor and axis in the child body's frame. X_c is the joint frame seen from the
    // child, so its position is the anchor and its rotation turns the axis.
    xml << pad << "<joint name=\"" << escape(name) << "\" type=\"" << mj_type << "\" pos=\""
        << vec(Xc.p) << "\" axis=\"" << vec(rz::quat_rotate(Xc.q, s_.axis[d])) << "\"";
    // Missing limits default to values that limit_range takes as unlimited.
    const float lower = at_or(s_.limit_lower, d, -1e6f), upper = at_or(s_.limit_upper, d, 1e6f);
    const std::optional<LimitRange> range = limit_range(lower, upper, j, dof);
    if (range) {
      if (range->held) {
        warn("MuJoCo needs a lower limit below the upper one; SolverMuJoCo holds joint " +
             std::to_string(j) + " DOF " + std::to_string(dof) + " within " + num(kHeldRange) +
             " of " + num(lower) + ".");
      }
      xml << " limited=\"true\" range=\"" << num(range->lower) << " " << num(range->upper) << "\"";
      if (margin.present && margin.at(d) != 0.0) xml << " margin=\"" << num(margin.at(d)) << "\"";
      if (solimplimit.present) {
        xml << " solimplimit=\"" << nums(&solimplimit.values[d * 5], 5) << "\"";
      }
    } else {
      xml << " limited=\"false\"";
    }
    // The library's spring pulls toward the rest coordinate, MuJoCo's imported one toward its
    // springref: together one spring of their summed stiffness at the weighted rest.
    const size_t coord = size_t(s_.q_start[size_t(j)] + (dof - dof0));
    const double k1 = at_or(s_.stiffness, d, 0.0f), k2 = passive_stiffness.at(d);
    const double r1 = at_or(s_.rest_q, coord, 0.0f), r2 = springref.at(d);
    // Two springs on one DOF add up to one at the stiffness-weighted rest. With 30 at rest 0 and
    // 10 at rest 0.4 the result is 40 at rest 0.1, where both pulls cancel. Without any stiffness
    // the weights would divide by zero, so the authored springref is used if it is nonzero, else
    // the library's rest value.
    const double rest = k1 + k2 > 0.0 ? (k1 * r1 + k2 * r2) / (k1 + k2) : (r2 != 0.0 ? r2 : r1);
    if (rest != 0.0) xml << " springref=\"" << num(rest) << "\"";
    xml << limit_solref(dof, range.has_value()) << passive(d) << "/>\n";
    record(dof, 1, name);
  };
  switch (type) {
    // In MuJoCo a body without a joint element is welded to its parent, so nothing is written.
    case JointType::FIXED:
      return;
    case JointType::REVOLUTE:
      scalar(dof0, "hinge", 1);
      return;
    case JointType::PRISMATIC:
      scalar(dof0, "slide", 1);
      return;
    case JointType::D6: {
      // The linear axes come first among the joint's DOFs. Counts of 1 and 2 give a slide followed
      // by two hinges.
      const int32_t lin = s_.dof_dim[size_t(j) * 2], ang = s_.dof_dim[size_t(j) * 2 + 1];
      for (int32_t k = 0; k < lin + ang; ++k) {
        scalar(dof0 + k, k < lin ? "slide" : "hinge", size_t(lin + ang));
      }
      return;
    }
    case JointType::BALL: {
      const std::string name = name_of(0, 1);
      // A ball has one element for three DOFs, so the passive coefficients are those of its first
      // DOF, and the limit slot starts out empty.
      xml << pad << "<joint name=\"" << escape(name) << "\" type=\"ball\" pos=\"" << vec(Xc.p)
          << "\"" << limit_solref(dof0, false) << passive(size_t(dof0)) << "/>\n";
      record(dof0, 3, name);
      return;
    }
    case JointType::FREE:
    case JointType::DISTANCE: {
      // The world check has to come before the element is written, as MuJoCo's compiler accepts a
      // free joint only on a top-level body.
      if (s_.joint_parent[size_t(j)] != -1) {
        throw MuJoCoConversionUnsupported(
            "SolverMuJoCo: joint " + std::to_string(j) + " is a free joint below body " +
            std::to_string(s_.joint_parent[size_t(j)]) +
            "; MuJoCo takes free joints only on bodies of the world.");
      }
      const std::string name = name_of(0, 1);
      // Written without armature, damping or stiffness. A DISTANCE joint gets the same six free
      // DOFs here, and this element does not express its distance.
      xml << pad << "<freejoint name=\"" << escape(name) << "\"/>\n";
      record(dof0, 6, name);
      return;
    }
    default:
      throw MuJoCoConversionUnsupported("SolverMuJoCo cannot convert joint " + std::to_string(j) +
                                        " of type " + joint_type_name(int32_t(type)) + ".");
  }
}

// Turns the body's shapes into sites and geoms, in shape order. A shape first gets its MuJoCo type
// and size or asset; after that it is written as a site, written as a geom or left out.
void Writer::write_shapes(std::ostringstream& xml, int32_t body, const std::string& pad) {
  const int32_t collide = int32_t(ShapeFlags::COLLIDE_SHAPES);
  const AttrValues condim = mujoco_attribute(model_, "condim");
  const AttrValues priority = mujoco_attribute(model_, "geom_priority");
  const AttrValues solimp = mujoco_attribute(model_, "geom_solimp");
  const AttrValues solmix = mujoco_attribute(model_, "geom_solmix");
  const ShapeSolref solref(model_);
  const AttrValues group = mujoco_attribute(model_, "geom_group");
  // Shapes wrapped by spatial tendons are exported even when they neither collide nor are sites.
  std::set<int32_t> tendon_shapes;
  const AttrValues wrap_shape = mujoco_attribute(model_, "tendon_wrap_shape");
  const AttrValues sidesite = mujoco_attribute(model_, "tendon_wrap_sidesite");
  for (size_t r = 0; r < wrap_shape.rows(); ++r) tendon_shapes.insert(int32_t(wrap_shape.at(r)));
  for (size_t r = 0; r < sidesite.rows(); ++r) tendon_shapes.insert(int32_t(sidesite.at(r)));
  for (int32_t s : body_shape_list_[body]) {
    const size_t i = size_t(s);
    const int32_t flags = s_.shape_flags[i];
    const auto type = GeoType(s_.shape_type[i]);
    const rz::vec3f& k = s_.shape_scale[i];
    rz::transformf X = s_.shape_transform[i];
    // asset_kind is the name of the attribute that receives the size text: "size" for primitives,
    // otherwise "mesh" or "hfield" with the asset's name as value.
    std::string mj_type, size, asset_kind = "size";
    double hfield_z = 0.0;
    switch (type) {
      case GeoType::PLANE:
      case GeoType::SPHERE:
      case GeoType::CAPSULE:
      case GeoType::CYLINDER:
      case GeoType::ELLIPSOID:
      case GeoType::BOX: {
        static const std::map<GeoType, const char*> names = {
            {GeoType::PLANE, "plane"},         {GeoType::SPHERE, "sphere"},
            {GeoType::CAPSULE, "capsule"},     {GeoType::CYLINDER, "cylinder"},
            {GeoType::ELLIPSOID, "ellipsoid"}, {GeoType::BOX, "box"}};
        mj_type = names.at(type);
        const std::vector<double> extent = primitive_size(type, k);
        size = nums(extent.data(), extent.size());
        break;
      }
      case GeoType::MESH:
      case GeoType::CONVEX_MESH:
        mj_type = "mesh";
        asset_kind = "mesh";
        size = mesh_asset(s);
        break;
      case GeoType::CONE:
        mj_type = "mesh";
        asset_kind = "mesh";
        size = cone_asset(s);
        break;
      case GeoType::HFIELD: {
        mj_type = "hfield";
        asset_kind = "hfield";
        size = hfield_asset(s, hfield_z);
        // MuJoCo's heightfield starts at z = 0 of its frame; the physics one at min_z.
        X.p = X.p + rz::quat_rotate(X.q, rz::vec3f(0.0f, 0.0f, float(hfield_z)));
        break;
      }
      default:
        throw MuJoCoConversionUnsupported("SolverMuJoCo cannot convert shape " + std::to_string(s) +
                                          " of geometry type " + std::to_string(int(type)) +
                                          " (MuJoCo has no such geometry).");
    }
    const std::string label = at_or(model_.shape_label, i, std::string());
    const bool site = (flags & int32_t(ShapeFlags::SITE)) != 0;
    if (!site && asset_kind == "mesh") {
      // Recorded before the visual-only test further down, so a shape in this list does not
      // necessarily have a geom.
      out_.compiled_mesh_shapes.push_back(s);
      out_.compiled_mesh_scales.push_back(k);
    }
    if (!site && type == GeoType::HFIELD) {
      out_.hfield_shapes.push_back(s);
      out_.hfield_offsets.push_back(float(hfield_z));
    }
    if (site) {
      // Without the option the site's name stays empty, and custom actuators aimed at it are then
      // skipped.
      if (!options_.include_sites) continue;
      if (type == GeoType::MESH || type == GeoType::CONVEX_MESH || type == GeoType::HFIELD ||
          type == GeoType::CONE || type == GeoType::PLANE) {
        warn("SolverMuJoCo converts site " + std::to_string(s) +
             " as a small sphere: MuJoCo sites are primitives only.");
        mj_type = "sphere", size = "0.01";
      }
      // Sites and geoms draw from the same set of names, so a name is not used for both.
      site_names_[i] = unique_name(label, "site" + std::to_string(s), taken_geom_);
      xml << pad << "<site name=\"" << escape(site_names_[i]) << "\" type=\"" << mj_type
          << "\" size=\"" << size << "\" pos=\"" << vec(X.p) << "\" quat=\"" << quat(X.q)
          << "\"/>\n";
      out_.mjc_site_to_rirura_shape.push_back(s);
      continue;
    }
    const bool collides = (flags & collide) != 0;
    // skip_visual_only_geoms drops shapes that do not collide, except those a tendon wraps around,
    // because the tendon has to name a geom.
    if (!collides && options_.skip_visual_only_geoms && tendon_shapes.count(s) == 0) continue;
    shape_names_[i] = unique_name(label, "geom" + std::to_string(s), taken_geom_);
    xml << pad << "<geom name=\"" << escape(shape_names_[i]) << "\" type=\"" << mj_type << "\" "
        << asset_kind << "=\"" << size << "\" pos=\"" << vec(X.p) << "\" quat=\"" << quat(X.q)
        << "\"";
    const auto [contype, conaffinity] = masks_[i];
    xml << " contype=\"" << contype << "\" conaffinity=\"" << conaffinity << "\"";
    if (contype != 0 || conaffinity != 0) {
      // Geoms with both masks at zero can take no part in filtered contacts, so they do not raise
      // the maximum contact dimension.
      max_condim_ = std::max(max_condim_, condim.integer(i, 0, 3));
    }
    xml << " friction=\"" << num(at_or(s_.mu, i, 1.0f)) << " "
        << num(at_or(s_.mu_torsional, i, 0.005f)) << " " << num(at_or(s_.mu_rolling, i, 0.0001f))
        << "\"";
    // Rirura's gap is MuJoCo's margin minus gap: contacts start at margin, act past gap.
    const float margin = at_or(s_.margin, i, 0.0f);
    if (margin > 0.0f) xml << " margin=\"" << num(margin) << "\"";
    if (condim.present && condim.integer(i, 0, 3) != 3)
      xml << " condim=\"" << condim.integer(i) << "\"";
    if (priority.present && priority.integer(i) != 0)
      xml << " priority=\"" << priority.integer(i) << "\"";
    if (solmix.present && solmix.at(i, 0, 1.0) != 1.0)
      xml << " solmix=\"" << num(solmix.at(i)) << "\"";
    const std::array<double, 2> softness = solref(i);
    xml << " solref=\"" << nums(softness.data(), softness.size()) << "\"";
    if (solimp.present) xml << " solimp=\"" << nums(&solimp.values[i * 5], 5) << "\"";
    // An authored nonzero group wins. Otherwise a shape that does not collide goes to group 1,
    // apart from the colliding ones in MuJoCo's default group 0.
    if (group.present && group.integer(i) != 0)
      xml << " group=\"" << group.integer(i) << "\"";
    else if (!collides)
      xml << " group=\"1\"";
    xml << "/>\n";
    // The index is the number of geoms written so far, so these lines must run only for shapes
    // whose element was really written.
    out_.rirura_shape_to_mjc_geom[i] = int32_t(out_.mjc_geom_to_rirura_shape.size());
    out_.mjc_geom_to_rirura_shape.push_back(s);
    ++geom_count_;
  }
}

// MuJoCo 2.2.2 collides with a mesh's convex hull, and its compiler recentres the mesh at its
// centroid and moves the geom frame to match, so the shape stays where it was.
std::string Writer::mesh_asset(int32_t shape) {
  const size_t i = size_t(shape);
  const Mesh* mesh = i < model_.shape_source.size()
                         ? dynamic_cast<const Mesh*>(model_.shape_source[i].get())
                         : nullptr;
  if (mesh == nullptr) {
    throw MuJoCoConversionError("SolverMuJoCo: mesh shape " + std::to_string(shape) +
                                " has no mesh to convert.");
  }
  if (mesh->vertices().empty()) {
    throw MuJoCoConversionError("SolverMuJoCo: mesh shape " + std::to_string(shape) +
                                " has no vertices.");
  }
  // Shapes with the same mesh and scale share one asset. The scale is worked into the vertices, so
  // two scales of one mesh need two assets.
  const mujoco::MeshScaleKey key = mujoco::_mesh_scale_key(*mesh, s_.shape_scale[i]);
  if (auto it = mesh_names_.find(key); it != mesh_names_.end()) return it->second;
  // Meshes and cones are numbered together: after two meshes and one cone the next asset is
  // "mesh3". The sum has to be taken before the new entry is added.
  const std::string name = "mesh" + std::to_string(mesh_names_.size() + cone_names_.size());
  std::vector<mujoco::Point> points;
  for (const rz::vec3f& v : mesh->vertices()) {
    points.push_back(
        {double(v[0]) * key.scale[0], double(v[1]) * key.scale[1], double(v[2]) * key.scale[2]});
  }
  // MuJoCo cannot build the hull of a flat mesh: it gets one apex just off its plane. Its faces
  // are then the hull MuJoCo takes of the vertices (the flat faces enclose no volume).
  const bool flat = mujoco::_mujoco_mesh_vertices_are_planar(points);
  if (flat)
    points =
        mujoco::_make_nonplanar_mujoco_mesh(points, mesh->indices(), mesh->maxhullvert).vertices;
  assets_ << "    <mesh name=\"" << name << "\" vertex=\"";
  for (const mujoco::Point& v : points)
    assets_ << num(v[0]) << " " << num(v[1]) << " " << num(v[2]) << " ";
  assets_ << "\"";
  // A mesh that got an extra apex has more vertices than the source's faces know of, so its faces
  // are left out.
  if (!flat) {
    assets_ << " face=\"";
    for (int32_t index : mesh->indices()) assets_ << index << " ";
    assets_ << "\"";
  }
  assets_ << "/>\n";
  mesh_names_.emplace(key, name);
  return name;
}

// MuJoCo 2.2.2 has no cone geometry: a cone (base radius r at z = -h, apex at z = +h) becomes
// the convex mesh of a 32-sided pyramid.
std::string Writer::cone_asset(int32_t shape) {
  const rz::vec3f& k = s_.shape_scale[size_t(shape)];
  const std::array<float, 2> key{k[0], k[1]};
  // The lookup comes before the warning, so the warning appears once for each distinct cone size.
  if (auto it = cone_names_.find(key); it != cone_names_.end()) return it->second;
  warn("MuJoCo 2.2.2 has no cone geometry; SolverMuJoCo collides cones as 32-sided pyramids.");
  const std::string name = "mesh" + std::to_string(mesh_names_.size() + cone_names_.size());
  constexpr int kSides = 32;
  assets_ << "    <mesh name=\"" << name << "\" vertex=\"0 0 " << num(k[1]);
  // The base points lie 11.25 degrees apart; n = 8 falls on the y axis. With the apex that makes
  // 33 vertices. No faces are given, so MuJoCo takes the hull.
  for (int n = 0; n < kSides; ++n) {
    const double a = 2.0 * std::numbers::pi * n / kSides;
    assets_ << " " << num(k[0] * std::cos(a)) << " " << num(k[0] * std::sin(a)) << " "
            << num(-k[1]);
  }
  assets_ << "\"/>\n";
  cone_names_.emplace(key, name);
  return name;
}

std::string Writer::hfield_asset(int32_t shape, double& z_offset) {
  const size_t i = size_t(shape);
  const auto* field = i < model_.shape_source.size()
                          ? dynamic_cast<const Heightfield*>(model_.shape_source[i].get())
                          : nullptr;
  if (field == nullptr) {
    throw MuJoCoConversionError("SolverMuJoCo: heightfield shape " + std::to_string(shape) +
                                " has no heightfield to convert.");
  }
  // Heightfields are not shared between shapes: each call makes an asset and one entry in
  // hfield_data. Their common order is what finish_compiled_model uses to match grids to assets.
  const std::string name = "hfield" + std::to_string(hfield_count_++);
  // MuJoCo scales elevations in [0, 1] by size[2] above the geom's frame.
  const std::vector<float> heights = field->heights();
  const auto [lo, hi] = std::minmax_element(heights.begin(), heights.end());
  // The lower bound avoids a division by zero on a flat field. Heights -1, 0 and 3 give a range of
  // 4, the data 0, 0.25 and 1, and an offset of -1.
  const double range = std::max(double(*hi) - double(*lo), 1e-6);
  std::vector<float> data;
  for (float h : heights) data.push_back(float((double(h) - double(*lo)) / range));
  const AttrValues base = mujoco_attribute(model_, "hfield_base");
  // The depth is the thickness below the lowest point. Without an authored positive value it is
  // the height range, but at least 0.1.
  const double depth = base.at(i, 0, -1.0) > 0.0 ? base.at(i) : std::max(range, 0.1);
  z_offset = *lo;
  assets_ << "    <hfield name=\"" << name << "\" nrow=\"" << field->nrow << "\" ncol=\""
          << field->ncol << "\" size=\"" << num(field->hx) << " " << num(field->hy) << " "
          << num(range) << " " << num(depth) << "\"/>\n";
  // The elevations are not part of the text; finish_compiled_model copies them into the compiled
  // model.
  out_.hfield_data.push_back(std::move(data));
  return name;
}

// First collects the joint-target rows by DOF and kind of drive, then goes through the MuJoCo
// joints and writes their drives. Walking the joints that were really written means that loop
// joints and mocap roots get no drive here.
void Writer::write_drive_actuators(std::ostringstream& act) {
  // Joint-target rows of the "mujoco:actuator" frequency: their control and force ranges apply
  // to the drive actuators of their DOF (position, velocity or both by control type).
  std::map<std::pair<int32_t, bool>, int64_t> target_rows;
  const AttrValues source = mujoco_attribute(model_, "ctrl_source");
  const AttrValues ctrl_type = mujoco_attribute(model_, "ctrl_type");
  const AttrValues trnid = mujoco_attribute(model_, "actuator_trnid");
  const AttrValues trntype = mujoco_attribute(model_, "actuator_trntype");
  const AttrValues world = mujoco_attribute(model_, "actuator_world");
  for (int64_t r = 0; source.present && trnid.present && r < mujoco_row_count(model_, "actuator");
       ++r) {
    const size_t k = size_t(r);
    if (source.integer(k) != int64_t(mujoco::CtrlSource::JOINT_TARGET) ||
        trntype.integer(k, 0, 0) != int64_t(mujoco::TrnType::JOINT) || world.integer(k, 0, 0) > 0) {
      continue;
    }
    const int32_t dof = int32_t(trnid.integer(k, 0, -1));
    const int64_t type = ctrl_type.integer(k, 0, -1);
    // The flag in the key is true for position and false for velocity. A type that is neither one
    // fills both entries. If several rows name the same DOF, the last one counts.
    if (type != int64_t(mujoco::CtrlType::VELOCITY)) {
      target_rows[{dof, true}] = r;
      out_.position_source_rows[dof] = r;
    }
    if (type != int64_t(mujoco::CtrlType::POSITION)) target_rows[{dof, false}] = r;
  }
  for (int32_t mj = 0; mj < int32_t(out_.mjc_jnt_to_rirura_jnt.size()); ++mj) {
    const int32_t j = out_.mjc_jnt_to_rirura_jnt[size_t(mj)];
    const auto type = JointType(s_.joint_type[size_t(j)]);
    if (type == JointType::BALL) {
      // One actuator per rotation axis on the one MuJoCo ball joint: the gear is the axis in
      // the child body (MuJoCo's ball frame), so its length is that component of the
      // rotation vector in the joint frame. The first DOF's joint-target row serves all three.
      const int32_t d0 = out_.mjc_jnt_to_rirura_dof[size_t(mj)];
      const rz::quatf& r = s_.X_c[size_t(j)].q;
      const rz::vec3f axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
      for (int32_t i = 0; i < 3; ++i) {
        // Gains come from DOF d0 + i, while the row with the ranges is looked up under d0.
        write_dof_drives(act, d0 + i, d0, joint_names_[size_t(j)][0], rz::quat_rotate(r, axes[i]),
                         target_rows);
      }
      continue;
    }
    if (type != JointType::REVOLUTE && type != JointType::PRISMATIC && type != JointType::D6) {
      continue;
    }
    const int32_t d = out_.mjc_jnt_to_rirura_dof[size_t(mj)];
    write_dof_drives(act, d, d, joint_names_[size_t(j)][size_t(d - s_.qd_start[size_t(j)])],
                     std::nullopt, target_rows);
  }
}

// Writes the drives of one DOF: d supplies gains, mode and effort limit, record_dof the
// joint-target row. For a ball joint the two differ and a gear picks the axis; otherwise they are
// equal and there is no gear.
void Writer::write_dof_drives(std::ostringstream& act, int32_t d, int32_t record_dof,
                              const std::string& joint, std::optional<rz::vec3f> gear,
                              const std::map<std::pair<int32_t, bool>, int64_t>& target_rows) {
  const AttrValues has_ctrlrange = mujoco_attribute(model_, "actuator_has_ctrlrange");
  const AttrValues ctrlrange = mujoco_attribute(model_, "actuator_ctrlrange");
  const AttrValues ctrllimited = mujoco_attribute(model_, "actuator_ctrllimited");
  const AttrValues has_forcerange = mujoco_attribute(model_, "actuator_has_forcerange");
  const AttrValues forcerange = mujoco_attribute(model_, "actuator_forcerange");
  const AttrValues forcelimited = mujoco_attribute(model_, "actuator_forcelimited");
  const size_t i = size_t(d);
  const float ke = at_or(s_.target_ke, i, 0.0f), kd = at_or(s_.target_kd, i, 0.0f);
  auto mode = JointTargetMode(at_or(s_.target_mode, i, int32_t(JointTargetMode::NONE)));
  // The gains decide only if the model has no mode array at all. A mode explicitly set to NONE
  // stays without a drive, whatever the gains are.
  if (mode == JointTargetMode::NONE && s_.target_mode.empty()) {
    // Without modes, gains decide.
    mode = ke > 0.0f   ? JointTargetMode::POSITION
           : kd > 0.0f ? JointTargetMode::VELOCITY
                       : JointTargetMode::NONE;
  }
  const float effort = at_or(s_.effort_limit, i, 0.0f);
  // The joint's effort limit bounds each of its actuators (2.2.2 has no joint actuator force
  // range); a joint-target row's own ranges win.
  auto ranges = [&](bool position) {
    const auto row = target_rows.find({record_dof, position});
    std::string text;
    bool force_given = false;
    if (row != target_rows.end()) {
      const size_t r = size_t(row->second);
      if (has_ctrlrange.at(r) != 0.0) {
        text += " ctrlrange=\"" + num(ctrlrange.at(r, 0)) + " " + num(ctrlrange.at(r, 1)) + "\"";
        // A limited flag of 0 switches the limit off; any other value, or no value, keeps it on.
        text += " ctrllimited=\"" +
                std::string(ctrllimited.integer(r, 0, 1) == 0 ? "false" : "true") + "\"";
      }
      if (has_forcerange.at(r) != 0.0) {
        text += " forcerange=\"" + num(forcerange.at(r, 0)) + " " + num(forcerange.at(r, 1)) + "\"";
        text += " forcelimited=\"" +
                std::string(forcelimited.integer(r, 0, 1) == 0 ? "false" : "true") + "\"";
        force_given = true;
      }
    }
    // A zero or infinite effort limit means no bound. A limit of 50 becomes a force range of -50
    // to 50, unless the row has already given one.
    if (!force_given && effort > 0.0f && std::isfinite(effort)) {
      text += " forcelimited=\"true\" forcerange=\"" + num(-effort) + " " + num(effort) + "\"";
    }
    return text;
  };
  // MuJoCo computes the force as gain times control plus the bias terms in position and velocity.
  // The velocity term is passed as text because it may be a slot. The number in the name is the
  // actuator's own index, read before the maps grow.
  auto add = [&](double gain, double bias_q, const std::string& bias_qd, int32_t source) {
    act << "    <general name=\"drive" << out_.mjc_actuator_to_rirura_idx.size() << "\" joint=\""
        << escape(joint) << "\" gaintype=\"fixed\" biastype=\"affine\" gainprm=\"" << num(gain)
        << "\" biasprm=\"0 " << num(bias_q) << " " << bias_qd << "\"";
    if (gear) act << " gear=\"" << vec(*gear) << " 0 0 0\"";
    act << ranges(source == kCtrlFromTargetQ) << "/>\n";
    out_.mjc_actuator_to_rirura_idx.push_back(d);
    out_.mjc_actuator_ctrl_source.push_back(source);
    // The -1 says that no row of the actuator table stands behind this actuator; the first map
    // holds a DOF here, whereas custom actuators store their row in both.
    out_.mjc_actuator_to_rirura_actuator.push_back(-1);
  };
  // Position drives damp toward rest; with a velocity target the damping moves to a
  // velocity actuator of its own.
  // A position drive's damping may come from a damping ratio the compiled model resolves.
  if (mode == JointTargetMode::POSITION) {
    // The force is ke * (target - q) - kd * qd. The damping sits in a slot keyed by the DOF, so a
    // resolved value can replace it.
    add(ke, -ke, slot(MjcfConversion::CompiledSlot::DRIVE_DAMPING, d, num(-kd)), kCtrlFromTargetQ);
  }
  if (mode == JointTargetMode::POSITION_VELOCITY) {
    // Splits the force in two: ke * (target - q) from the first actuator and kd * (target velocity
    // - qd) from the second. Each is bounded by its own range.
    add(ke, -ke, num(0.0), kCtrlFromTargetQ);
    add(kd, 0.0, num(-kd), kCtrlFromTargetQd);
  }
  if (mode == JointTargetMode::VELOCITY) add(kd, 0.0, num(-kd), kCtrlFromTargetQd);
}

// Compares the bodies written through body_attributes with those the template selects, so a body
// the tree left out is noticed before the remaining sections are written.
void Writer::check_counts() const {
  int32_t selected = 0;
  for (int32_t b = 0; b < model_.body_count; ++b) selected += in_template(body_world_, b) ? 1 : 0;
  if (body_count_ != selected) {
    throw MuJoCoConversionError(
        "The number of bodies in the MuJoCo model does not match the number of selected bodies in "
        "the Rirura model. Make sure each body belongs to an articulation or has a standalone "
        "joint to world.");
  }
}

}  // namespace rirura::mjcf

namespace rirura {

// Adds the library's stiffness and the imported passive one for each DOF: 30 and 10 give 40. A
// missing value counts as 0. write_joint uses the same sum, so it agrees with the springref
// computed there.
std::vector<double> mujoco_joint_stiffness(const Model& model) {
  const std::vector<float> stiffness = host_values(model.joint_stiffness);
  const mjcf::AttrValues passive = mjcf::mujoco_attribute(model, "dof_passive_stiffness");
  std::vector<double> out(size_t(model.joint_dof_count), 0.0);
  for (size_t d = 0; d < out.size(); ++d) {
    out[d] = double(mjcf::at_or(stiffness, d, 0.0f)) + passive.at(d);
  }
  return out;
}

// Fills in the elevations that the text does not carry. It must be given the model compiled from
// this conversion, since grids and heightfields are matched by position; the checks compare their
// number and the size of each grid.
void finish_compiled_model(const MjcfConversion& c, mjModel* m) {
  YARVEL_CHECK(size_t(m->nhfield) == c.hfield_data.size(), "one elevation grid per heightfield");
  for (int h = 0; h < m->nhfield; ++h) {
    const std::vector<float>& data = c.hfield_data[size_t(h)];
    YARVEL_CHECK(data.size() == size_t(m->hfield_nrow[h]) * size_t(m->hfield_ncol[h]),
                 "the elevation grid fills the heightfield");
    std::copy(data.begin(), data.end(), m->hfield_data + m->hfield_adr[h]);
  }
}

MjcfConversion convert_to_mjcf(const Model& model, const SolverMuJoCoOptions& options,
                               int disableflags, int enableflags) {
  if (model.joint_count == 0) {
    throw MuJoCoConversionError(
        "The model must have at least one joint to be able to convert it to MuJoCo.");
  }
  check_world_shape_layout(model, options);
  MjcfConversion out;
  const MuJoCoFlags flags = resolve_mujoco_flags(model, options);
  // The writer reads these two flags when it writes passive coefficients, so they must be set
  // before it runs.
  out.springs_off = flags.springs_off;
  out.dampers_off = flags.dampers_off;
  mjcf::Writer(model, options, out).write(disableflags, enableflags);
  return out;
}

// Replaces the slots in the text by the values of the compiled model. A slot without a value keeps
// its present text.
void write_compiled_values(MjcfConversion& c, const CompiledValues& compiled) {
  using Slot = MjcfConversion::CompiledSlot;
  auto pair = [](const char* name, const std::map<int32_t, std::array<double, 2>>& values,
                 int32_t key) -> std::optional<std::string> {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return mjcf::pair_attribute(name, it->second[0], it->second[1]);
  };
  auto compiled_text = [&](const Slot& slot) -> std::optional<std::string> {
    switch (slot.kind) {
      case Slot::LIMIT_SOLREF:
        return pair("solreflimit", compiled.limit_solref, slot.key);
      case Slot::TENDON_SOLREF:
        return pair("solreflimit", compiled.tendon_solref, slot.key);
      case Slot::LENGTHRANGE:
        return pair("lengthrange", compiled.lengthrange, slot.key);
      case Slot::BIAS_DAMPING: {
        const auto it = compiled.resolved_damping.find(slot.key);
        if (it == compiled.resolved_damping.end()) return std::nullopt;
        return mjcf::num(it->second);
      }
      case Slot::DRIVE_DAMPING: {
        const auto it = compiled.drive_damping.find(slot.key);
        if (it == compiled.drive_damping.end()) return std::nullopt;
        // The drive's bias holds the damping with a negative sign, so the sign is turned here. The
        // BIAS_DAMPING value above goes in as it is.
        return mjcf::num(-it->second);
      }
    }
    return std::nullopt;
  };
  std::string text;
  text.reserve(c.xml.size());
  size_t at = 0;
  // Relies on the slots being in ascending order, since the text between them is copied from left
  // to right.
  for (Slot& slot : c.compiled_slots) {
    text.append(c.xml, at, slot.begin - at);
    const std::string_view before(c.xml.data() + slot.begin, slot.size);
    // Computed from the old position, before the lines below overwrite it with the new one.
    at = slot.begin + slot.size;
    const std::optional<std::string> value = compiled_text(slot);
    slot.begin = text.size();
    text += value ? std::string_view(*value) : before;
    // The slots are updated along with the text, so the function can run again on its own result.
    // If "bc" in "abcd" becomes "xyz", the slot keeps begin 1, gets size 3, and later slots move
    // up by one.
    slot.size = text.size() - slot.begin;
  }
  text.append(c.xml, at);
  // The old text may be given up only now, because the views taken in the loop point into it.
  c.xml = std::move(text);
}

}  // namespace rirura
