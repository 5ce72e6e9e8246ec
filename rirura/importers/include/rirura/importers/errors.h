// Errors of the importers: a file that cannot be read as the robot it claims to be. The message
// names the file and, where known, the line and the element.
#pragma once

#include "ruzu/errors.h"

namespace rirura {

// A malformed or unreadable robot file (Python's ValueError).
class ImportError : public rz::InvalidValue {
 public:
  using rz::InvalidValue::InvalidValue;
};

// A mesh file that is missing or cannot be decoded.
class MeshLoadError : public ImportError {
 public:
  using ImportError::ImportError;
};

}  // namespace rirura
