/*
 * Chooses between 32-bit and 64-bit reals from an environment variable or, when it is unset, from
 * the Metal devices found.
 */
#include "rirura/actuators/precision.h"

#include <cstdlib>
#include <string>

#include "ruzu/runtime.h"

namespace rirura {

const rz::DType& implicit_real() {
  const rz::DType& f32 = rz::dtype_of<float>();
  const rz::DType& f64 = rz::dtype_of<double>();
  if (const char* text = std::getenv("RIRURA_ACTUATOR_IMPLICIT_FP64")) {
    const std::string value = text;
    return value == "0" || value == "false" || value.empty() ? f32 : f64;
  }
  try {
    return rz::runtime().metal_devices().empty() ? f64 : f32;
  } catch (const std::exception&) {
    return f64;
  }
}

const rz::DType& actuator_real() {
  // The static is set once, so later changes to the variable have no effect here.
  static const rz::DType& chosen = implicit_real();
  return chosen;
}

}  // namespace rirura
