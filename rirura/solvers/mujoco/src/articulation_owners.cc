// Which articulation owns each builder element and each MuJoCo tendon and actuator row: the
// owner resolvers of the "mujoco:" custom frequencies. -1 marks no single owner.
#include <map>
#include <set>
#include <string>

#include "rirura/sim/model_builder.h"
#include "rirura/solvers/mujoco/custom_attributes.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {

using Owners = std::vector<int>;
using Values = std::vector<AttributeValue>;

// A stored value as an integer, as int() takes it: numbers (truncated), integer text.
int64_t as_int(const AttributeValue& v) {
  if ((v.kind == AttributeValue::Kind::NUMBER || v.kind == AttributeValue::Kind::COMPONENTS) &&
      v.numbers.size() == 1) {
    return int64_t(v.numbers[0]);
  }
  if (v.kind == AttributeValue::Kind::TEXT) {
    size_t used = 0;
    try {
      const long long out = std::stoll(v.text, &used);
      if (used == v.text.size()) return out;
    } catch (const std::exception&) {
    }
    throw rz::InvalidValue("invalid literal for int() with base 10: " + v.repr());
  }
  throw rz::WrongType("an owner index must be an integer, got " + v.repr());
}

// The two indices of an actuator's transmission pair.
std::pair<int64_t, int64_t> index_pair(const AttributeValue& v) {
  const Values& items = v.items;
  if (v.kind == AttributeValue::Kind::LIST && items.size() >= 2) {
    return {as_int(items[0]), as_int(items[1])};
  }
  if (v.kind == AttributeValue::Kind::COMPONENTS && v.numbers.size() >= 2) {
    return {int64_t(v.numbers[0]), int64_t(v.numbers[1])};
  }
  throw rz::InvalidValue("actuator transmission index " + v.repr() + " is not a pair of indices");
}

std::string text_form(const AttributeValue& v) {
  return v.kind == AttributeValue::Kind::TEXT ? v.text : v.repr();
}

int owner_at(const Owners& owners, int64_t index) {
  return index >= 0 && index < int64_t(owners.size()) ? owners[size_t(index)] : -1;
}

// The single owner of 0 or more among `owners`, else -1.
int single_owner(const std::set<int>& owners) { return owners.size() == 1 ? *owners.begin() : -1; }

void require_same_length(std::initializer_list<size_t> lengths, const char* what) {
  for (size_t n : lengths) {
    if (n != *lengths.begin()) {
      throw rz::InvalidValue(std::string("the ") + what + " attributes hold different row counts");
    }
  }
}

std::vector<int64_t> dense_ints(const ModelBuilder& b, const std::string& key) {
  std::vector<int64_t> out;
  for (const AttributeValue& v : SolverMuJoCo::_dense_custom_attribute_values(b, key))
    out.push_back(as_int(v));
  return out;
}

// A label source: its labels (first occurrence wins) and one owner per label.
struct LabelSource {
  std::map<std::string, size_t> index;
  Owners owners;

  LabelSource(const std::vector<std::string>& labels, Owners owner_list)
      : owners(std::move(owner_list)) {
    for (size_t i = 0; i < labels.size(); ++i) index.try_emplace(labels[i], i);
  }
};

std::vector<std::string> dof_labels(const ModelBuilder& b) {
  const auto found = b.custom_attributes.find("mujoco:joint_dof_label");
  if (found == b.custom_attributes.end()) return {};
  const CustomAttribute& a = *found->second;
  std::vector<std::string> out;
  for (int d = 0; d < b.joint_dof_count; ++d) {
    const auto stored = a.sparse_values.find(d);
    out.push_back(text_form(stored == a.sparse_values.end() ? a.default_value : stored->second));
  }
  return out;
}

}  // namespace

std::vector<AttributeValue> SolverMuJoCo::_dense_custom_attribute_values(
    const ModelBuilder& builder, const std::string& key) {
  const auto found = builder.custom_attributes.find(key);
  if (found == builder.custom_attributes.end()) throw rz::NotFound(key);
  const CustomAttribute& a = *found->second;
  if (!a.is_custom_frequency()) return {};
  const auto counted = builder._custom_frequency_counts.find(frequency_text(a.frequency));
  const int64_t rows = counted == builder._custom_frequency_counts.end() ? 0 : counted->second;
  Values out;
  for (int64_t r = 0; r < rows; ++r) {
    const bool stored = size_t(r) < a.dense_values.size() && !a.dense_values[size_t(r)].is_none();
    out.push_back(stored ? a.dense_values[size_t(r)] : a.default_value);
  }
  return out;
}

int SolverMuJoCo::_joint_owner(const ModelBuilder& builder, int64_t joint_idx) {
  const std::vector<rz::int32>& owners = builder.joint_articulation;
  return joint_idx >= 0 && joint_idx < int64_t(owners.size()) ? int(owners[size_t(joint_idx)]) : -1;
}

std::vector<int> SolverMuJoCo::_body_owners(const ModelBuilder& builder) {
  const int bodies = builder.body_count();
  std::vector<std::set<int>> candidates(static_cast<size_t>(bodies));
  for (size_t j = 0; j < builder.joint_child.size(); ++j) {
    const int child = builder.joint_child[j];
    const int owner = _joint_owner(builder, int64_t(j));
    if (owner >= 0 && child >= 0 && child < bodies) candidates[size_t(child)].insert(owner);
  }
  Owners out;
  for (const std::set<int>& c : candidates) out.push_back(single_owner(c));
  return out;
}

std::vector<int> SolverMuJoCo::_shape_owners(const ModelBuilder& builder,
                                             const std::optional<std::vector<int>>& body_owners) {
  const Owners bodies = body_owners ? *body_owners : _body_owners(builder);
  Owners out;
  for (const rz::int32 body : builder.shape_body) out.push_back(owner_at(bodies, body));
  return out;
}

std::vector<int> SolverMuJoCo::_dof_owners(const ModelBuilder& builder) {
  const int64_t dofs = builder.joint_dof_count;
  Owners out(static_cast<size_t>(dofs), -1);
  for (size_t j = 0; j < builder.joint_qd_start.size(); ++j) {
    const int64_t start = builder.joint_qd_start[j];
    const rz::vec2i dim = builder.joint_dof_dim.at(j);
    const int64_t end = std::min<int64_t>(start + dim[0] + dim[1], dofs);
    for (int64_t d = std::max<int64_t>(start, 0); d < end; ++d) {
      out[size_t(d)] = _joint_owner(builder, int64_t(j));
    }
  }
  return out;
}

std::vector<int> SolverMuJoCo::_resolve_mujoco_tendon_joint_owners(const ModelBuilder& builder) {
  Owners out;
  for (const int64_t joint : dense_ints(builder, "mujoco:tendon_joint"))
    out.push_back(_joint_owner(builder, joint));
  return out;
}

std::vector<int> SolverMuJoCo::_resolve_mujoco_tendon_wrap_owners(const ModelBuilder& builder) {
  const Owners shapes = _shape_owners(builder);
  const std::vector<int64_t> wrap_shape = dense_ints(builder, "mujoco:tendon_wrap_shape");
  Owners out;
  for (const int64_t s : wrap_shape) out.push_back(owner_at(shapes, s));
  const std::vector<int64_t> adr = dense_ints(builder, "mujoco:tendon_wrap_adr");
  const std::vector<int64_t> num = dense_ints(builder, "mujoco:tendon_wrap_num");
  require_same_length({adr.size(), num.size()}, "tendon wrap");
  // Entries without a shape (pulleys) take their tendon's owner when its owned entries agree.
  for (size_t t = 0; t < adr.size(); ++t) {
    const int64_t start = adr[t], end = adr[t] + num[t];
    if (start < 0 || end > int64_t(out.size())) continue;
    std::set<int> owners;
    for (int64_t r = start; r < end; ++r)
      if (out[size_t(r)] >= 0) owners.insert(out[size_t(r)]);
    const int owner = single_owner(owners);
    if (owner < 0) continue;
    for (int64_t r = start; r < end; ++r) {
      if (out[size_t(r)] == -1 && wrap_shape[size_t(r)] < 0) out[size_t(r)] = owner;
    }
  }
  return out;
}

std::vector<int> SolverMuJoCo::_resolve_mujoco_tendon_owners(const ModelBuilder& builder) {
  const Owners joints = _resolve_mujoco_tendon_joint_owners(builder);
  const Owners wraps = _resolve_mujoco_tendon_wrap_owners(builder);
  const std::vector<int64_t> joint_adr = dense_ints(builder, "mujoco:tendon_joint_adr");
  const std::vector<int64_t> joint_num = dense_ints(builder, "mujoco:tendon_joint_num");
  const std::vector<int64_t> wrap_adr = dense_ints(builder, "mujoco:tendon_wrap_adr");
  const std::vector<int64_t> wrap_num = dense_ints(builder, "mujoco:tendon_wrap_num");
  require_same_length({joint_adr.size(), joint_num.size(), wrap_adr.size(), wrap_num.size()},
                      "tendon");
  const auto within = [](int64_t adr, int64_t num, const Owners& rows) {
    return adr >= 0 && num >= 0 && adr + num <= int64_t(rows.size());
  };
  Owners out;
  for (size_t t = 0; t < joint_adr.size(); ++t) {
    if (!within(joint_adr[t], joint_num[t], joints) || !within(wrap_adr[t], wrap_num[t], wraps)) {
      out.push_back(-1);
      continue;
    }
    std::set<int> owners;
    const auto collect = [&](const Owners& rows, int64_t adr, int64_t num) {
      for (int64_t r = adr; r < adr + num; ++r)
        if (rows[size_t(r)] >= 0) owners.insert(rows[size_t(r)]);
    };
    collect(joints, joint_adr[t], joint_num[t]);
    collect(wraps, wrap_adr[t], wrap_num[t]);
    out.push_back(single_owner(owners));
  }
  return out;
}

std::vector<int> SolverMuJoCo::_resolve_mujoco_actuator_owners(const ModelBuilder& builder) {
  using mujoco::TrnType;
  const Owners tendons = _resolve_mujoco_tendon_owners(builder);
  std::vector<std::string> tendon_labels;
  for (const AttributeValue& v : _dense_custom_attribute_values(builder, "mujoco:tendon_label"))
    tendon_labels.push_back(text_form(v));
  const Values trnid = _dense_custom_attribute_values(builder, "mujoco:actuator_trnid");
  const std::vector<int64_t> trntype = dense_ints(builder, "mujoco:actuator_trntype");
  const Values target_label =
      _dense_custom_attribute_values(builder, "mujoco:actuator_target_label");
  require_same_length({trnid.size(), trntype.size(), target_label.size()}, "actuator");

  Owners joints;
  for (int j = 0; j < builder.joint_count(); ++j) joints.push_back(_joint_owner(builder, j));
  const Owners dofs = _dof_owners(builder);
  const Owners bodies = _body_owners(builder);
  const Owners shapes = _shape_owners(builder, bodies);
  // Labels are looked up in this order; the first source holding the label decides.
  const std::vector<LabelSource> sources = {
      {dof_labels(builder), dofs},   {builder.joint_label, joints}, {tendon_labels, tendons},
      {builder.shape_label, shapes}, {builder.body_label, bodies},
  };

  Owners out;
  for (size_t a = 0; a < trnid.size(); ++a) {
    const auto [target, second] = index_pair(trnid[a]);
    const TrnType type = TrnType(trntype[a]);
    const std::string label = text_form(target_label[a]);
    int owner = -1;
    if (!label.empty()) {
      for (const LabelSource& source : sources) {
        const auto hit = source.index.find(label);
        if (hit == source.index.end()) continue;
        owner = owner_at(source.owners, int64_t(hit->second));
        break;
      }
    }
    if (owner == -1) {
      switch (type) {
        case TrnType::JOINT:
        case TrnType::JOINT_IN_PARENT:
          owner = owner_at(dofs, target);
          break;
        case TrnType::TENDON:
          owner = owner_at(tendons, target);
          break;
        case TrnType::BODY:
          owner = owner_at(bodies, target);
          break;
        case TrnType::SITE:
          owner = label.empty() ? owner_at(shapes, target) : -1;
          break;
        case TrnType::SLIDERCRANK: {
          std::set<int> owners;
          for (const int64_t site : {target, second})
            if (owner_at(shapes, site) >= 0) owners.insert(owner_at(shapes, site));
          owner = single_owner(owners);
          break;
        }
        default:
          break;
      }
    }
    out.push_back(owner);
  }
  return out;
}

}  // namespace rirura
