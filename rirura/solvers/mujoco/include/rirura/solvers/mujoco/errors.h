// Errors of the MuJoCo solver's model conversion. Every refusal of a model that MuJoCo cannot
// take is a MuJoCoConversionError, so a caller can fall back to another solver by type, never by
// text. Python: MuJoCoConversionError (a ValueError); MuJoCoConversionUnsupported also is a
// NotImplementedError; MuJoCoCompileError carries MuJoCo's own compiler message.
#pragma once

#include "ruzu/errors.h"

namespace rirura {

class MuJoCoConversionError : public rz::InvalidValue {
 public:
  using rz::InvalidValue::InvalidValue;
};

// What the conversion cannot express in MuJoCo at all (a geometry or joint kind, a wrap).
class MuJoCoConversionUnsupported : public MuJoCoConversionError {
 public:
  using MuJoCoConversionError::MuJoCoConversionError;
};

// MuJoCo's compiler refused the generated model.
class MuJoCoCompileError : public MuJoCoConversionError {
 public:
  using MuJoCoConversionError::MuJoCoConversionError;
};

}  // namespace rirura
