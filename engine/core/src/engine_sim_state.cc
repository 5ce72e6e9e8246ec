// Writing joint state into the running simulation (reset, pose writes) and the reports read from it.
#include <cstring>

#include "common/python_numbers.h"
#include "core/engine.h"
#include "core/mj_sim.h"
#include "core/solver_sim.h"
#include "core/state_report.h"
#include "rirura/sim/articulation.h"
#include "ruzu/runtime.h"

namespace yarvel::engine::core {

namespace {

// The array's elements read as T, whatever element type it was made with (the empty world's
// body poses are plain float32 arrays).
template <class T>
std::vector<T> host_copy(const rz::array_base& a) {
  if (!a.has_device()) return {};
  a.device().synchronize();
  const rz::array_base dense = a.to(rz::runtime().cpu_device()).contiguous();
  std::vector<T> out(size_t(dense.size()) * size_t(dense.dtype().size) / sizeof(T));
  std::memcpy(out.data(), dense.ptr(), out.size() * sizeof(T));
  return out;
}

}  // namespace

// ---- writing state ----

std::optional<Json> Engine::reset(std::optional<int64_t> robot) {
  if (auto* s = dynamic_cast<SolverSim*>(sim.get()); s && s->picking) s->picking->release();
  if (robots.empty()) return std::nullopt;
  const StateView s0 = sim->s0_arrays();
  ControlView ctl = sim->ctl_arrays();
  std::vector<float> q = s0.joint_q.numpy(), qd = s0.joint_qd.numpy(), targets = ctl.joint_target_q.numpy();
  std::vector<int64_t> chosen;
  for (size_t i = 0; i < robots.size(); ++i) {
    if (robot && *robot != int64_t(i)) continue;
    const Json& ranges = robots[i].at("ranges");
    const auto [c0, c1] = index_range(ranges.at("coords"), "coords");
    const auto [d0, d1] = index_range(ranges.at("dofs"), "dofs");
    for (int64_t c = c0; c < c1; ++c) {
      q.at(size_t(c)) = spawn_q.at(size_t(c));
      targets.at(size_t(c)) = initial_targets.at(size_t(c));
    }
    for (int64_t d = d0; d < d1; ++d) qd.at(size_t(d)) = 0.0f;
  }
  _write_state(q, qd);
  if (auto* mj = dynamic_cast<MjSim*>(sim.get())) mj->solver().reset(mj->s0());
  if (ctl.joint_target_q.has_device()) ctl.joint_target_q.assign(std::span<const float>(targets));
  if (governor) governor->sync(targets, q);
  if (ctl.joint_f.has_device()) ctl.joint_f.zero_();
  if (robot) chosen.push_back(*robot);
  else
    for (size_t i = 0; i < robots.size(); ++i) chosen.push_back(int64_t(i));
  return _unblock_robots(chosen);
}

void Engine::_write_state(std::span<const float> q, std::span<const float> qd) {
  StateView s0 = sim->s0_arrays();
  if (s0.joint_q.has_device()) s0.joint_q.assign(q);
  if (s0.joint_qd.has_device()) s0.joint_qd.assign(qd);
  if (auto* s = dynamic_cast<SolverSim*>(sim.get())) eval_fk(*model, s->s0().joint_q, s->s0().joint_qd, s->s0());
}

// Moving robots off spawn spots that others took belongs to the object operations, which this
// build does not have: nothing is moved and the report is empty.
Json Engine::_unblock_robots(const std::vector<int64_t>&) { return Json::object(); }

// ---- reports ----

Json Engine::state() const {
  const StateView s0 = sim->s0_arrays();
  const std::vector<float> q = host_copy<float>(s0.joint_q), qd = host_copy<float>(s0.joint_qd),
                           targets = host_copy<float>(sim->ctl_arrays().joint_target_q);
  const std::vector<rz::transformf> body_q = host_copy<rz::transformf>(s0.body_q);
  return state_report(robots, all_objects(), *builder, {q, qd, targets, body_q}, guards);
}

CalibratedParams Engine::_calibrated_params() const {
  const auto* mj = dynamic_cast<const MjSim*>(sim.get());
  return calibrated_params(*model, mj ? mj->solver().mj_model() : nullptr);
}

std::vector<std::string> Engine::physical_changes() const {
  const auto* mj = dynamic_cast<const MjSim*>(sim.get());
  return core::physical_changes(calibrated, *model, mj ? mj->solver().mj_model() : nullptr, robots);
}

}  // namespace yarvel::engine::core
