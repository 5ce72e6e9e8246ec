// The interface every solver implements: one step from state_in into state_out under a control
// and contacts, resets, notifications of model changes, the custom attributes a solver declares
// on a builder, and the observables a step can report. A solver keeps the model it was made for;
// the model outlives it. Thread-safety: none; one thread steps a solver.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rirura/sim/attributes.h"
#include "rirura/sim/contacts.h"
#include "rirura/sim/control.h"
#include "rirura/sim/enums.h"
#include "rirura/sim/model.h"
#include "rirura/sim/state.h"

namespace rirura {

class ModelBuilder;

class SolverBase {
 public:
  // When the collision pipeline runs relative to a solver's own iterations.
  enum class CollisionFrequencyType : int32_t { NONE = 0, PRE_INIT, PRE_POST_INIT };
  // Which kind of collision a schedule applies to.
  enum class CollisionSlot : int32_t { RIGID = 0, SOFT_SELF_CONTACT };

  // Quantities a step can report besides the state; each kind's value is its text name.
  struct ObservableKind {
    std::string value;
    bool operator<(const ObservableKind& other) const { return value < other.value; }
    bool operator==(const ObservableKind& other) const { return value == other.value; }
    static const ObservableKind BODY_PARENT_F;  // "body_parent_f"
    static const ObservableKind BODY_QDD;       // "body_qdd"
    static const ObservableKind CONTACT_F;      // "contact_f"
    static const ObservableKind OVERFLOW;       // "overflow"
  };
  // One array per requested kind, filled by step(); the frequency says how many elements.
  struct ObservableField {
    const rz::DType* dtype = nullptr;
    Frequency frequency = AttributeFrequency::ONCE;
  };
  struct Observables {
    std::map<std::string, rz::array_base> values;
    Contacts* contacts = nullptr;  // where CONTACT_F puts the contacts the forces belong to
    bool is_requested(const ObservableKind& kind) const { return values.count(kind.value) != 0; }
  };

  explicit SolverBase(const Model& model);
  virtual ~SolverBase() = default;
  SolverBase(const SolverBase&) = delete;
  SolverBase& operator=(const SolverBase&) = delete;

  const Model& model() const { return *model_; }
  const rz::Device& device() const { return model_->device(); }

  // Advances `dt` from state_in into state_out (which may be state_in) and returns state_out.
  // Control and contacts may be absent.
  virtual State& step(const State& state_in, State& state_out, const Control* control,
                      const Contacts* contacts, float dt, Observables* observables = nullptr) = 0;
  // Resets the solver's internal data (warm starts, histories) of `worlds`, or all worlds.
  virtual void reset(const State& state, std::optional<std::vector<int>> worlds = std::nullopt);
  // The model's properties named by `flags` changed; the solver refreshes what it derived.
  virtual void notify_model_changed(uint32_t flags);
  // Declares the custom attributes the solver reads (no-op by default).
  static void register_custom_attributes(ModelBuilder& builder);

  // The kinds this solver can report; an empty set by default.
  virtual std::set<ObservableKind> supported_observables() const { return {}; }
  // A record holding zeroed arrays for `kinds`. Throws rz::InvalidValue for a kind the solver
  // does not support ("{solver} does not support observable '{kind}'").
  Observables observables(const std::vector<ObservableKind>& kinds) const;
  // The same with contact storage: per-contact kinds get one entry per slot of `contacts`,
  // which the record refers to. Floating-point arrays take gradients when `requires_grad` says
  // so, else when the model does.
  virtual Observables observables(const std::vector<ObservableKind>& kinds, Contacts* contacts,
                                  std::optional<bool> requires_grad = std::nullopt) const;
  // Throws rz::InvalidValue, as observables() does, when `observables` (may be null) requests a
  // kind the solver does not support: a record made for another solver is refused, not ignored.
  void validate_observables(const Observables* observables) const;
  // The array type and frequency of an observable kind, for observables().
  virtual ObservableField observable_field(const ObservableKind& kind) const;
  virtual std::string name() const { return "SolverBase"; }

  void set_collision_frequency(CollisionSlot slot, CollisionFrequencyType frequency);
  CollisionFrequencyType collision_frequency(CollisionSlot slot) const;

  // Worlds of a reset request: all worlds for none, else each index checked against the
  // model's world_count ("world index {i} out of range [0, {world_count})").
  std::vector<int> normalize_reset_worlds(const std::optional<std::vector<int>>& worlds) const;

 protected:
  [[noreturn]] void refuse_observable(const std::string& kind) const;
  const Model* model_;
  std::map<CollisionSlot, CollisionFrequencyType> collision_frequency_;
};

}  // namespace rirura
