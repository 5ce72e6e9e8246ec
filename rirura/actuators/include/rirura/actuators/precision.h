// The scalar type actuator arithmetic uses where the declarations ask for 64-bit reals: 32-bit
// on a machine with a Metal device, 64-bit otherwise, unless RIRURA_ACTUATOR_IMPLICIT_FP64
// decides ("0", "false" or empty: 32-bit; any other text: 64-bit).
#pragma once

#include "ruzu/dtype.h"

namespace rirura {

// Reads the variable (and, when it is unset, the runtime's Metal devices) on every call; a
// failing device query counts as no Metal device.
const rz::DType& implicit_real();
// The first answer of implicit_real in this process, kept for its life.
const rz::DType& actuator_real();

}  // namespace rirura
