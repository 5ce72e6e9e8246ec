// Errors of the physics library. Bad values, wrong kinds, missing keys and failed states use the
// kernel runtime's classes (rz::InvalidValue, rz::WrongType, rz::NotFound, rz::RuntimeFailure);
// the library adds the one kind the runtime lacks: a read or write of an attribute that is not
// declared or may not be set (Python's AttributeError), and an index outside its range
// (Python's IndexError).
#pragma once

#include "ruzu/errors.h"

namespace rirura {

class AttributeMissing : public rz::Error {
 public:
  using rz::Error::Error;
};

class IndexOutOfRange : public rz::Error {
 public:
  using rz::Error::Error;
};

}  // namespace rirura
