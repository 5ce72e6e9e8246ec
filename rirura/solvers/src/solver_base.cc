#include "rirura/solvers/solver_base.h"

#include <algorithm>

#include "ruzu/errors.h"

namespace rirura {

const SolverBase::ObservableKind SolverBase::ObservableKind::BODY_PARENT_F{"body_parent_f"};
const SolverBase::ObservableKind SolverBase::ObservableKind::BODY_QDD{"body_qdd"};
const SolverBase::ObservableKind SolverBase::ObservableKind::CONTACT_F{"contact_f"};
const SolverBase::ObservableKind SolverBase::ObservableKind::OVERFLOW{"overflow"};

SolverBase::SolverBase(const Model& model) : model_(&model) {}

void SolverBase::reset(const State&, std::optional<std::vector<int>> worlds) {
  (void)normalize_reset_worlds(worlds);
}

void SolverBase::notify_model_changed(uint32_t) {}

void SolverBase::register_custom_attributes(ModelBuilder&) {}

std::vector<int> SolverBase::normalize_reset_worlds(
    const std::optional<std::vector<int>>& worlds) const {
  const int count = std::max(model_->world_count, 1);
  if (!worlds) {
    std::vector<int> all(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) all[size_t(i)] = i;
    return all;
  }
  for (int w : *worlds) {
    if (w < 0 || w >= count) {
      throw rz::InvalidValue("world index " + std::to_string(w) + " out of range [0, " +
                             std::to_string(count) + ")");
    }
  }
  return *worlds;
}

SolverBase::ObservableField SolverBase::observable_field(const ObservableKind& kind) const {
  if (kind == ObservableKind::CONTACT_F) {
    return {&rz::dtype_of<rz::spatial_vectorf>(), AttributeFrequency::CONTACT_RIGID};
  }
  if (kind == ObservableKind::OVERFLOW) {
    return {&rz::dtype_of<rz::int32>(), AttributeFrequency::ONCE};
  }
  return {&rz::dtype_of<rz::spatial_vectorf>(), AttributeFrequency::BODY};
}

SolverBase::Observables SolverBase::observables(const std::vector<ObservableKind>& kinds) const {
  return observables(kinds, nullptr);
}

SolverBase::Observables SolverBase::observables(const std::vector<ObservableKind>& kinds,
                                                Contacts* contacts,
                                                std::optional<bool> requires_grad) const {
  const bool grad = requires_grad.value_or(model_->requires_grad);
  const std::set<ObservableKind> supported = supported_observables();
  Observables out;
  for (const ObservableKind& kind : kinds) {
    if (!supported.count(kind)) refuse_observable(kind.value);
    const ObservableField field = observable_field(kind);
    int count = 1;
    if (const auto* f = std::get_if<AttributeFrequency>(&field.frequency)) {
      if (*f == AttributeFrequency::BODY) count = model_->body_count;
      if (*f == AttributeFrequency::JOINT_DOF) count = model_->joint_dof_count;
      if (*f == AttributeFrequency::SHAPE) count = model_->shape_count;
      if (*f == AttributeFrequency::WORLD) count = std::max(model_->world_count, 1);
      if (*f == AttributeFrequency::CONTACT_RIGID && contacts != nullptr) {
        count = contacts->rigid_contact_max;
      }
    }
    rz::array_base a = rz::array_base::allocate(*field.dtype, {count}, model_->device());
    a.zero_();
    if (grad && field.dtype->scalar.starts_with("float")) a.set_requires_grad(true);
    out.values.insert_or_assign(kind.value, a);
  }
  out.contacts = contacts;
  return out;
}

void SolverBase::validate_observables(const Observables* observables) const {
  if (observables == nullptr) return;
  const std::set<ObservableKind> supported = supported_observables();
  for (const auto& [kind, values] : observables->values) {
    if (!supported.count(ObservableKind{kind})) refuse_observable(kind);
  }
}

void SolverBase::refuse_observable(const std::string& kind) const {
  throw rz::InvalidValue(name() + " does not support observable '" + kind + "'");
}

void SolverBase::set_collision_frequency(CollisionSlot slot, CollisionFrequencyType frequency) {
  collision_frequency_[slot] = frequency;
}

SolverBase::CollisionFrequencyType SolverBase::collision_frequency(CollisionSlot slot) const {
  const auto it = collision_frequency_.find(slot);
  return it == collision_frequency_.end() ? CollisionFrequencyType::PRE_INIT : it->second;
}

}  // namespace rirura
