#include "rirura/actuators/actuator.h"

#include <algorithm>

#include "ruzu/errors.h"

namespace rirura {

namespace {

void expect_length(const std::string& name, int64_t size, int64_t count) {
  if (size != count) {
    throw rz::InvalidValue("Actuator " + name + " has " + std::to_string(size) +
                           " entries, expected " + std::to_string(count));
  }
}

}  // namespace

Delay::Delay(rz::array<rz::int32> delay_steps, int max_delay)
    : delay_steps_(std::move(delay_steps)), max_delay_(max_delay) {
  if (!delay_steps_.has_device() || delay_steps_.ndim() != 1 ||
      !(delay_steps_.dtype() == rz::dtype_of<rz::int32>())) {
    throw rz::WrongType("Delay delay_steps must be a 1-D int32 array");
  }
  const std::vector<rz::int32> steps = delay_steps_.numpy();
  const bool fits = std::all_of(steps.begin(), steps.end(),
                                [max_delay](rz::int32 s) { return s >= 0 && s <= max_delay; });
  if (max_delay < 0 || !fits) {
    throw rz::InvalidValue("Delay max_delay must be >= every delay_steps value, got " +
                           std::to_string(max_delay));
  }
}

std::shared_ptr<Delay> Delay::from_arguments(const ActuatorArguments& arguments) {
  const rz::array_base* steps = nullptr;
  const AttributeValue* max_delay = nullptr;
  for (const auto& [key, value] : arguments) {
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
  if (!(steps->dtype() == rz::dtype_of<rz::int32>())) {
    throw rz::WrongType("Delay delay_steps must be a 1-D int32 array");
  }
  return std::make_shared<Delay>(rz::array<rz::int32>(*steps), int(max_delay->numbers.at(0)));
}

Actuator::Actuator(Options options) : options_(std::move(options)) {
  if (!options_.drive) throw rz::InvalidValue("Actuator requires a drive");
  if (options_.clamping && options_.clamping->empty()) options_.clamping.reset();
  const int64_t count = options_.indices.size();
  if (options_.pos_indices) expect_length("pos_indices", options_.pos_indices->size(), count);
  if (options_.delay) expect_length("delay", options_.delay->num_actuators(), count);
  if (!options_.indices.has_device()) return;
  const rz::Device& device = options_.indices.device();
  options_.drive->finalize(device, int(count));
  if (options_.clamping) {
    for (const auto& clamp : *options_.clamping) {
      if (!clamp) throw rz::InvalidValue("Actuator clamping entries must not be None");
      clamp->finalize(device, int(count));
    }
  }
}

void Actuator::register_custom_attributes(ModelBuilder&) {}

ActuatorArguments actuator_arguments(
    const std::string& name, const std::vector<std::pair<std::string, rz::array_base>>& arrays,
    const ActuatorParams& shared) {
  ActuatorArguments out;
  for (const auto& [key, array] : arrays) out.emplace_back(key, array);
  for (const auto& [key, value] : shared) {
    const bool taken = std::any_of(out.begin(), out.end(),
                                   [&key](const auto& entry) { return entry.first == key; });
    if (taken) {
      throw rz::WrongType(name + "() got multiple values for keyword argument '" + key + "'");
    }
    out.emplace_back(key, value);
  }
  return out;
}

}  // namespace rirura
