/*
 * Keeps the recent targets of an actuator group in a ring of rows and picks for each actuator the
 * row its lag points to. The constructor ensures that the lags lie between 0 and max_delay, which
 * the row arithmetic in advance() depends on. The head row is shared by the group, while the count
 * of filled rows is kept per actuator, so one actuator can be reset without disturbing the others.
 */
#include "rirura/actuators/delay.h"

#include <algorithm>

#include "ruzu/errors.h"

namespace rirura {

Delay::Delay(rz::array<rz::int32> delay_steps, int max_delay)
    : delay_steps_(std::move(delay_steps)), max_delay_(max_delay) {
  if (!delay_steps_.has_device() || delay_steps_.ndim() != 1 ||
      !(delay_steps_.dtype() == rz::dtype_of<rz::int32>())) {
    throw rz::WrongType("Delay delay_steps must be a 1-D int32 array");
  }
  host_steps_ = delay_steps_.numpy();
  const std::vector<rz::int32>& steps = host_steps_;
  const bool fits = std::all_of(steps.begin(), steps.end(),
                                [max_delay](rz::int32 s) { return s >= 0 && s <= max_delay; });
  // The negative bound needs its own test, since all_of holds for an empty array of steps.
  if (max_delay < 0 || !fits) {
    throw rz::InvalidValue("Delay max_delay must be >= every delay_steps value, got " +
                           std::to_string(max_delay));
  }
}

std::shared_ptr<Delay> Delay::from_arguments(const ActuatorArguments& arguments) {
  const rz::array_base* steps = nullptr;
  const AttributeValue* max_delay = nullptr;
  for (const auto& [key, value] : arguments) {
    // A known name holding the wrong kind of value falls through to the "unexpected keyword"
    // error. If a name is repeated, the later value is used.
    if (key == "delay_steps" && std::holds_alternative<rz::array_base>(value)) {
      steps = &std::get<rz::array_base>(value);
    } else if (key == "max_delay" && std::holds_alternative<AttributeValue>(value)) {
      max_delay = &std::get<AttributeValue>(value);
    } else {
      throw rz::WrongType("Delay() got an unexpected keyword argument '" + key + "'");
    }
  }
  if (!steps) throw rz::WrongType("Delay() missing required argument: 'delay_steps'");
  if (!max_delay || max_delay->kind != AttributeValue::Kind::NUMBER) {
    throw rz::WrongType("Delay() missing required argument: 'max_delay'");
  }
  // The type is checked before the array is wrapped as int32; the constructor then checks the
  // dimension and the range.
  if (!(steps->dtype() == rz::dtype_of<rz::int32>())) {
    throw rz::WrongType("Delay delay_steps must be a 1-D int32 array");
  }
  return std::make_shared<Delay>(rz::array<rz::int32>(*steps), int(max_delay->numbers.at(0)));
}

Delay::State Delay::state(const rz::Device& device) const {
  // One row more than the longest lag, because the newest targets take a row themselves: a lag of
  // 2 needs 3 rows.
  const int64_t rows = max_delay_ + 1;
  return {rz::zeros<float>({rows, num_actuators()}, &device),
          rz::zeros<float>({rows, num_actuators()}, &device), -1,
          std::vector<int>(size_t(num_actuators()), 0)};
}

void Delay::State::reset(const std::vector<bool>& chosen) {
  const size_t n = filled.size();
  std::vector<float> pos = target_pos.numpy(), vel = target_vel.numpy();
  for (size_t i = 0; i < n; ++i) {
    if (!chosen[i]) continue;
    filled[i] = 0;
    // Walks down one actuator's column, which lies n entries apart in the flat row-by-row copy.
    // With 2 actuators and 3 rows, actuator 1 owns entries 1, 3 and 5. The head stays put because
    // the other actuators still use it.
    for (size_t at = i; at < pos.size(); at += n) pos[at] = vel[at] = 0.0f;
  }
  target_pos.assign(std::span<const float>(pos));
  target_vel.assign(std::span<const float>(vel));
}

bool Delay::fits(const State& state) const {
  const auto fitting = [this](const rz::array<float>& history) {
    return history.has_device() && history.ndim() == 2 && history.shape()[0] == max_delay_ + 1 &&
           history.shape()[1] == num_actuators();
  };
  const bool counted = state.filled.size() == size_t(num_actuators()) &&
                       std::all_of(state.filled.begin(), state.filled.end(), [this](int rows) {
                         return rows >= 0 && rows <= max_delay_ + 1;
                       });
  return fitting(state.target_pos) && fitting(state.target_vel) && state.head <= max_delay_ &&
         counted;
}

Delay::Targets Delay::advance(const State& current, State& next,
                              const std::vector<float>& target_pos,
                              const std::vector<float>& target_vel) const {
  const int rows = max_delay_ + 1;
  const size_t n = host_steps_.size();
  std::vector<float> pos = current.target_pos.numpy();
  std::vector<float> vel = current.target_vel.numpy();
  // Starting from -1 the first step writes row 0; after row max_delay the head wraps round and
  // overwrites the oldest row.
  const int head = (current.head + 1) % rows;
  std::copy(target_pos.begin(), target_pos.end(), pos.begin() + head * n);
  std::copy(target_vel.begin(), target_vel.end(), vel.begin() + head * n);
  std::vector<int> filled(n);
  std::vector<float> acting_pos(n), acting_vel(n);
  for (size_t i = 0; i < n; ++i) {
    filled[i] = std::min(current.filled[i] + 1, rows);
    // The lag is cut to the rows recorded so far. With a delay of 2, the first three steps use
    // lags 0, 1 and 2, so all three act on the first target.
    const int lag = std::min(int(host_steps_[i]), filled[i] - 1);
    // Adding `rows` keeps the remainder from going negative: with 3 rows, head 0 and lag 2 this
    // gives row 1.
    const size_t row = size_t((head - lag + rows) % rows);
    acting_pos[i] = pos[row * n + i];
    acting_vel[i] = vel[row * n + i];
  }
  // The `next` history is written after the last read of `current`, which is what lets both be the
  // same state.
  next.target_pos.assign(std::span<const float>(pos));
  next.target_vel.assign(std::span<const float>(vel));
  next.head = head;
  next.filled = std::move(filled);
  const rz::Device& device = next.target_pos.device();
  return {rz::from_values<float>(std::span<const float>(acting_pos), &device),
          rz::from_values<float>(std::span<const float>(acting_vel), &device)};
}

}  // namespace rirura
