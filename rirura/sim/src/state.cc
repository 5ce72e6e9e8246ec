/*
 * Copies, clones and zeroes the arrays of a simulation state. An array without a device counts as
 * absent, and the helpers at the top apply that rule for the methods below. Assigning writes into
 * arrays the target already has and demands matching shapes, while cloning starts from an empty
 * state and fills it with new arrays.
 */
#include "rirura/sim/state.h"

#include "ruzu/errors.h"

namespace rirura {

namespace {

// Two absent arrays count as equal and nothing happens. If just one is present the call throws,
// and the message prints None for the absent side.
template <class T>
void copy_into(rz::array<T>& dst, const rz::array<T>& src, const char* name) {
  if (!dst.has_device() && !src.has_device()) return;
  if (dst.has_device() != src.has_device() || !(dst.shape() == src.shape())) {
    throw rz::InvalidValue(std::string("State arrays '") + name +
                           "' differ in shape: " + (dst.has_device() ? dst.shape().str() : "None") +
                           " and " + (src.has_device() ? src.shape().str() : "None"));
  }
  dst.assign(src);
}

template <class T>
rz::array<T> clone_of(const rz::array<T>& a, const rz::Device* device) {
  if (!a.has_device()) return {};
  rz::array<T> out = a.clone(device);
  // Set explicitly, so that the copy carries the source's flag whatever the clone call chose.
  out.set_requires_grad(a.requires_grad());
  return out;
}

template <class T>
void zero(rz::array<T>& a) {
  if (a.has_device()) a.zero_();
}

}  // namespace

const std::set<std::string>& State::extended_attributes() {
  static const std::set<std::string> names = {"body_qdd", "body_parent_f"};
  return names;
}

void State::validate_extended_attributes(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!extended_attributes().count(name)) {
      throw rz::InvalidValue("Unknown state attribute '" + name + "'");
    }
  }
}

// The first present array in the order particle_q, body_q, joint_q decides alone; later ones are
// not compared with it.
bool State::requires_grad() const {
  for (const rz::array_base* a : {static_cast<const rz::array_base*>(&particle_q),
                                  static_cast<const rz::array_base*>(&body_q),
                                  static_cast<const rz::array_base*>(&joint_q)}) {
    if (a->has_device()) return a->requires_grad();
  }
  return false;
}

void State::clear_forces() {
  zero(particle_f);
  zero(body_f);
  zero(body_parent_f);
}

// Arrays are copied one after another, so a mismatch in body_q throws when particle_q and
// particle_qd may already hold the new values.
void State::assign(const State& other, StateFlags flags) {
  const auto wanted = [&](StateFlags f) { return has_flag(to_int(flags), f); };
  if (wanted(StateFlags::PARTICLE_Q)) copy_into(particle_q, other.particle_q, "particle_q");
  if (wanted(StateFlags::PARTICLE_QD)) copy_into(particle_qd, other.particle_qd, "particle_qd");
  if (wanted(StateFlags::BODY_Q)) copy_into(body_q, other.body_q, "body_q");
  if (wanted(StateFlags::BODY_QD)) copy_into(body_qd, other.body_qd, "body_qd");
  if (wanted(StateFlags::JOINT_Q)) copy_into(joint_q, other.joint_q, "joint_q");
  if (wanted(StateFlags::JOINT_QD)) copy_into(joint_qd, other.joint_qd, "joint_qd");
  // Forces are copied only when flags equals ALL exactly; a narrower mask leaves them alone.
  if (flags == StateFlags::ALL) {
    copy_into(particle_f, other.particle_f, "particle_f");
    copy_into(body_f, other.body_f, "body_f");
    // Unlike the arrays above, these two are optional: if either side lacks one, it is skipped
    // without an error.
    if (body_qdd.has_device() && other.body_qdd.has_device()) body_qdd.assign(other.body_qdd);
    if (body_parent_f.has_device() && other.body_parent_f.has_device()) {
      body_parent_f.assign(other.body_parent_f);
    }
  }
}

State State::clone(const rz::Device* device) const {
  State s;
  s.particle_q = clone_of(particle_q, device);
  s.particle_qd = clone_of(particle_qd, device);
  s.particle_f = clone_of(particle_f, device);
  s.body_q = clone_of(body_q, device);
  s.body_qd = clone_of(body_qd, device);
  s.body_f = clone_of(body_f, device);
  s.joint_q = clone_of(joint_q, device);
  s.joint_qd = clone_of(joint_qd, device);
  s.body_qdd = clone_of(body_qdd, device);
  s.body_parent_f = clone_of(body_parent_f, device);
  for (const auto& [key, value] : custom) s.custom.emplace(key, value.clone(device));
  return s;
}

}  // namespace rirura
