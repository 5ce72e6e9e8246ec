// Everything else that names bodies, joints, articulations or curves, brought to the numbering
// after the collapse: custom attributes (their entries and the values that are references),
// tendon guides, particle-body attachments, equality and mimic constraints.
#include <cctype>
#include <cmath>

#include "collapse_state.h"
#include "rirura/sim/builder_log.h"

namespace rirura {

namespace {

// MuJoCo's equality-constraint types the collapse re-expresses.
constexpr int64_t kEqConnect = 0;
constexpr int64_t kEqWeld = 1;
// Kinds of an equality-constraint target.
constexpr int64_t kTargetJoint = 1;
constexpr int64_t kTargetMimic = 2;

// Accepts what Python's int() takes for plain decimals: outer spaces, one sign, and single
// underscores between digits. " -1_000 " gives -1000, while "1__0", "1_" and "1.5" give nullopt.
std::optional<int64_t> integer_text(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string digits;
  size_t i = begin;
  bool negative = false;
  // Either sign is consumed here, but only a minus sets the flag. A second sign then reaches the
  // loop and is rejected.
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool previous_digit = false;
  for (; i < end; ++i) {
    const char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits += c;
      previous_digit = true;
    } else if (c == '_' && previous_digit && i + 1 < end &&
               std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      previous_digit = false;
    } else {
      return std::nullopt;
    }
  }
  // Eighteen digits always fit in int64_t, so stoll cannot throw out_of_range. Leading zeros count
  // towards the limit, and a lone sign leaves no digits and is refused.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  const int64_t value = std::stoll(digits);
  return negative ? -value : value;
}

// The normalised kind of objects an attribute's values name.
std::optional<AttributeFrequency> referenced_kind(const CustomAttribute& attribute) {
  if (!attribute.references) return std::nullopt;
  // The reference is held either as the enum itself or as a name. Names are upper-cased before the
  // lookup, so their spelling is case-insensitive.
  if (const auto* f = std::get_if<AttributeFrequency>(&*attribute.references)) return *f;
  std::string name = std::get<std::string>(*attribute.references);
  for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  return attribute_frequency_from_name(name);
}

AttributeValue index_value(int64_t index) { return AttributeValue::number(double(index), true); }

bool is_integer_vector(CustomAttribute::ElementType dtype) {
  // The substring test matches unsigned scalars too, since "uint" contains "int". Bool is excluded
  // by name before the scalar is looked at.
  return dtype && dtype->name != "bool" && dtype->scalar.find("int") != std::string::npos;
}

// Replaces every stored value of the attribute by `rule` of it, keys and order kept.
template <class Rule>
void map_values(CustomAttribute& attribute, Rule rule) {
  // Only stored values pass through the rule. The attribute's default_value is left alone, so
  // callers that depend on a changed default must write it out first.
  for (auto& [index, value] : attribute.sparse_values) value = rule(value);
  for (AttributeValue& value : attribute.dense_values) value = rule(value);
}

// A kept body maps to its new index and an absorbed one to the new index of the body that absorbed
// it. With body 1 merged into 0 out of three, body_remap is {0:0, 2:1}, so 1 becomes 0 and 2
// becomes 1. Anything that is not an index, or is unknown to both maps, comes back unchanged.
AttributeValue body_reference(const AttributeValue& value, const CollapseResult& r) {
  if (value.is_none()) return value;
  const std::optional<int64_t> index = reference_index(value);
  if (!index) return value;
  if (const auto it = r.body_remap.find(int(*index)); it != r.body_remap.end()) {
    return index_value(it->second);
  }
  if (const auto it = r.body_merged_parent.find(int(*index)); it != r.body_merged_parent.end()) {
    // body_merged_parent stores the old index of the survivor, hence the second lookup. at() needs
    // an entry for each such survivor, including -1 when a body was merged into the world.
    return index_value(r.body_remap.at(it->second));
  }
  return value;
}

// Unlike a merged body, a removed joint has nothing to stand in for it, so its reference becomes
// -1. An existing -1 and values that are not indices pass through.
AttributeValue joint_reference(const AttributeValue& value, const CollapseResult& r) {
  if (value.is_none()) return value;
  const std::optional<int64_t> index = reference_index(value);
  if (!index || *index == -1) return value;
  const auto it = r.joint_remap.find(int(*index));
  return index_value(it != r.joint_remap.end() ? it->second : -1);
}

rz::vec3f vec3_of(const AttributeValue& value, const std::string& key) {
  const std::vector<double> parts = value.flatten();
  if (parts.size() != 3) {
    throw rz::InvalidValue("Custom attribute '" + key + "' holds " + value.repr() +
                           ", which is not a 3-vector");
  }
  return rz::vec3f(float(parts[0]), float(parts[1]), float(parts[2]));
}

rz::transformf transform_of(const AttributeValue& value, const std::string& key) {
  const std::vector<double> v = value.flatten();
  // Seven numbers are expected, position first and then the quaternion as x, y, z, w. value_of
  // writes the same order, so a pose survives the round trip.
  if (v.size() != 7) {
    throw rz::InvalidValue("Custom attribute '" + key + "' holds " + value.repr() +
                           ", which is not a transform");
  }
  return rz::transformf(rz::vec3f(float(v[0]), float(v[1]), float(v[2])),
                        rz::quatf(float(v[3]), float(v[4]), float(v[5]), float(v[6])));
}

AttributeValue value_of(const rz::vec3f& v) {
  return AttributeValue::components({v[0], v[1], v[2]});
}

AttributeValue value_of(const rz::transformf& x) {
  return AttributeValue::components({x.p[0], x.p[1], x.p[2], x.q.x, x.q.y, x.q.z, x.q.w});
}

// Entry i of an attribute's rows, or its default for a missing or unset row.
const AttributeValue& value_at(const CustomAttribute& attribute, int64_t i) {
  // Rows may be shorter than the constraint count, so a row past the end reads as the default. The
  // result is a reference into the attribute, so copy what you need before assigning to it.
  const std::vector<AttributeValue>& rows = attribute.dense_values;
  if (i >= int64_t(rows.size()) || rows[size_t(i)].is_none()) return attribute.default_value;
  return rows[size_t(i)];
}

CustomAttribute* find_attribute(ModelBuilder& b, const std::string& key) {
  const auto it = b.custom_attributes.find(key);
  return it != b.custom_attributes.end() ? it->second.get() : nullptr;
}

void note_removed_joint(const CollapseState& state, const char* what, int64_t joint) {
  if (!state.options->verbose) return;
  builder_log(rz::LogLevel::WARNING, std::string(what) + " constraint references removed joint " +
                                         std::to_string(joint) + ", disabling constraint");
}

// Re-expresses the geometry of constraints whose bodies were merged and disables those that name a
// removed joint. Body and joint values are looked up in the old numbering and are not renumbered
// here.
void remap_equality_constraints(ModelBuilder& b, const CollapseState& state) {
  const char* names[] = {"body1",   "body2",  "type",   "anchor",
                         "relpose", "joint1", "joint2", "enabled"};
  CustomAttribute* attrs[8];
  for (int k = 0; k < 8; ++k) {
    attrs[k] = find_attribute(b, std::string("mujoco:equality_constraint_") + names[k]);
    if (!attrs[k]) return;  // no equality constraints are declared
  }
  CustomAttribute &body1 = *attrs[0], &body2 = *attrs[1], &type = *attrs[2], &anchor = *attrs[3],
                  &relpose = *attrs[4], &joint1 = *attrs[5], &joint2 = *attrs[6],
                  &enabled = *attrs[7];
  const CollapseResult& r = state.result;
  // Yields the old index only if the body was absorbed. Survivors, the world and unreadable values
  // give nullopt, because their frames did not change.
  const auto merged = [&](const CustomAttribute& a, int64_t i) -> std::optional<int> {
    const std::optional<int64_t> body = reference_index(value_at(a, i));
    if (body && r.body_merged_parent.count(int(*body))) return int(*body);
    return std::nullopt;
  };
  const int64_t count = b._equality_constraint_count();
  for (int64_t i = 0; i < count; ++i) {
    const std::optional<int> merged1 = merged(body1, i);
    const std::optional<int> merged2 = merged(body2, i);
    const std::optional<int64_t> kind = reference_index(value_at(type, i));
    // The transform x is the absorbed body's pose in its survivor's frame. A connect anchor lives
    // in body1's frame, so x moves it as a point. A weld's relpose is the pose of body2 seen from
    // body1, so x goes on the left.
    if (merged1) {
      const rz::transformf& x = r.body_merged_transform.at(*merged1);
      if (kind == kEqConnect) {
        anchor.assign(i,
                      value_of(rz::transform_point(x, vec3_of(value_at(anchor, i), anchor.key()))));
      }
      if (kind == kEqWeld) {
        relpose.assign(i, value_of(x * transform_of(value_at(relpose, i), relpose.key())));
      }
    }
    // A weld's anchor belongs to body2, unlike a connect's, so it moves only when body2 was
    // absorbed. Since the old body2 pose equals the survivor's pose times x, relpose takes the
    // inverse of x on the right.
    if (merged2 && kind == kEqWeld) {
      const rz::transformf& x = r.body_merged_transform.at(*merged2);
      const rz::vec3f point = vec3_of(value_at(anchor, i), anchor.key());
      // This reads relpose after the body1 step may have rewritten it. If both bodies were
      // absorbed, the result is x1 * relpose * inverse(x2).
      const rz::transformf pose = transform_of(value_at(relpose, i), relpose.key());
      anchor.assign(i, value_of(rz::transform_point(x, point)));
      relpose.assign(i, value_of(pose * rz::transform_inverse(x)));
    }
    for (const CustomAttribute* joint : {&joint1, &joint2}) {
      const std::optional<int64_t> j = reference_index(value_at(*joint, i));
      // Only an index that was a joint and has no new number disables the constraint; -1 means no
      // joint. The row stays in place, so the positions of other constraints hold.
      if (!j || *j == -1 || r.joint_remap.count(int(*j))) continue;
      note_removed_joint(state, "Equality", *j);
      enabled.assign(i, AttributeValue::number(0, true));
    }
  }
}

// Renumbers the joint lists in place, so a second run would treat new numbers as old ones. Rows
// are disabled rather than erased, which keeps mimic constraint indices stable for
// remap_equality_targets.
void remap_mimic_constraints(ModelBuilder& b, const CollapseState& state) {
  const std::map<int, int>& joint_remap = state.result.joint_remap;
  for (size_t i = 0; i < b.constraint_mimic_joint0.size(); ++i) {
    for (std::vector<rz::int32>* list : {&b.constraint_mimic_joint0, &b.constraint_mimic_joint1}) {
      rz::int32& joint = list->at(i);
      if (const auto it = joint_remap.find(joint); it != joint_remap.end()) {
        joint = it->second;
      } else if (joint != -1) {
        note_removed_joint(state, "Mimic", joint);
        b.constraint_mimic_enabled.at(i) = false;
      }
    }
  }
}

// Targets are read together with their kind: joint targets follow joint_remap, and mimic targets
// are only range-checked because mimic rows keep their positions. Other kinds are left as they
// are.
void remap_equality_targets(ModelBuilder& b, const CollapseState& state) {
  CustomAttribute* kinds = find_attribute(b, "mujoco:equality_constraint_target_kind");
  CustomAttribute* targets = find_attribute(b, "mujoco:equality_constraint_target");
  if (!kinds || !targets) return;
  const int64_t mimic_count = int64_t(b.constraint_mimic_joint0.size());
  for (int64_t e = 0; e < int64_t(targets->dense_values.size()); ++e) {
    const AttributeValue& target = targets->dense_values[size_t(e)];
    if (target.is_none()) continue;
    const bool has_kind =
        e < int64_t(kinds->dense_values.size()) && !kinds->dense_values[size_t(e)].is_none();
    // A missing kind counts as 0, which matches neither the joint nor the mimic case and so leaves
    // the target untouched.
    const std::optional<int64_t> kind =
        has_kind ? reference_index(kinds->dense_values[size_t(e)]) : std::optional<int64_t>(0);
    const std::optional<int64_t> old = reference_index(target);
    if (!kind || !old || *old < 0) continue;
    bool clear = false;
    if (*kind == kTargetJoint) {
      const auto it = state.result.joint_remap.find(int(*old));
      if (it != state.result.joint_remap.end()) {
        targets->assign(e, index_value(it->second));
      } else {
        clear = true;
      }
    } else if (*kind == kTargetMimic) {
      // With two mimic constraints, target 1 stays and target 2 is cleared.
      clear = *old >= mimic_count;
    }
    if (clear) {
      // Target and kind are cleared together, so that no row keeps a joint or mimic kind with
      // nothing behind it.
      targets->assign(e, index_value(-1));
      kinds->assign(e, index_value(0));
    }
  }
}

}  // namespace

std::optional<int64_t> reference_index(const AttributeValue& value) {
  switch (value.kind) {
    case AttributeValue::Kind::NUMBER: {
      const double v = value.numbers.at(0);
      // Converting NaN or infinity to an integer is undefined behaviour, so these are refused
      // first. Finite numbers are cut towards zero: 2.9 gives 2 and -0.5 gives 0.
      if (!std::isfinite(v)) return std::nullopt;
      return int64_t(std::trunc(v));
    }
    case AttributeValue::Kind::TEXT:
      return integer_text(value.text);
    default:
      return std::nullopt;
  }
}

// Maps each index inside a value, descending into nested lists. With remap {0:0, 2:1} the list [0,
// 1, 2, -1] becomes [0, -1, 1, -1]: removed objects turn into -1, and negative values are kept.
AttributeValue remap_object_reference(const AttributeValue& value, const std::map<int, int>& remap,
                                      CustomAttribute::ElementType dtype) {
  if (dtype && dtype->name == "bool") return value;
  if (value.kind == AttributeValue::Kind::LIST) {
    std::vector<AttributeValue> items;
    for (const AttributeValue& item : value.items) {
      items.push_back(remap_object_reference(item, remap, dtype));
    }
    return AttributeValue::list(std::move(items));
  }
  if (value.kind == AttributeValue::Kind::COMPONENTS) {
    // Components of a non-integer type are measurements rather than indices, and mapping them
    // would corrupt them.
    if (!is_integer_vector(dtype)) return value;
    std::vector<double> parts;
    for (const double part : value.numbers) {
      const AttributeValue mapped =
          remap_object_reference(AttributeValue::number(part, true), remap, dtype);
      parts.push_back(mapped.numbers.at(0));
    }
    return AttributeValue::components(std::move(parts));
  }
  const std::optional<int64_t> index = reference_index(value);
  if (!index || *index < 0) return value;
  const auto it = remap.find(int(*index));
  return index_value(it != remap.end() ? it->second : -1);
}

// Works in three passes whose order matters: write out affected defaults under the old entity
// numbers, move the entries to the new numbers, then map the stored values. Here only values that
// refer to articulations or curves are mapped; collapse_remap_reference_attributes handles bodies
// and joints.
void collapse_remap_custom_attributes(ModelBuilder& b, CollapseState& state) {
  const CollapseResult& r = state.result;
  const auto object_remap = [&](const CustomAttribute& a) -> const std::map<int, int>* {
    const std::optional<AttributeFrequency> kind = referenced_kind(a);
    if (kind == AttributeFrequency::ARTICULATION) return &r.articulation_remap;
    if (kind == AttributeFrequency::CURVE) return &state.curve_remap;
    return nullptr;
  };
  // Entities that relied on a default that now reads differently get it written out.
  for (const std::string& key : b.custom_attribute_order()) {
    CustomAttribute& a = *b.custom_attributes.at(key);
    const std::map<int, int>* remap = object_remap(a);
    // If the default is 2 and object 2 becomes 1, entities without an entry would go on reading 2
    // and name the wrong object. Writing the 2 out lets the last pass turn it into 1.
    if (!remap || remap_object_reference(a.default_value, *remap, a.dtype) == a.default_value) {
      continue;
    }
    if (a.is_custom_frequency()) {
      const auto count = b._custom_frequency_counts.find(std::get<std::string>(a.frequency));
      a.dense_values =
          a.dense_with_defaults(count != b._custom_frequency_counts.end() ? count->second : 0);
    } else {
      // The count from before the collapse is needed because the sparse keys are still old entity
      // numbers at this point.
      const auto count = state.original_counts.find(std::get<AttributeFrequency>(a.frequency));
      a.sparse_values =
          a.sparse_with_defaults(count != state.original_counts.end() ? count->second : 0);
    }
  }
  const std::pair<AttributeFrequency, const std::map<int, int>*> moves[] = {
      {AttributeFrequency::BODY, &r.body_remap},
      {AttributeFrequency::JOINT, &r.joint_remap},
      {AttributeFrequency::ARTICULATION, &r.articulation_remap},
      {AttributeFrequency::CURVE, &state.curve_remap}};
  for (const auto& [frequency, remap] : moves) {
    for (const std::shared_ptr<CustomAttribute>& a :
         b.get_custom_attributes_by_frequency({frequency})) {
      // A fresh map keeps old and new keys apart, since the two ranges overlap. Entries whose old
      // index is not in the remap are dropped along with their entity.
      std::map<int64_t, AttributeValue> moved;
      for (const auto& [old_index, new_index] : *remap) {
        const auto it = a->sparse_values.find(old_index);
        if (it != a->sparse_values.end()) moved.insert_or_assign(new_index, it->second);
      }
      a->sparse_values = std::move(moved);
    }
  }
  for (const std::string& key : b.custom_attribute_order()) {
    CustomAttribute& a = *b.custom_attributes.at(key);
    if (const std::map<int, int>* remap = object_remap(a)) {
      map_values(
          a, [&](const AttributeValue& v) { return remap_object_reference(v, *remap, a.dtype); });
    }
  }
}

// The new index of a surviving or absorbing body; rz::NotFound (keyed by the index) for a body the
// collapse neither kept nor merged.
static int new_body_index(const CollapseResult& r, int body) {
  const auto it = r.body_remap.find(body);
  if (it == r.body_remap.end()) throw rz::NotFound(std::to_string(body));
  return it->second;
}

// Guides on kept bodies only change number, while guides on absorbed bodies also move into the
// survivor's frame. A body that was neither kept nor merged raises NotFound.
void collapse_move_tendon_guides(ModelBuilder& b, const CollapseState& state) {
  const CollapseResult& r = state.result;
  for (size_t g = 0; g < b.tendon_guide_body.size(); ++g) {
    rz::int32& body = b.tendon_guide_body[g];
    if (const auto it = r.body_remap.find(body); it != r.body_remap.end()) {
      body = it->second;
      continue;
    }
    const auto merged = r.body_merged_parent.find(body);
    if (merged == r.body_merged_parent.end()) throw rz::NotFound(std::to_string(body));
    // The transform has to be fetched before the next statement, because body refers to the array
    // element that is about to receive the new number.
    const rz::transformf& x = r.body_merged_transform.at(body);
    body = new_body_index(r, merged->second);
    b.tendon_guide_offset.at(g) = rz::transform_point(x, b.tendon_guide_offset.at(g));
    // The axis is a direction, so it is rotated but not shifted. For x turning 90 degrees about z
    // and lifting by 1, offset (1,0,0) becomes (0,1,1) and axis (1,0,0) becomes (0,1,0).
    b.tendon_guide_axis.at(g) = rz::transform_vector(x, b.tendon_guide_axis.at(g));
  }
}

// Has to run before collapse_remap_reference_attributes, which may rewrite the equality
// constraints' body and joint values that are still read here in the old numbering.
void collapse_remap_constraints(ModelBuilder& b, const CollapseState& state) {
  remap_equality_constraints(b, state);
  remap_mimic_constraints(b, state);
  remap_equality_targets(b, state);
}

void collapse_move_attachments(ModelBuilder& b, const CollapseState& state) {
  const CollapseResult& r = state.result;
  for (size_t a = 0; a < b.attachment_particle_body_body.size(); ++a) {
    rz::int32& body = b.attachment_particle_body_body[a];
    if (const auto it = r.body_merged_parent.find(body); it != r.body_merged_parent.end()) {
      rz::vec3f& point = b.attachment_particle_body_body_point.at(a);
      // The point moves while body still holds the old index that keys the transform. Swapping
      // this with the renumbering below would look up the wrong body.
      point = rz::transform_point(r.body_merged_transform.at(body), point);
      body = new_body_index(r, it->second);
    } else {
      body = new_body_index(r, body);
    }
  }
}

// Run once, after the steps that still look up old body and joint numbers. Afterwards the stored
// values use the new numbering and can no longer be matched against the merge records.
void collapse_remap_reference_attributes(ModelBuilder& b, const CollapseState& state) {
  for (const std::string& key : b.custom_attribute_order()) {
    CustomAttribute& a = *b.custom_attributes.at(key);
    const std::optional<AttributeFrequency> kind = referenced_kind(a);
    if (kind == AttributeFrequency::BODY) {
      map_values(a, [&](const AttributeValue& v) { return body_reference(v, state.result); });
    } else if (kind == AttributeFrequency::JOINT) {
      map_values(a, [&](const AttributeValue& v) { return joint_reference(v, state.result); });
    }
  }
}

}  // namespace rirura
